// The public API (tavix/tavix.hpp): a run as a value gives exactly what the
// program writes, reading a directory changes nothing in it, calls on many
// threads at once give the bytes of serial calls, and every failure is a
// result with the program's message.
#include "tavix/tavix.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

fs::path scenario(const std::string& name) {
  return fs::path(TAVIX_DATA_DIR) / "scenarios" / name;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every regular file of a directory: name -> bytes.
Files snapshot(const fs::path& dir) {
  Files out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().filename().string()] = readFile(e.path());
  }
  return out;
}

// A scenario's inputs (no reference files) with some files replaced or
// added; an empty text removes the file.
Files inputsOf(const std::string& name, const Files& changes = {}) {
  Files files;
  for (const auto& e : fs::directory_iterator(scenario(name))) {
    const std::string n = e.path().filename().string();
    if (n == "about.md" || n == "tmax" || n.rfind("ref_", 0) == 0) continue;
    files[n] = readFile(e.path());
  }
  for (const auto& [n, bytes] : changes) {
    // Empty bytes mean removal, so a change cannot ask for an empty file; erasing a name the
    // scenario lacks does nothing.
    if (bytes.empty()) {
      files.erase(n);
    } else {
      files[n] = bytes;
    }
  }
  return files;
}

// Gives each test its own root under /tmp, with subdirectories made by place(). The working
// directory of the test process stays where it is, since the API takes directories as arguments
// and program() changes directory in a child shell.
class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavix_api_XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern must be a writable array. A failed
    // assertion in SetUp keeps the test body from running with an empty root_.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Files already in sub stay unless the new ones overwrite them, so callers give each run a sub
  // of its own.
  fs::path place(const std::string& sub, const Files& files) {
    const fs::path d = root_ / sub;
    fs::create_directories(d);
    // The temporary stream closes at the end of the statement, so each file is written out before
    // place() returns and a child process reads it.
    for (const auto& [n, bytes] : files) std::ofstream(d / n, std::ios::binary) << bytes;
    return d;
  }
  // The files the program leaves after `tavix_05b clock <tmax>` in a copy.
  Files program(const std::string& sub, const Files& files, const std::string& tmax) {
    const fs::path d = place(sub, files);
    // The program reads and writes its working directory, hence the cd. The && keeps it from
    // running elsewhere if the cd fails, and the single quotes let paths hold spaces.
    const std::string cmd = "cd '" + d.string() + "' && '" + TAVIX_BINARY + "' clock '" + tmax + "'";
    // Status 0 is expected for failing runs too: those are told apart by ReturnMsg.txt, not by the
    // exit code.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    Files left = snapshot(d);
    for (const auto& [n, bytes] : files) {
      // A model file that the program changed is kept, as is an input it did not use up, such as
      // Params.txt; either then counts as output and breaks the comparison with asFiles().
      if (left.count(n) && left[n] == bytes && (n == "clock.ops" || n == "clock.pmpt" || n == "clock.stpt")) {
        left.erase(n);  // the model's own files stay as they were
      }
    }
    return left;
  }
  fs::path root_;
};

std::string f6(double v) {
  // The longest finite double in "%f" is a sign, 309 digits, a point and 6 decimals: 317
  // characters and the terminator fit.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}
std::string rowsText(const tavix::Grid& g) {
  std::string s;
  for (std::size_t r = 0; r < g.rows; ++r) {
    for (std::size_t c = 0; c < g.cols; ++c) s += f6(g(r, c)) + "\t";
    s += "\n";
  }
  return s;
}
std::string columnText(const std::vector<double>& v) {
  std::string s;
  for (double x : v) s += f6(x) + "\n";
  return s;
}

// The files the program would write for this result: its tables with "%f",
// and the status message when there is one.
Files asFiles(const tavix::RunResult& r) {
  Files out;
  // A failed run has just its message. A run cut short still gives its tables, with any message
  // beside them.
  if (r.outcome != tavix::Outcome::Failed) {
    out["Time.txt"] = columnText(r.time);
    out["Data.txt"] = rowsText(r.data);
    if (r.light) out["LD.txt"] = rowsText(*r.light);
    if (r.temperature) out["Temp.txt"] = columnText(*r.temperature);
    if (r.vern) {
      std::string v;
      for (const std::string& line : *r.vern) v += line;
      out["Vern.txt"] = v;
    }
    if (r.param_values) {
      std::string p;
      // The first row holds the parameter numbers, themselves in "%f": parameter 2 gives 2.000000
      // and a tab.
      for (int k : r.perturbed_params) p += f6(k) + "\t";
      out["ParamVals.txt"] = p + "\n" + rowsText(*r.param_values);
    }
  }
  if (!r.message.empty()) out["ReturnMsg.txt"] = r.message;
  return out;
}

// tmax stays text because the program gets it on its command line; the API call converts the same
// text with textToNumber.
struct ProgramCase {
  const char* name;
  const char* scenario;
  Files changes;
  const char* tmax;
  tavix::Outcome outcome;
};

// A changed file replaces the scenario's file as a whole: Settings.txt with nothing but relt
// leaves the solver unset. Rows of clock.pmpt are parameter, start, end, size and a letter; rows
// of clock.stpt are state, time, size and a letter. In the case cut short, the NaN window opens at
// 5 h, inside a run of 12 h, so integration has begun before the value turns bad.
const ProgramCase kProgramCases[] = {
    {"ode45, 12:12", "ld1212_10d", {}, "48", tavix::Outcome::Complete},
    {"two channels, temperature, Vern", "ld_multi", {}, "30", tavix::Outcome::Complete},
    {"ode15s with parameter and state changes", "ld_multi",
     {{"Settings.txt", "maxStep=1\nrelt=1e-5\nabst=1e-7\nrefine=2\nsolver=ode15s\n"},
      {"clock.pmpt", "12 5 9 0.5 f\n3 20 10 2 a\n"},
      {"clock.stpt", "2 6 0.5 a\n5 18 -100 x\n"}},
     "30", tavix::Outcome::Complete},
    {"ode23s, constant light", "ll_free_10d",
     {{"Settings.txt", "maxStep=2\nrelt=1e-4\nabst=1e-6\nrefine=1\nsolver=ode23s\n"}}, "24",
     tavix::Outcome::Complete},
    {"cut short by a NaN parameter window", "ld1212_10d", {{"clock.pmpt", "1 5 6 nan a\n"}}, "12",
     tavix::Outcome::CutShort},
    {"solver not set", "ld1212_10d", {{"Settings.txt", "relt=1e-6\n"}}, "12",
     tavix::Outcome::Failed},
    {"unknown solver", "ld1212_10d",
     {{"Settings.txt", "maxStep=1\nrelt=1e-6\nabst=1e-8\nrefine=1\nsolver=rk4\n"}}, "12",
     tavix::Outcome::Failed},
    {"short parameter file", "ld1212_10d", {{"Params.txt", "1 2 3\n"}}, "12",
     tavix::Outcome::Failed},
    {"limit-cycle search without seed files", "ld1212_10d",
     {{"Settings.txt", "solver=bvp4c\nNMax=100\n"}}, "24", tavix::Outcome::Failed},
};

TEST_F(Api, Simulate_GivesTheProgramsFilesAtFullPrecision) {
  int k = 0;
  for (const ProgramCase& c : kProgramCases) {
    SCOPED_TRACE(c.name);
    const Files files = inputsOf(c.scenario, c.changes);
    // Two directories get the same files: the API reads one and the program works in the other,
    // since it changes what it finds there.
    const fs::path dir = place("in" + std::to_string(k), files);
    const tavix::Inputs in = tavix::readWorkdir(dir.string(), "clock");
    const tavix::RunResult r = tavix::simulate(in, tavix::textToNumber(c.tmax));
    EXPECT_EQ(r.outcome, c.outcome) << r.message;
    const Files expected = program("run" + std::to_string(k++), files, c.tmax);
    const Files got = asFiles(r);
    EXPECT_EQ(got.size(), expected.size());
    for (const auto& [name, bytes] : expected) {
      ASSERT_TRUE(got.count(name)) << name;
      // EXPECT_TRUE on the comparison, not EXPECT_EQ, so that a mismatch prints 200 characters of
      // each side and not whole tables.
      EXPECT_TRUE(got.at(name) == bytes) << name << ": " << got.at(name).substr(0, 200)
                                         << "\nprogram: " << bytes.substr(0, 200);
    }
    if (r.outcome != tavix::Outcome::Failed) {
      EXPECT_EQ(r.data.cols, in.outputs.size());
      EXPECT_EQ(r.data.rows, r.time.size());
      EXPECT_GT(r.stats.steps, 0);
      EXPECT_GT(r.stats.rhs_evals, r.stats.steps);
    }
  }
}

TEST_F(Api, ReadWorkdir_ChangesNoFileAndFailsWithTheProgramsMessage) {
  const Files files = inputsOf("ld_multi", {{"clock.pmpt", "12 5 9 0.5 f\n"},
                                            {"clock.stpt", "2 6 0.5 a\n"},
                                            {"Time.txt", "0\n1\n"}, {"Data.txt", "1 2\n"}});
  const fs::path dir = place("wd", files);
  const tavix::Inputs in = tavix::readWorkdir(dir.string(), "clock");
  EXPECT_EQ(snapshot(dir), files);
  EXPECT_EQ(in.settings.solver, "ode45");
  ASSERT_TRUE(in.light && in.temperature && in.vern);
  EXPECT_EQ(in.light->cols, 3u);
  EXPECT_EQ(in.param_changes.size(), 1u);
  EXPECT_EQ(in.state_changes.size(), 1u);
  EXPECT_EQ(tavix::readWorkdir(dir.string() + "/", "clock"), in);

  // A width of 2 makes one row of "1 2". Two times beside one row show that readSeed does not
  // match their counts.
  const tavix::Seed seed = tavix::readSeed(dir.string(), 2);
  EXPECT_EQ(seed.time, (std::vector<double>{0, 1}));
  EXPECT_EQ(seed.data, (tavix::Grid{1, 2, {1, 2}}));
  EXPECT_EQ(snapshot(dir), files);

  // the message the program would leave, naming the file and not the directory
  fs::remove(dir / "States.txt");
  try {
    tavix::readWorkdir(dir.string(), "clock");
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "States.txt: file not found.");
  }
  EXPECT_FALSE(fs::exists(dir / "States.txt"));
  EXPECT_TRUE(fs::exists(dir / "Params.txt"));  // read before, not consumed
  EXPECT_THROW(tavix::readWorkdir(dir.string(), "../clock"), std::runtime_error);
}

// Runs on many threads at once, each on inputs of its own (and some on the
// same const inputs), give the results of the same calls made one by one.
TEST_F(Api, Simulate_ConcurrentCallsGiveTheBytesOfSerialCalls) {
  const tavix::Inputs base = tavix::readWorkdir(place("wd", inputsOf("ld_multi")).string(), "clock");
  std::vector<tavix::Inputs> inputs;
  const char* solvers[] = {"ode45", "ode15s", "ode23s", "ode113", "ode23tb", "ode23t", "ode23"};
  for (int k = 0; k < 14; ++k) {
    tavix::Inputs in = base;
    // Each of these runs gets its own parameters, so results mixed up between threads would show:
    // at k = 13 params[0] is 1.65 times its base value and params[41] 0.74 times.
    in.params[0] *= 1 + 0.05 * k;
    in.params[41] *= 1 - 0.02 * k;
    in.settings.solver = solvers[k % 7];
    in.settings.relt = 1e-5;
    // The windows move with k and close well inside the 36 h: k = 12 has the last, from 17 to 21
    // h.
    if (k % 3 == 0) in.param_changes.push_back({12, 5.0 + k, 9.0 + k, 0.5, 'f'});
    if (k % 4 == 0) in.state_changes.push_back({2, 6.0, 0.5, 'a'});
    inputs.push_back(in);
  }
  inputs.push_back(inputs[3]);  // two threads on equal inputs
  constexpr double kTmax = 36;
  std::vector<tavix::RunResult> serial;
  for (const auto& in : inputs) serial.push_back(tavix::simulate(in, kTmax));
  for (const auto& r : serial) ASSERT_EQ(r.outcome, tavix::Outcome::Complete) << r.message;

  // Sized before the threads start and not resized while they run: each thread writes the one
  // element it owns, so no lock is needed.
  std::vector<tavix::RunResult> parallel(inputs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // i is captured by value because the loop moves on while the thread runs; the rest is captured
    // by reference and outlives the joins below.
    threads.emplace_back([&, i] { parallel[i] = tavix::simulate(inputs[i], kTmax); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_TRUE(parallel[i] == serial[i]) << "inputs " << i;
    EXPECT_TRUE(asFiles(parallel[i]) == asFiles(serial[i])) << "inputs " << i;
  }
  // Guards against runs that ignore their inputs, for which the comparisons above would hold as
  // well.
  EXPECT_NE(serial[0].data.values, serial[1].data.values);
}

// Values copied into the same parameter vector are seen by the next run.
TEST_F(Api, Simulate_SeesNewValuesInTheSameVectors) {
  tavix::Inputs in = tavix::readWorkdir(place("wd", inputsOf("ld1212_10d")).string(), "clock");
  // Multiplies parameter 2 by the size from 1 h to 30 h. The run starts before the window and ends
  // inside it, so both values show in param_values.
  in.param_changes = {{2, 1, 30, 1.5, 'f'}};
  const tavix::RunResult first = tavix::simulate(in, 24);
  const double* storage = in.params.data();
  // Scaled in place, so the vector keeps its address while its contents change. Something
  // remembered by address alone would hand the second run the first run's values.
  for (double& p : in.params) p *= 1.01;
  in.param_changes[0].size = 2;
  ASSERT_EQ(in.params.data(), storage);
  const tavix::RunResult second = tavix::simulate(in, 24);
  const tavix::Inputs copy = in;
  EXPECT_NE(first.data.values, second.data.values);
  // The copy lives at another address, so equality shows that the values decide the result.
  EXPECT_TRUE(second == tavix::simulate(copy, 24));
  ASSERT_TRUE(second.param_values.has_value());
  // Row 0 is at t = 0, before the window opens at 1 h: the plain value. At 24 h the window is
  // still open and the new size, 2, applies. Column 0 is parameter 2, the one perturbed.
  EXPECT_EQ((*second.param_values)(0, 0), in.params[1]);
  EXPECT_EQ((*second.param_values)(second.param_values->rows - 1, 0), in.params[1] * 2);
}

TEST_F(Api, LimitCycle_FromASeedGivesTheProgramsSearch) {
  const Files files = inputsOf("bvp_seed");
  const fs::path dir = place("wd", files);
  const tavix::Inputs in = tavix::readWorkdir(dir.string(), "clock");
  const tavix::Seed seed = tavix::readSeed(dir.string(), in.outputs.size());
  const tavix::RunResult r = tavix::limitCycle(in, seed.time, seed.data, 24.0);
  EXPECT_EQ(r.outcome, tavix::Outcome::Complete);
  EXPECT_EQ(r.search, tavix::SearchOutcome::Found);
  EXPECT_EQ(r.message, "Limit cycle found successfully!");
  EXPECT_GT(r.stats.newton_iterations, 0);
  EXPECT_EQ(r.stats.mesh_points, static_cast<long>(r.time.size()));
  EXPECT_TRUE(asFiles(r) == program("run", files, "24"));

  // the seed's values are taken in order, as many to a row as there are outputs
  tavix::Grid flat{1, seed.data.values.size(), seed.data.values};
  EXPECT_TRUE(tavix::limitCycle(in, seed.time, flat, 24.0) == r);
  // the default tmax is the seed's last time
  EXPECT_TRUE(tavix::limitCycle(in, seed.time, seed.data) == r);

  // a seed too small for the mesh: the seed comes back, and says so
  tavix::Inputs small = in;
  // nmax is text, as in Settings.txt. Ten points cannot hold the seed's mesh, so the search
  // reports NotConverged and hands back the seed unchanged.
  small.settings.nmax = "10";
  const tavix::RunResult s = tavix::limitCycle(small, seed.time, seed.data, 24.0);
  EXPECT_EQ(s.search, tavix::SearchOutcome::NotConverged);
  EXPECT_EQ(s.message, "BVS does not converge! Using seed instead.");
  EXPECT_EQ(s.time, seed.time);
  EXPECT_EQ(s.data, seed.data);

  // the seed is used up by the first span's search, as the seed files are
  tavix::Inputs twoSpans = in;
  // A state change at 12 h, even of size 0, splits 0 to 24 h into two spans, each with its own
  // search. The first takes the seed; the second finds none and fails with the message for a
  // missing Time.txt, though the seed was passed in memory.
  twoSpans.state_changes = {{1, 12, 0, 'x'}};
  const tavix::RunResult t = tavix::limitCycle(twoSpans, seed.time, seed.data, 24.0);
  EXPECT_EQ(t.outcome, tavix::Outcome::Failed);
  EXPECT_EQ(t.message, "Time.txt: file not found.");

  const tavix::RunResult odd = tavix::limitCycle(in, seed.time, tavix::Grid{1, 3, {1, 2, 3}}, 24.0);
  EXPECT_EQ(odd.outcome, tavix::Outcome::Failed);
  EXPECT_EQ(odd.message, "Data.txt: the last row holds 3 of 17 values.");
}

// The search's tolerances: tighter ones bring the cycle closer to the true
// one (ref_states.txt, full precision) where the mesh and the reference meet,
// at t = 0 and t = 24; a tolerance that is no finite number > 0 fails the
// run naming it, and the defaults are the program's search.
TEST_F(Api, LimitCycle_TighterToleranceComesCloserToTheTrueCycle) {
  const fs::path dir = place("wd", inputsOf("bvp_seed"));
  tavix::Inputs in = tavix::readWorkdir(dir.string(), "clock");
  const tavix::Seed seed = tavix::readSeed(dir.string(), in.outputs.size());
  std::istringstream refText(readFile(scenario("bvp_seed") / "ref_states.txt"));
  std::vector<std::vector<double>> ref;
  for (std::string line; std::getline(refText, line);) {
    std::istringstream l(line);
    std::vector<double> row;
    for (double v; l >> v;) row.push_back(v);
    // A full row is the time and 17 states. Lines with another count of leading numbers, such as
    // blank ones, are dropped.
    if (row.size() == 18) ref.push_back(row);
  }
  ASSERT_EQ(ref.front()[0], 0.0);
  ASSERT_EQ(ref.back()[0], 24.0);
  // The largest magnitude of each state over the reference cycle serves as its scale, so a state
  // near zero at t = 0 does not blow up the relative error. Column c + 1 skips the time.
  std::vector<double> colMax(17, 0.0);
  for (const auto& row : ref) {
    for (int c = 0; c < 17; ++c) colMax[c] = std::max(colMax[c], std::abs(row[c + 1]));
  }
  // the largest relative distance at the first and last mesh points
  const auto distance = [&](const tavix::RunResult& r) {
    EXPECT_EQ(r.search, tavix::SearchOutcome::Found) << r.message;
    EXPECT_EQ(r.time.front(), 0.0);
    EXPECT_EQ(r.time.back(), 24.0);
    double d = 0;
    for (std::size_t i : {std::size_t{0}, r.time.size() - 1}) {
      const auto& want = i == 0 ? ref.front() : ref.back();
      for (int c = 0; c < 17; ++c) {
        const double e = std::abs(r.data(i, c) - want[c + 1]);
        d = std::max(d, colMax[c] > 0 ? e / colMax[c] : e);  // a state that stays 0: absolute
      }
    }
    return d;
  };
  const tavix::RunResult loose = tavix::limitCycle(in, seed.time, seed.data, 24.0);
  EXPECT_TRUE(loose == tavix::limitCycle(in, seed.time, seed.data, 24.0, {1e-3, 1e-6}));
  const tavix::RunResult tight = tavix::limitCycle(in, seed.time, seed.data, 24.0, {1e-6, 1e-9});
  const double dl = distance(loose), dt = distance(tight);
  // The loose run must be measurably off, or the ratio below would compare rounding noise.
  // Tolerances 1000 times tighter then have to bring the distance down more than 100 times: from
  // 1e-4, say, to below 1e-6.
  EXPECT_GT(dl, 1e-7);
  EXPECT_LT(dt, dl / 100) << dl;
  EXPECT_GT(tight.stats.mesh_points, loose.stats.mesh_points);

  // through simulate(): the hooks carry the tolerances of the run's search
  in.settings.solver = "bvp4c";
  tavix::RunHooks hooks;
  // The hook takes the place of the seed files; it ignores its argument and returns the same seed
  // on each call.
  hooks.seed = [&](std::size_t) { return seed; };
  hooks.limit_cycle_tolerance = {1e-6, 1e-9};
  EXPECT_TRUE(tavix::simulate(in, 24.0, hooks) == tight);

  // One field is bad in each pair and the other sound, so the message has to pick the right one.
  for (const auto& [bad, name] : {std::pair{tavix::LimitCycleTolerance{0, 1e-6}, "rel_tol = 0"},
                                  std::pair{tavix::LimitCycleTolerance{1e-3, NAN}, "abs_tol = nan"},
                                  std::pair{tavix::LimitCycleTolerance{-1, 1e-6}, "rel_tol = -1"}}) {
    const tavix::RunResult r = tavix::limitCycle(in, seed.time, seed.data, 24.0, bad);
    EXPECT_EQ(r.outcome, tavix::Outcome::Failed);
    EXPECT_EQ(r.message, std::string("The limit-cycle search's ") + name +
                             ": must be a finite number > 0.");
  }
}

TEST_F(Api, Simulate_FailuresAreResultsWithTheirMessage) {
  tavix::Inputs in = tavix::readWorkdir(place("wd", inputsOf("ld1212_10d")).string(), "clock");
  // A result that no run has filled in must not pass for a success: it starts as Failed, with -1
  // as a step count that no run can give.
  const tavix::RunResult unset;
  EXPECT_EQ(unset.outcome, tavix::Outcome::Failed);
  EXPECT_EQ(unset.message, "tavix::simulate was not called.");
  EXPECT_EQ(unset.stats.steps, -1);

  // change is a plain function pointer, which lambdas without captures convert to. The cases with
  // a bad tmax leave the inputs alone. Messages name Settings.txt or LD.txt although the values
  // come from memory, since they are the program's own.
  const struct {
    const char* name;
    void (*change)(tavix::Inputs&);
    double tmax;
    const char* message;
  } cases[] = {
      // the text of a tmax is the number's: the API takes numbers
      {"tmax not a number", [](tavix::Inputs&) {}, NAN, "tmax \"nan\" is not a number."},
      {"infinite tmax", [](tavix::Inputs&) {}, INFINITY,
       "tmax \"inf\" is infinite: the run would never end; give a finite end time in hours."},
      {"relt not set", [](tavix::Inputs& i) { i.settings.relt.reset(); }, 12,
       "Settings.txt: value for relt is not set."},
      {"negative abst", [](tavix::Inputs& i) { i.settings.abst = -1; }, 12,
       "Settings.txt: abst = -1: must be a number > 0."},
      {"light values that do not fill the rows",
       [](tavix::Inputs& i) { i.light = tavix::Grid{2, 2, {0, 1, 12}}; }, 12,
       "LD.txt: 3 values do not fill 2 rows of 2 columns."},
      {"rows past the addressable",
       [](tavix::Inputs& i) { i.light = tavix::Grid{std::size_t{1} << 62, 8, {0, 1}}; }, 12,
       "LD.txt: 2 values do not fill 4611686018427387904 rows of 8 columns."},
      {"no light", [](tavix::Inputs& i) { i.light.reset(); }, 12,
       "No light value at t = 0 h: there is no light schedule (no LD.txt); the model needs "
       "LD.txt with a time and at least one light value per line."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavix::Inputs changed = in;
    c.change(changed);
    const tavix::RunResult r = tavix::simulate(changed, c.tmax);
    EXPECT_EQ(r.outcome, tavix::Outcome::Failed);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(r.time.empty() && r.data.values.empty());
  }
}

// Needs no directory, so it does without the Api fixture. validate() runs on a sound set of inputs
// first and then on copies that each break one rule; the sound set must give no problem, or the
// count of one expected below would be off.
TEST(ApiValidate, NamesTheFieldTheValueAndTheRule) {
  tavix::Inputs good;
  good.outputs = {1, 2, 56};
  good.params.assign(70, 1.0);
  good.states.assign(17, 0.5);
  good.light = tavix::Grid{2, 2, {0, 1, 12, 0}};
  good.settings.solver = "ode45";
  good.settings.relt = 1e-6;
  good.settings.abst = 1e-8;
  good.settings.max_step = 1;
  good.settings.refine = 1;
  EXPECT_TRUE(tavix::validate(good).empty());
  // a window without an end is a sound window
  tavix::Inputs open = good;
  open.param_changes = {{3, 5, INFINITY, 2, 'f'}, {4, -INFINITY, 1, 2, 'a'}};
  EXPECT_TRUE(tavix::validate(open).empty()) << ::testing::PrintToString(tavix::validate(open));

  const struct {
    const char* name;
    void (*change)(tavix::Inputs&);
    const char* problem;
  } cases[] = {
      {"output code", [](tavix::Inputs& i) { i.outputs[1] = 57; },
       "outputs[1] = 57: must be an output code from 1 to 56."},
      {"parameters", [](tavix::Inputs& i) { i.params.resize(69); },
       "params: 69 values; the model reads parameter 70 (it needs 70)."},
      {"states", [](tavix::Inputs& i) { i.states.resize(18); }, "states: 18 values: the model has 17 states."},
      {"no light", [](tavix::Inputs& i) { i.light.reset(); }, "light: not set: the model needs"},
      {"light shape", [](tavix::Inputs& i) { i.light->values.pop_back(); },
       "light: 3 values for 2 rows of 2 columns: must be rows times columns."},
      {"light order", [](tavix::Inputs& i) { i.light->values = {12, 1, 0, 0}; },
       "light: row 1 at time 0 follows time 12: rows must be in time order."},
      {"temperature columns", [](tavix::Inputs& i) { i.temperature = tavix::Grid{1, 1, {20}}; },
       "temperature: 1 rows of 1 columns: must have at least one row of a time and a temperature."},
      {"parameter number", [](tavix::Inputs& i) { i.param_changes = {{71, 0, 1, 2, 'a'}}; },
       "param_changes[0].param = 71: must be a parameter number from 1 to 70."},
      {"state number", [](tavix::Inputs& i) { i.state_changes = {{0, 1, 2, 'a'}}; },
       "state_changes[0].state = 0: must be a state number from 1 to 17."},
      {"solver", [](tavix::Inputs& i) { i.settings.solver = "ode99"; },
       "settings.solver: Unknown solver \"ode99\": use one of ode45, ode23, ode113, ode23s, "
       "ode23t, ode23tb, ode15s, bvp4c."},
      {"relt", [](tavix::Inputs& i) { i.settings.relt = NAN; },
       "settings.relt = nan: must be a number > 0."},
      {"relt infinite", [](tavix::Inputs& i) { i.settings.relt = INFINITY; },
       "settings.relt = inf: must be a finite number > 0."},
      {"max_step", [](tavix::Inputs& i) { i.settings.max_step.reset(); },
       "settings.max_step: value for maxStep is not set."},
      {"solver not set", [](tavix::Inputs& i) { i.settings.solver.reset(); },
       "settings.solver: value for solver (ODESolver) is not set."},
      {"refine", [](tavix::Inputs& i) { i.settings.refine = 2.5; },
       "settings.refine = 2.5: must be a whole number >= 1."},
      {"refine too large", [](tavix::Inputs& i) { i.settings.refine = 1e6; },
       "settings.refine = 1e+06: must be at most 100000 output points per step; lower refine."},
      {"parameter not finite", [](tavix::Inputs& i) { i.params[69] = NAN; },
       "params[69] = nan: must be a finite number."},
      {"state not finite", [](tavix::Inputs& i) { i.states[3] = -INFINITY; },
       "states[3] = -inf: must be a finite number."},
      {"light not finite", [](tavix::Inputs& i) { i.light->values[3] = NAN; },
       "light[1][1] = nan: must be a finite number."},
      {"window end NaN", [](tavix::Inputs& i) { i.param_changes = {{3, 0, NAN, 2, 'a'}}; },
       "param_changes[0].off = nan: must be a number (a NaN window is never in force)."},
      {"change size NaN", [](tavix::Inputs& i) { i.param_changes = {{3, 0, 1, NAN, 'f'}}; },
       "param_changes[0].size = nan: must be a finite number."},
      {"state change size", [](tavix::Inputs& i) { i.state_changes = {{2, 1, INFINITY, 'a'}}; },
       "state_changes[0].size = inf: must be a finite number."},
      {"nmax", [](tavix::Inputs& i) {
         // bvp4c also needs 17 outputs. Without them this case would report a second problem and
         // fail the check for exactly one.
         i.settings.solver = "bvp4c";
         i.settings.nmax = "4";
         i.outputs.assign(17, 1);
       },
       "settings.nmax = \"4\": must be a whole number of mesh points, at least 5."},
      {"search outputs", [](tavix::Inputs& i) {
         i.settings.solver = "bvp4c";
         // A sound nmax, so the 3 outputs of good are the one thing left to object to.
         i.settings.nmax = "2000";
       },
       "outputs: 3 codes: the limit-cycle search takes column j as state j and needs 17."},
      {"light rows past the addressable", [](tavix::Inputs& i) {
         // 2^62 rows of 8 columns are 2^65 values, a product that wraps to 0 in a 64-bit size_t.
         // The shape still has to be refused, and the message gives the row count as set.
         i.light = tavix::Grid{std::size_t{1} << 62, 8, {0, 1}};
       },
       "light: 2 values for 4611686018427387904 rows of 8 columns: must be rows times columns."},
  };
  for (const auto& c : cases) {
    tavix::Inputs in = good;
    c.change(in);
    const std::vector<std::string> problems = tavix::validate(in);
    // Exactly one problem also shows that the change sets off no other rule, and it makes
    // problems[0] valid to read.
    ASSERT_EQ(problems.size(), 1u) << c.name << ": " << ::testing::PrintToString(problems);
    // A prefix match: the table's text may stop short of the full message, as "light: not set: the
    // model needs" does.
    EXPECT_EQ(problems[0].rfind(c.problem, 0), 0u) << c.name << ": " << problems[0];
  }
}

}  // namespace
