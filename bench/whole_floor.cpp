// The whole process against its floor, on the shared scenarios at their own
// settings, interleaved with the peer.
//
//   bench_whole_floor --binary PATH/tavix_05b --shared DIR [--peer PATH/cvode_peer]
//                     [--before PATH/tavix_05b] [--reps N] [--scenarios a,b]
//                     [--fewest scenario=EVALS,...]
//   (bench/whole_floor.sh builds the peer and calls it)
//
// Per scenario:
//  - whole: the program on a fresh copy of the scenario, spawn to exit, and
//    the peer the same way (cvode_peer SCENARIO METHOD --reps 1 --nogrid
//    --out DIR: one solve, its result files written; dopri beside ode45, bdf
//    beside ode15s), and --before (another build of the program) the same way,
//    interleaved: ours, peer, before, before, peer, ours, ...; min, median;
//  - the floor's parts, measured here in every round (min over the rounds):
//      eval   one evaluation of the cached-powers floor (bench/floor_rates.hpp)
//             at the scenario's parameters;
//      write  the run's result tables formatted and written by the program's
//             own writer into a fresh directory (the page cache);
//      proto  the file protocol: the inputs read and deleted by the program's
//             own readers;
//      solve  the span loop in-process: the integration and the recording of
//             the rows into the tables (not part of the floor; beside it to
//             show where the time goes);
//      empty  an empty statically linked process, spawn to exit;
//  - same-method floor = (the run's evaluations) x eval + write + proto + empty;
//    floor = (the fewest evaluations any measured method needs at the error
//    the run reached, --fewest; default the run's own) x eval + write + proto +
//    empty. Goals: ld1212_10d <= 1.5 x floor and <= 1.25 x same-method floor,
//    stiff_fast <= 1.5 x same-method floor (at the min).
//  - the phases of the whole process at the min: start (the empty process),
//    inputs (proto), solve, write, and the rest (ours less those four: the
//    program's own start beyond an empty one, the lock, the reserve, the
//    commit's renames and deletions, the exit).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/result_files.hpp"
#include "app/run.hpp"
#include "bench/floor_rates.hpp"
#include "bench/scenario_dir.hpp"
#include "inputs/readers.hpp"
#include "model/model.hpp"
#include "sim/simulation.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Spawn to exit in ms (stdout and stderr to /dev/null); NAN on a failure.
double runTimed(const std::vector<std::string>& argv, const fs::path& dir) {
  std::vector<char*> a;
  for (const auto& w : argv) a.push_back(const_cast<char*>(w.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::fflush(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return NAN;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto t1 = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return NAN;
  return ms(t0, t1);
}

struct Phases {
  std::string name;
  double start = 0, inputs = 0, solve = 0, write = 0, ours = 0;
};

struct Spread {
  double min = NAN, median = NAN;
};
Spread spread(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

struct Parts {
  long evals = 0, rows = 0;
  std::string solver;
  double read_ms = 1e300, write_ms = 1e300, eval_ns = 1e300, solve_ms = 1e300;
};

double sink = 0;

// ns per evaluation of the cached-powers floor at these parameters and states.
double evalNs(const std::vector<double>& params, const std::vector<double>& states) {
  double P[71] = {}, K[6], y[18] = {}, d[17];
  for (int k = 1; k <= 70 && k <= static_cast<int>(params.size()); ++k) P[k] = params[k - 1];
  bench::cachedPowers(P, K);
  constexpr int kEvals = 100000;
  const auto t0 = Clock::now();
  for (int i = 0; i < kEvals; ++i) {
    for (int k = 1; k <= 17; ++k) {
      y[k] = (k <= static_cast<int>(states.size()) ? states[k - 1] : 0.5) + 1e-9 * (i % 1000);
    }
    bench::plainRatesHoisted(P, K, y, (i / 1000) % 2 ? 1.0 : 0.0, d);
    sink += d[i % 17];
  }
  return ms(t0, Clock::now()) * 1e6 / kEvals;
}

// One in-process round of the program's run sequence on a fresh copy: the
// file protocol and the writing timed, the counts read from the outcome.
void partsRound(const fs::path& scenario, const fs::path& dir, const std::string& tmax,
                Parts& p, std::vector<double>& params, std::vector<double>& states) {
  bench::copyScenarioInputs(scenario, dir);
  const auto t0 = Clock::now();
  const tavix::Inputs in =
      tavix::inputs::readInputs("clock", tavix::inputs::WorkDir(dir.string()),
                                tavix::inputs::Consume::Yes);
  p.read_ms = std::min(p.read_ms, ms(t0, Clock::now()));
  const double tmaxValue = tavix::inputs::textToNumber(tmax);
  tavix::model::Model model(in);
  tavix::sim::RunTables s;
  const auto spans = tavix::sim::buildTimeSpans(model.stateChanges(), tmaxValue);
  tavix::sim::sizeResultTables(s, model, tmaxValue, tmax);
  tavix::sim::SolverChoice choice = tavix::sim::buildOptionSet(in.settings);
  choice.options.ode.max_rows = tavix::sim::recordedRowLimit(model);
  tavix::sim::Recorder recorder(model, s);
  tavix::sim::SolveOutcome out;
  const fs::path old = fs::current_path();
  fs::current_path(dir);  // the limit-cycle search reads its seed files here
  const auto s0 = Clock::now();
  tavix::sim::runSolver(model, recorder, s, choice.ODESolver, choice.options, spans, in.states,
                        tavix::workdirHooks(), out);
  p.solve_ms = std::min(p.solve_ms, ms(s0, Clock::now()));
  tavix::sim::cutResultTables(s, out.ubound);
  p.solver = choice.ODESolver;
  p.evals = out.stats.rhs_evals + out.stats.rhs_evals_fd + out.recording_evals;
  p.rows = static_cast<long>(s.time.rows());
  const fs::path wdir = dir / "written";
  fs::create_directories(wdir);
  fs::current_path(wdir);
  const auto w0 = Clock::now();
  tavix::writeResultFiles(s, in.vern);
  p.write_ms = std::min(p.write_ms, ms(w0, Clock::now()));
  fs::current_path(old);
  p.eval_ns = std::min(p.eval_ns, evalNs(in.params, in.states));
  params = in.params;
  states = in.states;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string w; std::getline(ss, w, ',');) {
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path binary, shared, peer, before;
  fs::path empty = fs::absolute(argv[0]).parent_path() / "bench_empty_process";
  int reps = 11;
  std::vector<std::string> scenarios{"ld1212_10d", "ld_multi", "ll_free_10d", "stiff_fast"};
  std::map<std::string, long> fewest;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--binary") binary = fs::absolute(v);
    else if (k == "--shared") shared = v;
    else if (k == "--peer") peer = fs::absolute(v);
    else if (k == "--before") before = fs::absolute(v);
    else if (k == "--reps") reps = std::max(1, std::atoi(v.c_str()));
    else if (k == "--scenarios") scenarios = split(v);
    else if (k == "--fewest") {
      for (const std::string& w : split(v)) {
        const auto eq = w.find('=');
        if (eq != std::string::npos) fewest[w.substr(0, eq)] = std::atol(w.c_str() + eq + 1);
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (binary.empty() || shared.empty()) {
    std::fprintf(stderr, "usage: bench_whole_floor --binary B --shared S [--peer P] ...\n");
    return 2;
  }
  const fs::path work = fs::temp_directory_path() / ("tavix_whole_floor." + std::to_string(getpid()));
  fs::create_directories(work);

  std::vector<Phases> phases;
  std::vector<double> empties;  // the empty process, spawn to exit, over all rounds so far
  std::printf("whole process (spawn to exit) against the floor, %d interleaved rounds; ms at the "
              "min (median in brackets)\n\n",
              reps);
  std::printf("%-11s %-6s %7s %6s %8s %7s %7s %6s %16s %16s %16s %8s %8s %7s %7s  %s\n",
              "scenario", "solver", "evals", "rows", "eval_ns", "write", "proto", "empty", "ours", "before",
              "peer", "fl_same", "floor", "x same", "x floor", "peer / fewest");
  for (const std::string& name : scenarios) {
    const fs::path scenario = shared / "scenarios" / name;
    const std::string tmax = bench::readTrimmed(scenario / "tmax");
    Parts p;
    std::vector<double> params, states;
    partsRound(scenario, work / "parts", tmax, p, params, states);
    const char* method = p.solver == "ode15s" ? "bdf" : p.solver == "ode23" ? "bs23" : "dopri";
    std::vector<double> ours, theirs, earlier;
    for (int r = 0; r < reps; ++r) {
      const auto oursRun = [&] {
        bench::copyScenarioInputs(scenario, work / "run");
        ours.push_back(runTimed({binary.string(), "clock", tmax}, work / "run"));
      };
      const auto peerRun = [&] {
        if (peer.empty()) return;
        fs::remove_all(work / "peer_out");
        fs::create_directories(work / "peer_out");
        theirs.push_back(runTimed({peer.string(), scenario.string(), method, "--reps", "1",
                                   "--nogrid", "--out", (work / "peer_out").string()},
                                  work));
      };
      const auto beforeRun = [&] {
        if (before.empty()) return;
        bench::copyScenarioInputs(scenario, work / "run");
        earlier.push_back(runTimed({before.string(), "clock", tmax}, work / "run"));
      };
      if (r % 2 == 0) {
        oursRun();
        peerRun();
        beforeRun();
      } else {
        beforeRun();
        peerRun();
        oursRun();
      }
      // the floor's evaluation cost and the empty process in every round too:
      // their min is of as many tries, under the same load
      partsRound(scenario, work / "parts", tmax, p, params, states);
      empties.push_back(runTimed({empty.string()}, work));
    }
    const Spread o = spread(ours), q = spread(theirs), e = spread(earlier);
    const auto it = fewest.find(name);
    const long few = it != fewest.end() ? std::min(it->second, p.evals) : p.evals;
    const double empty_ms = spread(empties).min;
    const double fixed = p.write_ms + p.read_ms + empty_ms;
    const double same = p.evals * p.eval_ns * 1e-6 + fixed;
    const double flo = few * p.eval_ns * 1e-6 + fixed;
    phases.push_back({name, empty_ms, p.read_ms, p.solve_ms, p.write_ms, o.min});
    char oc[40], qc[40], ec[40];
    std::snprintf(oc, sizeof oc, "%.2f (%.2f)", o.min, o.median);
    std::snprintf(ec, sizeof ec, "%.2f (%.2f)", e.min, e.median);
    std::snprintf(qc, sizeof qc, "%.2f (%.2f)", q.min, q.median);
    std::printf(
        "%-11s %-6s %7ld %6ld %8.1f %7.3f %7.3f %6.3f %16s %16s %16s %8.2f %8.2f %7.2f %7.2f  %s %s\n",
        name.c_str(), p.solver.c_str(), p.evals, p.rows, p.eval_ns, p.write_ms, p.read_ms, empty_ms, oc,
        before.empty() ? "-" : ec, peer.empty() ? "-" : qc, same, flo, o.min / same, o.min / flo,
        method, it != fewest.end() ? std::to_string(it->second).c_str() : "(own)");
  }
  std::printf("\n(x same, x floor: ours at the min over the floor; goals: ld1212_10d <= 1.25 and "
              "<= 1.5, stiff_fast <= 1.5 x same)\n");
  std::printf("\nphases of the whole process at the min, ms (rest = ours - start - inputs - solve - "
              "write)\n%-11s %7s %7s %7s %7s %7s %7s\n",
              "scenario", "start", "inputs", "solve", "write", "rest", "ours");
  for (const Phases& f : phases) {
    std::printf("%-11s %7.3f %7.3f %7.3f %7.3f %7.3f %7.2f\n", f.name.c_str(), f.start, f.inputs,
                f.solve, f.write, f.ours - f.start - f.inputs - f.solve - f.write, f.ours);
  }
  fs::remove_all(work);
  std::fprintf(stderr, "(checksum %g)\n", sink);
  return 0;
}
