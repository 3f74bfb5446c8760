// Stand-in for the library of tavix.hpp while the run is still one process-
// wide record: each call runs the program's own sequence in a private
// temporary working directory, one call at a time. Removed once the library
// implements the header.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "app/run_state.hpp"
#include "inputs/readers.hpp"
#include "model/model.hpp"
#include "tavix/tavix.hpp"

namespace fs = std::filesystem;

namespace tavix {
// Turns in-memory calls into runs of a program that talks through files and a global run state.
// simulate writes its Inputs as text files, calls run() and copies the tables left in the run
// state into a RunResult; limitCycle is the same path with a stored seed behind a hook.
// readWorkdir and readSeed go the other way, from a caller's directory to Inputs or a Seed. What a
// result needs must be copied out before the run state is cleared and the temporary directory is
// deleted.
void run(const std::string& modelname, const std::string& tmax);
}

namespace tavix {
namespace {

// A std::mutex is not recursive: a function that holds it must not call another that takes it, and
// neither may a hook called while it is held. This is why limitCycle leaves the locking to
// simulate.
std::mutex& processLock() {
  static std::mutex m;  // the shim's one process-wide resource: the run state and the cwd
  return m;
}

// Makes a fresh directory the working directory for the object's lifetime, so relative file names
// resolve there. Declare it after the lock: destruction runs in reverse, so the old working
// directory is back before another thread can enter.
struct TempDir {
  fs::path path, previous;
  TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tavix-shim-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    path = tmpl;
    previous = fs::current_path();
    fs::current_path(path);
  }
  ~TempDir() {
    // The error_code overloads keep the destructor from throwing, which during stack unwinding
    // would end the process. The directory is left before it is removed.
    std::error_code ec;
    fs::current_path(previous, ec);
    fs::remove_all(path, ec);
  }
};

// Seventeen significant digits bring every finite double back unchanged when the text is parsed,
// so the detour through files loses no precision; 0.1 becomes 0.10000000000000001.
std::string g17(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

void writeText(const std::string& name, const std::string& text) {
  std::ofstream f(name, std::ios::binary);
  f << text;
}

// Settings, outputs, parameters and states are written even when empty, while the files for light,
// temperature, vern and the changes appear only when there is something to put in them. An unset
// setting gets no line at all.
void writeInputs(const Inputs& in, const std::string& model) {
  std::string s;
  const Settings& st = in.settings;
  if (st.max_step) s += "maxStep=" + g17(*st.max_step) + "\n";
  if (st.relt) s += "relt=" + g17(*st.relt) + "\n";
  if (st.abst) s += "abst=" + g17(*st.abst) + "\n";
  if (st.refine) s += "refine=" + g17(*st.refine) + "\n";
  if (st.solver) s += "solver=" + *st.solver + "\n";
  if (st.nmax) s += "NMax=" + *st.nmax + "\n";
  if (st.env_file) s += "envFile=" + *st.env_file + "\n";
  writeText("Settings.txt", s);
  s.clear();
  for (int c : in.outputs) s += std::to_string(c) + "\n";
  writeText(model + ".ops", s);
  s.clear();
  for (double p : in.params) s += g17(p) + "\n";
  writeText("Params.txt", s);
  s.clear();
  for (double p : in.states) s += g17(p) + "\n";
  writeText("States.txt", s);
  // One line per row, with a tab after each value, the last one included.
  auto grid = [](const Grid& g) {
    std::string t;
    for (std::size_t r = 0; r < g.rows; ++r) {
      for (std::size_t c = 0; c < g.cols; ++c) t += g17(g(r, c)) + "\t";
      t += "\n";
    }
    return t;
  };
  if (in.light) writeText("LD.txt", grid(*in.light));
  if (in.temperature) writeText("Temp.txt", grid(*in.temperature));
  if (in.vern) {
    s.clear();
    for (const auto& l : *in.vern) s += l;
    writeText("Vern.txt", s);
  }
  if (!in.param_changes.empty()) {
    s.clear();
    for (const auto& p : in.param_changes) {
      s += std::to_string(p.param) + " " + g17(p.on) + " " + g17(p.off) + " " + g17(p.size) +
           " " + std::string(1, p.type) + "\n";
    }
    writeText(model + ".pmpt", s);
  }
  if (!in.state_changes.empty()) {
    s.clear();
    for (const auto& p : in.state_changes) {
      s += std::to_string(p.state) + " " + g17(p.time) + " " + g17(p.size) + " " +
           std::string(1, p.type) + "\n";
    }
    writeText(model + ".stpt", s);
  }
}

// Copies a table into the row-major layout of Grid: with 3 columns, row 1 column 2 lands at index
// 1 * 3 + 2 = 5.
Grid gridOf(const Table& t) {
  Grid g;
  g.rows = t.rows();
  g.cols = t.cols();
  g.values.resize(g.rows * g.cols);
  for (std::size_t r = 0; r < g.rows; ++r)
    for (std::size_t c = 0; c < g.cols; ++c) g.values[r * g.cols + c] = t.at(r, c);
  return g;
}

std::string readAll(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

std::vector<std::string> validate(const Inputs&) { return {}; }

RunResult simulate(const Inputs& inputs, double tmax, const RunHooks& hooks) {
  std::lock_guard lock(processLock());
  RunResult r;
  r.stats = Stats{};
  TempDir dir;
  writeInputs(inputs, "clock");
  // The seed hook is asked only for the bvp4c solver, and its files must be in place before run()
  // starts. If the hook throws, its text becomes the message and nothing is run.
  if (inputs.settings.solver && *inputs.settings.solver == "bvp4c" && hooks.seed) {
    try {
      Seed s = hooks.seed(inputs.outputs.size());
      std::string t;
      for (double v : s.time) t += g17(v) + "\n";
      writeText("Time.txt", t);
      t.clear();
      // The values go out as one tab-separated stream in storage order, without row breaks.
      for (double v : s.data.values) t += g17(v) + "\t";
      writeText("Data.txt", t);
    } catch (const std::exception& e) {
      r.message = e.what();
      return r;
    }
  }
  // The run state is process-wide, so it and the model's caches are reset here to keep values of
  // an earlier call out of this run.
  runState() = {};
  model::resetCaches();
  bool threw = false;
  try {
    run("clock", g17(tmax));
  } catch (const std::exception& e) {
    threw = true;
    r.message = e.what();
  }
  RunState& s = runState();
  // True when both files exist, since the negation compared with false cancels out. An exception
  // with both present gives CutShort and the tables are still collected; without them it gives
  // Failed.
  const bool files = fs::exists("Time.txt") && !fs::exists("Data.txt") == false;
  if (threw && !files) {
    r.outcome = Outcome::Failed;
  } else {
    r.outcome = threw ? Outcome::CutShort : Outcome::Complete;
    if (!threw) r.message = fs::exists("ReturnMsg.txt") ? readAll("ReturnMsg.txt") : "";
    // The search outcome is recognised by the exact message text, so a change of wording in the
    // program must be repeated here.
    if (r.message == "Limit cycle found successfully!") r.search = SearchOutcome::Found;
    if (r.message == "BVS does not converge! Using seed instead.") r.search = SearchOutcome::NotConverged;
    if (r.message == "Limit cycle not found! Using seed instead.") r.search = SearchOutcome::NotFound;
    Grid t = gridOf(s.TIME_POINTS);
    r.time = t.values;
    r.data = gridOf(s.RESULTS);
    if (s.HAS_LD > 0) r.light = gridOf(s.LD_CYCLE);
    if (s.HAS_TEMP > 0) r.temperature = gridOf(s.TEMP_CYCLE).values;
    if (s.HAS_VERN > 0) r.vern = s.VERN_VALS;
    r.perturbed_params = s.PETURBED_PARAMS;
    if (!s.PETURBED_PARAMS.empty()) r.param_values = gridOf(s.PARAMETERS);
  }
  runState() = {};
  model::resetCaches();
  return r;
}

RunResult limitCycle(const Inputs& inputs, const std::vector<double>& seed_time,
                     const Grid& seed_data, std::optional<double> tmax) {
  Inputs in = inputs;
  in.settings.solver = "bvp4c";
  RunHooks hooks;
  // Capturing by reference is enough because simulate calls the hook before it returns, while both
  // arguments are still alive.
  hooks.seed = [&](std::size_t) { return Seed{seed_time, seed_data}; };
  return simulate(in, tmax ? *tmax : (seed_time.empty() ? 0.0 : seed_time.back()), hooks);
}

Inputs readWorkdir(const std::string& dirName, const std::string& modelname) {
  std::lock_guard lock(processLock());
  // Resolved before TempDir changes the working directory; a relative name would otherwise point
  // into the empty temporary one.
  const fs::path src = fs::absolute(dirName);
  TempDir dir;
  for (const char* n : {"Settings.txt", "Params.txt", "States.txt", "LD.txt", "Temp.txt", "Vern.txt"}) {
    if (fs::exists(src / n)) fs::copy(src / n, n);
  }
  for (const char* e : {".ops", ".pmpt", ".stpt"}) {
    if (fs::exists(src / (modelname + e))) fs::copy(src / (modelname + e), modelname + e);
  }
  runState() = {};
  model::resetCaches();
  Inputs in;
  try {
    checkModelName(modelname);
    const inputs::Settings st = inputs::readSettings();
    in.settings.solver = st.solver;
    in.settings.relt = st.relt;
    in.settings.abst = st.abst;
    in.settings.max_step = st.maxStep;
    in.settings.refine = st.refine;
    in.settings.nmax = st.NMax;
    in.states = inputs::readModelInputs(modelname);
    inputs::readPerturbations(modelname);
  } catch (...) {
    runState() = {};
    throw;
  }
  RunState& s = runState();
  // These assignments copy out of the run state, so they have to come before it is cleared below.
  in.settings.env_file = s.ENVFILE;
  in.outputs = s.OPREQUIRED;
  in.params = s.PARAM_VALS;
  // A light file in the source directory is enough to set the light, even when the flag is 0.
  if (s.HAS_LD != 0 || fs::exists(src / "LD.txt")) in.light = gridOf(s.LD_DEF);
  if (s.HAS_TEMP) in.temperature = gridOf(s.TEMP_DEF);
  if (s.HAS_VERN) in.vern = s.VERN_VALS;
  for (const auto& p : s.PARAM_PET) in.param_changes.push_back({p.param, p.on, p.off, p.size, p.type});
  for (const auto& p : s.STATE_PET) in.state_changes.push_back({p.state, p.time, p.size, p.type});
  runState() = {};
  return in;
}

Seed readSeed(const std::string& dirName, std::size_t values_per_row) {
  std::lock_guard lock(processLock());
  const fs::path src = fs::absolute(dirName);
  TempDir dir;
  for (const char* n : {"Time.txt", "Data.txt"}) {
    if (fs::exists(src / n)) fs::copy(src / n, n);
  }
  Seed s;
  s.time = inputs::readSeedTimes("Time.txt");
  // The caller's row width decides how the values are cut into rows; the rows are then joined end
  // to end into the row-major grid.
  auto rows = inputs::readSeedData("Data.txt", values_per_row);
  s.data.rows = rows.size();
  s.data.cols = values_per_row;
  for (auto& r : rows) s.data.values.insert(s.data.values.end(), r.begin(), r.end());
  return s;
}

double textToNumber(std::string_view text) { return inputs::textToNumber(text); }

std::vector<std::string> solverNames() {
  return {"ode45", "ode23", "ode113", "ode23s", "ode23t", "ode23tb", "ode15s", "bvp4c"};
}

}  // namespace tavix
