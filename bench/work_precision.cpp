// Work against precision of every integrator on the shared scenarios, with
// the SUNDIALS peer programs beside them.
//
// For each scenario, tolerance and integrator:
//  - the run sequence of mode "run" in this process (the same steps as
//    tavix::run: settings, model inputs, perturbations, time spans, result
//    tables, option set, runSolver), on a fresh copy of the scenario inputs,
//    for the solver statistics of the SolveOutcome and the best in-process
//    solve time (runSolver alone, recording included);
//  - the error of the recorded states against ref_states.txt: the largest
//    error over the recorded times relative to the column's largest value,
//    the reference carried to each recorded time exactly as the end-to-end
//    tests do (tests/app/ref_compare.hpp), from the in-memory rows;
//  - the whole-process time of the built program on a fresh working
//    directory, start to exit, best of several runs.
// For each peer method: its own line (steps, evaluations, Jacobians, failed
// steps, best in-process time), the error of its recorded states (its
// Time.txt/Data.txt, compared the same way) and its whole-process time (one
// solve, no grid comparison), best of several runs.
//
// Then, for ode15s against CVODE BDF, ode113 against CVODE Adams and ode23tb
// against ARKODE TR-BDF2 at each scenario and tolerance, our run at the
// peer's error: a search over extra runs of ours at other RelTols (see
// Matcher), printed as table lines marked "*". Then the targets: those three
// comparisons, judged at the matched error, the implicit methods against
// ode45 on stiff_fast, ode45 against the peer's Dormand-Prince on ld1212_10d.
//
//   bench_work_precision --binary BUILD/app/tavix_05b --shared SHARED_DIR
//       [--peer PATH/cvode_peer] [--reps N] [--inproc-reps N]
//       [--scenarios a,b] [--solvers a,b] [--tols 1e-3,1e-6] [--peer-methods a,b]
//
// bench/work_precision.sh builds the peer and calls this with the defaults.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/result_files.hpp"
#include "app/run.hpp"
#include "bench/scenario_dir.hpp"
#include "inputs/readers.hpp"
#include "model/model.hpp"
#include "sim/simulation.hpp"
#include "tests/app/ref_compare.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace ref = tavix::testing;

constexpr std::size_t kStates = 17;  // the first 17 output codes of every scenario are the states

// Timed repetitions: at least the given count, then more (up to kMaxRepFactor
// times the count) while less than the budget has been spent, so that the
// best of the fast runs is not one unlucky moment on a loaded machine.
constexpr double kProcessBudgetMs = 1500;
constexpr double kInProcessBudgetMs = 1000;
constexpr int kMaxRepFactor = 5;
constexpr int kPeerReps = 5;  // the peer's own in-process repetitions

bool repeatAgain(int done, int atLeast, double spentMs, double budgetMs) {
  return done < atLeast || (spentMs < budgetMs && done < kMaxRepFactor * atLeast);
}

struct Args {
  fs::path binary, shared, peer;
  int reps = 7, inproc_reps = 3;
  std::vector<std::string> scenarios{"ld1212_10d", "stiff_fast"};
  std::vector<std::string> solvers{"ode45",  "ode23",   "ode113", "ode23s",
                                   "ode23t", "ode23tb", "ode15s"};
  std::vector<double> tols{1e-3, 1e-6, 1e-9};
  std::vector<std::string> peer_methods{"dopri", "bs23", "bdf", "adams", "trbdf2"};
};

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// One row of the table.
struct Row {
  std::string scenario, program;  // program: solver name or "peer:<method>"
  double tol = 0;
  bool ok = false;
  std::string note;  // why not ok, or the peer's own name
  long steps = -1, failed = -1, evals = -1, evals_fd = -1, rec_evals = -1, jacs = -1, lus = -1;
  double inproc_ms = NAN, process_ms = NAN;
  double err = NAN;      // from the result files (six decimals), as the tests compare
  int err_col = 0;
  double err_t = NAN;
  double err_mem = NAN;  // ours: from the in-memory rows (full precision)
  double peer_own_err = NAN;
};

std::string fmtTol(double tol) {
  char b[32];
  std::snprintf(b, sizeof b, "%.0e", tol);
  return b;
}

// Scenario inputs into a fresh `dir`: every file but the references,
// about.md and tmax; Settings.txt for the solver and tolerances.
void prepareWorkDir(const fs::path& scenario, const fs::path& dir, const std::string& solver,
                    double relt, double abst) {
  bench::copyScenarioInputs(scenario, dir);
  std::ofstream s(dir / "Settings.txt", std::ios::trunc);
  s.precision(17);
  s << "maxStep=1\nrelt=" << relt << "\nabst=" << abst << "\nrefine=1\nsolver=" << solver << "\n";
}

std::string scenarioTmax(const fs::path& scenario) {
  std::string t = bench::readText(scenario / "tmax");
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  return t;
}

// Runs `argv` in `dir` with stdout to `out` (or /dev/null), stderr to
// /dev/null; returns the wall time in ms from the spawn to the exit, NAN when
// it did not exit with 0 or ran past kChildLimitSeconds. posix_spawn (no page
// tables of this large process copied), so the time is the child's own.
constexpr unsigned kChildLimitSeconds = 300;  // a child in trouble cannot hold up the table
extern "C" void onAlarm(int) {}

double runTimed(const std::vector<std::string>& argv, const fs::path& dir,
                const fs::path& out = "/dev/null") {
  std::vector<char*> a;
  for (const auto& w : argv) a.push_back(const_cast<char*>(w.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  struct sigaction sa {};
  sa.sa_handler = onAlarm;  // no SA_RESTART: the alarm interrupts waitpid
  sigaction(SIGALRM, &sa, nullptr);

  std::fflush(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return NAN;
  ::alarm(kChildLimitSeconds);
  int status = 0;
  pid_t w = ::waitpid(pid, &status, 0);
  const auto t1 = Clock::now();
  ::alarm(0);
  if (w != pid) {  // over the limit
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return NAN;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return NAN;
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

struct Recorded {
  std::vector<double> times;
  std::vector<std::vector<double>> states;
};

// The first 17 columns of "Time.txt"/"Data.txt" in `dir`.
Recorded readRecorded(const fs::path& dir) {
  Recorded r;
  r.times = ref::readColumn(dir / "Time.txt");
  for (auto& row : ref::readRows(dir / "Data.txt")) {
    row.resize(std::min(row.size(), kStates));
    r.states.push_back(std::move(row));
  }
  return r;
}

struct ErrorFigure {
  double worst = NAN;
  int col = 0;
  double t = NAN;
};

// `printed`: the rows come from six-decimal result files, and each carries
// the allowance of their rounding (ref_compare.hpp); rows from memory are
// compared as they are.
ErrorFigure errorOf(Row& row, const fs::path& scenario, const Recorded& rec, bool printed) {
  ErrorFigure f;
  if (rec.times.empty() || rec.times.size() != rec.states.size()) {
    row.note = "no comparable rows";
    return f;
  }
  const auto reference = ref::RefTrajectory::load(scenario / "ref_states.txt");
  const ref::ScenarioModel model(scenario);  // replaces the run state
  // as the end-to-end tests: stiff_fast needs finer carrying steps and starts
  // with a layer far shorter than the grid step
  const bool stiff = scenario.filename() == "stiff_fast";
  const double hmax = stiff ? 5e-4 : 1e-3, from = stiff ? 0.1 : -1;
  try {
    const auto e = ref::compareToReference(reference, model, rec.times, rec.states, hmax, from,
                                           printed ? ref::kPrintedHalfUnit : 0.0);
    f.worst = e.worstRelative();
    f.col = static_cast<int>(e.worstColumn()) + 1;
    f.t = e.worst_t[e.worstColumn()];
  } catch (const std::exception& ex) {
    row.note = ex.what();
  }
  return f;
}

void setFileError(Row& row, const fs::path& scenario, const fs::path& dir) {
  const ErrorFigure f = errorOf(row, scenario, readRecorded(dir), true);
  row.err = f.worst;
  row.err_col = f.col;
  row.err_t = f.t;
}

// The run sequence of mode "run" in this process; fills the statistics and
// returns the recorded states. Throws what the run throws.
// With `writeFiles`, the result files are then written into `dir` as the
// program writes them (outside the timed solve).
Recorded runInProcess(const fs::path& dir, const std::string& tmax, Row& row, double& solve_ms,
                      bool writeFiles = false) {
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  struct Back {
    fs::path p;
    ~Back() { fs::current_path(p); }
  } back{old};

  const tavix::Inputs in = tavix::inputs::readInputs("clock");
  const double tmaxValue = tavix::inputs::textToNumber(tmax);
  tavix::model::Model model(in);
  tavix::sim::RunTables s;
  const auto timespans = tavix::sim::buildTimeSpans(model.stateChanges(), tmaxValue);
  tavix::sim::sizeResultTables(s, model, tmaxValue, tmax);
  tavix::sim::SolverChoice choice = tavix::sim::buildOptionSet(in.settings);
  choice.options.ode.max_rows = tavix::sim::recordedRowLimit(model);
  tavix::sim::Recorder recorder(model, s);

  const auto t0 = Clock::now();
  tavix::sim::SolveOutcome outcome;
  tavix::sim::runSolver(model, recorder, s, choice.ODESolver, choice.options, timespans,
                        in.states, tavix::workdirHooks(), outcome);
  const auto t1 = Clock::now();
  solve_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  tavix::sim::cutResultTables(s, outcome.ubound);
  if (writeFiles) tavix::writeResultFiles(s, in.vern);

  const auto& st = outcome.stats;
  row.steps = st.steps;
  row.failed = st.failed_steps;
  row.evals = st.rhs_evals;
  row.evals_fd = st.rhs_evals_fd;
  row.rec_evals = outcome.recording_evals;
  row.jacs = st.jac_evals;
  row.lus = st.lu_decomps;
  row.ok = outcome.early_end.empty();
  if (!row.ok) row.note = outcome.early_end;

  Recorded r;
  for (std::size_t i = 0; i < s.time.rows(); ++i) {
    r.times.push_back(s.time.at(i, 0));
    std::vector<double> y(std::min(kStates, s.results.cols()));
    for (std::size_t c = 0; c < y.size(); ++c) y[c] = s.results.at(i, c);
    r.states.push_back(std::move(y));
  }
  return r;
}

Row measureSolver(const Args& a, const fs::path& work, const std::string& scenarioName,
                  const std::string& solver, double tol) {
  const fs::path scenario = a.shared / "scenarios" / scenarioName;
  const std::string tmax = scenarioTmax(scenario);
  const double relt = tol, abst = tol * 1e-2;
  Row row;
  row.scenario = scenarioName;
  row.program = solver;
  row.tol = tol;

  Recorded rec;
  double best = INFINITY;
  try {
    double spent = 0;
    for (int k = 0; repeatAgain(k, a.inproc_reps, spent, kInProcessBudgetMs); ++k) {
      prepareWorkDir(scenario, work / "inproc", solver, relt, abst);
      double ms = 0;
      rec = runInProcess(work / "inproc", tmax, row, ms);
      best = std::min(best, ms);
      spent += ms;
      if (!row.ok) break;
    }
    row.inproc_ms = best;
  } catch (const std::exception& ex) {
    row.ok = false;
    row.note = ex.what();
    return row;
  }
  row.err_mem = errorOf(row, scenario, rec, false).worst;

  double pbest = INFINITY, spent = 0;
  bool firstRun = true;
  for (int k = 0; repeatAgain(k, a.reps, spent, kProcessBudgetMs); ++k) {
    const fs::path dir = work / "proc";
    prepareWorkDir(scenario, dir, solver, relt, abst);
    const double ms = runTimed({a.binary.string(), "clock", tmax}, dir);
    if (std::isnan(ms) || fs::exists(dir / "ReturnMsg.txt")) {
      row.ok = false;
      if (row.note.empty()) {
        row.note = "program: " + (fs::exists(dir / "ReturnMsg.txt")
                                      ? bench::readText(dir / "ReturnMsg.txt")
                                      : std::string("did not exit with 0"));
      }
      break;
    }
    pbest = std::min(pbest, ms);
    spent += ms;
    if (firstRun) setFileError(row, scenario, dir);
    firstRun = false;
  }
  if (std::isfinite(pbest)) row.process_ms = pbest;
  return row;
}

// "PEER name steps rhs_evals best_s max_rel_err err_final tol_err key=value ..."
bool parsePeerLine(const std::string& text, Row& row) {
  std::istringstream in(text);
  std::string tag, name;
  double best_s = 0, own = 0, err_final = 0, tol_err = 0;
  if (!(in >> tag >> name >> row.steps >> row.evals >> best_s >> own >> err_final >> tol_err) ||
      tag != "PEER") {
    return false;
  }
  row.note = name;
  row.inproc_ms = best_s * 1e3;
  row.peer_own_err = own;
  std::string kv;
  while (in >> kv) {
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "jac") row.jacs = std::atol(v.c_str());
    if (k == "fails") row.failed = std::atol(v.c_str());
  }
  return true;
}

Row measurePeer(const Args& a, const fs::path& work, const std::string& scenarioName,
                const std::string& method, double tol) {
  const fs::path scenario = a.shared / "scenarios" / scenarioName;
  Row row;
  row.scenario = scenarioName;
  row.program = "peer:" + method;
  row.tol = tol;
  char rt[32], at[32];
  std::snprintf(rt, sizeof rt, "%.17g", tol);
  std::snprintf(at, sizeof at, "%.17g", tol * 1e-2);
  const std::vector<std::string> common{a.peer.string(), scenario.string(), method, "--rtol", rt,
                                        "--atol",        at,                "--maxstep", "1"};

  // its own line and its recorded rows
  const fs::path out = work / "peer_out";
  fs::remove_all(out);
  fs::create_directories(out);
  auto argv = common;
  argv.push_back("--reps");
  argv.push_back(std::to_string(kPeerReps));
  argv.push_back("--out");
  argv.push_back(out.string());
  const fs::path line = work / "peer_line.txt";
  if (std::isnan(runTimed(argv, work, line)) || !parsePeerLine(bench::readText(line), row)) {
    row.note = "peer failed: " + bench::readText(line);
    return row;
  }
  row.ok = true;
  setFileError(row, scenario, out);

  // whole process: one solve, no grid comparison, its result files written
  argv = common;
  for (const char* w : {"--reps", "1", "--nogrid", "--out"}) argv.push_back(w);
  argv.push_back(out.string());
  double best = INFINITY, spent = 0;
  for (int k = 0; repeatAgain(k, a.reps, spent, kProcessBudgetMs); ++k) {
    const double ms = runTimed(argv, work);
    if (std::isnan(ms)) break;
    best = std::min(best, ms);
    spent += ms;
  }
  if (std::isfinite(best)) row.process_ms = best;
  return row;
}

std::string num(long v) { return v < 0 ? "-" : std::to_string(v); }

void printHeader() {
  std::printf("%-10s %-5s %-13s %8s %7s %8s %7s %7s %6s %6s %10s %10s %9s %9s  %s\n",
              "scenario", "tol", "program", "steps", "failed", "evals", "fd_ev", "rec_ev", "jacs",
              "LUs", "inproc_ms", "process_ms", "error", "err_mem", "worst (col@t) / note");
}

void printRow(const Row& r) {
  char err[32] = "-", mem[32] = "-";
  if (std::isfinite(r.err)) std::snprintf(err, sizeof err, "%.2e", r.err);
  if (std::isfinite(r.err_mem)) std::snprintf(mem, sizeof mem, "%.2e", r.err_mem);
  std::string where;
  if (std::isfinite(r.err)) {
    char w[64];
    std::snprintf(w, sizeof w, "y%d@%.4g", r.err_col, r.err_t);
    where = w;
  }
  if (std::isfinite(r.peer_own_err)) {
    char w[64];
    std::snprintf(w, sizeof w, " own_err %.2e", r.peer_own_err);
    where += w;
  }
  if (!r.note.empty()) where += " " + r.note;
  if (!r.ok) where = "FAILED " + where;
  char inproc[32] = "-", process[32] = "-";
  if (std::isfinite(r.inproc_ms)) std::snprintf(inproc, sizeof inproc, "%.2f", r.inproc_ms);
  if (std::isfinite(r.process_ms)) std::snprintf(process, sizeof process, "%.2f", r.process_ms);
  std::printf("%-10s %-5s %-13s %8s %7s %8s %7s %7s %6s %6s %10s %10s %9s %9s  %s\n",
              r.scenario.c_str(), fmtTol(r.tol).c_str(), r.program.c_str(), num(r.steps).c_str(),
              num(r.failed).c_str(), num(r.evals).c_str(), num(r.evals_fd).c_str(),
              num(r.rec_evals).c_str(), num(r.jacs).c_str(), num(r.lus).c_str(), inproc, process,
              err, mem, where.c_str());
  std::fflush(stdout);
}

using Key = std::tuple<std::string, std::string, double>;  // scenario, program, tol

// The error that the six decimals of the result files alone can give: half a
// unit of the sixth decimal over the smallest nonzero column maximum.
double printedFloor(const Args& a, const std::string& scenario) {
  const auto reference = ref::RefTrajectory::load(a.shared / "scenarios" / scenario / "ref_states.txt");
  double floor = 0;
  for (std::size_t c = 0; c < kStates; ++c) {
    const double m = reference.columnMax(c);
    if (m > 0) floor = std::max(floor, ref::kPrintedHalfUnit / m);
  }
  return floor;
}

// Errors within 5% of the floor are equal: neither side can show more there.
constexpr double kFloorMargin = 1.05;

// Our runs at a peer's error. Extra runs of an integrator at RelTol
// 10^(-k/8) for whole k (AbsTol = RelTol * 1e-2, maxStep 1, refine 1 as in
// the table), a grid of eight per decade that holds the table's 1e-3, 1e-6
// and 1e-9 (k = 24, 48, 72). Each is one in-process run sequence (the
// statistics of its SolveOutcome, one solve time) whose result files are
// written as the program writes them; its error comes from those files, as
// in the table. A table run on the grid stands for its grid point.
constexpr int kGridPerDecade = 8;
constexpr int kCoarseStep = 2;     // the search walks in quarter decades
constexpr int kLoosestK = 8;       // RelTol 1e-1
constexpr int kTightestK = 104;    // RelTol 1e-13
constexpr double kOnFloorMatch = 1.10;  // on the floor, equal means within 10% of the peer's

double gridTol(int k) { return std::pow(10.0, -static_cast<double>(k) / kGridPerDecade); }

// The grid point of `tol`, when it is one (to 1e-9 of a grid step).
std::optional<int> gridIndexOf(double tol) {
  if (!(tol > 0)) return std::nullopt;
  const double x = -std::log10(tol) * kGridPerDecade;
  const double k = std::round(x);
  if (std::abs(x - k) > 1e-9) return std::nullopt;
  return static_cast<int>(k);
}

long workEvals(const Row& r) { return r.evals + std::max(0L, r.evals_fd); }

// Our run matched to a peer's error, or why there is none.
struct Match {
  bool found = false;
  int k = 0;               // the matched grid run
  int looser = -1;         // its looser neighbour on the grid, whose error is over the limit
  bool atLoosest = false;  // the search stopped at the loosest RelTol it tries
  bool peerOnFloor = false;
  double limit = NAN;      // the largest error that matches
  std::string why;         // no match: why
};

class Matcher {
 public:
  Matcher(const Args& a, const fs::path& work, const std::map<Key, Row>& table)
      : a_(a), work_(work), table_(table) {}

  // Our run of `solver` on `scenario` at grid point k: the table's run when
  // the table has that tolerance, else an extra run (made once).
  const Row& run(const std::string& scenario, const std::string& solver, int k) {
    for (const auto& [key, row] : table_) {
      const auto& [sc, program, tol] = key;
      if (sc == scenario && program == solver && gridIndexOf(tol) == k) return row;
    }
    const auto key = std::make_tuple(scenario, solver, k);
    auto it = extra_.find(key);
    if (it == extra_.end()) it = extra_.emplace(key, measureExtra(scenario, solver, k)).first;
    return it->second;
  }

  bool isExtra(const std::string& scenario, const std::string& solver, int k) const {
    return extra_.count({scenario, solver, k}) != 0;
  }
  std::size_t extraRuns() const { return extra_.size(); }

  // The search for our run at the error of `peer` (a peer row of the table).
  // A grid run matches when it succeeded and its error (from the files) is no
  // larger than the peer's; when the peer's error is on the six-decimal floor
  // (within 5% of it), when it is at most 10% over the peer's, i.e. on the
  // floor too. Errors are not monotone in RelTol, so a match needs its next
  // tighter neighbour on the quarter-decade grid to match as well. From the
  // peer's RelTol the search walks in quarter decades: looser while the runs
  // match, or tighter until two neighbours match; the loosest run so found,
  // whose looser quarter-decade neighbour does not match, is then tried an
  // eighth of a decade looser, which is taken when it matches too. RelTol
  // stays within [1e-13, 1e-1].
  Match search(const std::string& scenario, const std::string& solver, const Row& peer,
               double floor) {
    Match m;
    m.peerOnFloor = peer.err <= kFloorMargin * floor;
    m.limit = m.peerOnFloor ? kOnFloorMatch * peer.err : peer.err;
    const auto matches = [&](int k) {
      const Row& r = run(scenario, solver, k);
      return r.ok && r.err <= m.limit;
    };
    const auto withNeighbour = [&](int k) {
      return matches(k) && (k + kCoarseStep > kTightestK || matches(k + kCoarseStep));
    };
    int k = std::clamp(gridIndexOf(peer.tol).value_or(static_cast<int>(
                           std::lround(-std::log10(peer.tol) * kGridPerDecade))),
                       kLoosestK, kTightestK);
    if (withNeighbour(k)) {
      while (k - kCoarseStep >= kLoosestK && matches(k - kCoarseStep)) k -= kCoarseStep;
    } else {
      do {
        k += kCoarseStep;
      } while (k <= kTightestK && !withNeighbour(k));
      if (k > kTightestK) {
        char b[160];
        std::snprintf(b, sizeof b, "no run down to RelTol %.1e has an error within %.2e",
                      gridTol(kTightestK), m.limit);
        m.why = b;
        return m;
      }
    }
    m.found = true;
    m.k = k;
    if (k - kCoarseStep < kLoosestK) {
      m.atLoosest = true;
      return m;
    }
    m.looser = k - kCoarseStep;
    if (matches(k - 1)) {
      m.k = k - 1;
    } else {
      m.looser = k - 1;
    }
    return m;
  }

 private:
  Row measureExtra(const std::string& scenarioName, const std::string& solver, int k) {
    const fs::path scenario = a_.shared / "scenarios" / scenarioName;
    const double relt = gridTol(k);
    Row row;
    row.scenario = scenarioName;
    row.program = solver;
    row.tol = relt;
    const fs::path dir = work_ / "match";
    try {
      prepareWorkDir(scenario, dir, solver, relt, relt * 1e-2);
      double ms = 0;
      const Recorded rec = runInProcess(dir, scenarioTmax(scenario), row, ms, true);
      row.inproc_ms = ms;
      row.err_mem = errorOf(row, scenario, rec, false).worst;
    } catch (const std::exception& ex) {
      row.ok = false;
      row.note = ex.what();
      return row;
    }
    setFileError(row, scenario, dir);  // a run cut short still wrote its rows
    return row;
  }

  const Args& a_;
  fs::path work_;
  const std::map<Key, Row>& table_;
  std::map<std::tuple<std::string, std::string, int>, Row> extra_;
};

// One comparison of ours against a peer method at one scenario and tolerance.
struct Comparison {
  std::string ours, peer;
  bool strictlyFewer = false;
  std::string scenario;
  double tol = 0;
  Match match;
};

// The comparisons of the targets, in their order, with the search done.
std::vector<Comparison> matchPeers(const std::map<Key, Row>& rows, const Args& a,
                                   Matcher& matcher) {
  std::vector<Comparison> out;
  const std::tuple<const char*, const char*, bool> pairs[] = {
      {"ode15s", "bdf", false},  {"ode113", "adams", false}, {"ode23tb", "trbdf2", true},
      {"ode45", "dopri", false}, {"ode23", "bs23", false}};
  for (const auto& [ours, peer, strict] : pairs) {
    for (const auto& sc : a.scenarios) {
      for (double tol : a.tols) {
        const auto io = rows.find({sc, ours, tol});
        const auto ip = rows.find({sc, std::string("peer:") + peer, tol});
        if (io == rows.end() || ip == rows.end()) continue;
        Comparison c{ours, peer, strict, sc, tol, {}};
        if (ip->second.ok && std::isfinite(ip->second.err)) {
          c.match = matcher.search(sc, ours, ip->second, printedFloor(a, sc));
        } else {
          c.match.why = "the peer's run failed";
        }
        out.push_back(std::move(c));
      }
    }
  }
  return out;
}

// The matched runs as table lines: the tolerance column is the peer's, the
// program column ours marked "*", the note our RelTol and the peer's error.
void printMatchedRuns(const std::vector<Comparison>& cs, Matcher& matcher, double searchSeconds) {
  std::printf(
      "Matched runs: ours at the peer's error (see Targets), RelTol on a grid of 8 per decade,\n"
      "AbsTol = RelTol * 1e-2; extra runs: one in-process solve, result files written in\n"
      "process (no process_ms). tol: the peer's.\n");
  printHeader();
  for (const Comparison& c : cs) {
    if (!c.match.found) continue;
    Row r = matcher.run(c.scenario, c.ours, c.match.k);
    const bool extra = matcher.isExtra(c.scenario, c.ours, c.match.k);
    char b[200];
    std::snprintf(b, sizeof b, "RelTol %.3g%s at peer:%s's error (match <= %.2e)",
                  gridTol(c.match.k), extra ? "" : " (table run)", c.peer.c_str(), c.match.limit);
    r.note = r.note.empty() ? b : r.note + "; " + b;
    r.program = "*" + c.ours;
    r.tol = c.tol;
    printRow(r);
  }
  std::printf("(%zu extra runs in the searches, %.1f s)\n", matcher.extraRuns(), searchSeconds);
}

const char* verdict(bool met) { return met ? "MET   " : "MISSED"; }

// One target line: the figures at the same RelTol/AbsTol as before, then
// those of our matched run, on which the verdict rests; a run at the same
// settings with no larger error and no more work meets the target too.
void printComparison(const std::map<Key, Row>& rows, const Args& a, const Comparison& c,
                     Matcher& matcher) {
  const Row& o = rows.at({c.scenario, c.ours, c.tol});
  const Row& p = rows.at({c.scenario, "peer:" + c.peer, c.tol});
  if (!p.ok) {
    std::printf("  %-7s vs %-7s %-10s %-5s: not compared (the peer failed)\n", c.ours.c_str(),
                c.peer.c_str(), c.scenario.c_str(), fmtTol(c.tol).c_str());
    return;
  }
  const auto fewer = [&](double x, double y) { return c.strictlyFewer ? x < y : x <= y; };
  const double floor = printedFloor(a, c.scenario);
  const bool atFloor = o.err <= kFloorMargin * floor && p.err <= kFloorMargin * floor;
  const bool errOk = o.err <= p.err || atFloor;
  // the explicit pairs are judged on evaluations alone (a step of a pair with
  // a different controller costs the same evaluations)
  const bool evalsOnly = c.ours == "ode45" || c.ours == "ode23";
  const auto fewerSteps = [&](long x, long y) { return evalsOnly || fewer(x, y); };
  const bool sameTol =
      o.ok && errOk && fewerSteps(o.steps, p.steps) && fewer(workEvals(o), p.evals);

  const Match& m = c.match;
  const Row* mr = m.found ? &matcher.run(c.scenario, c.ours, m.k) : nullptr;
  const bool atErr = mr && fewerSteps(mr->steps, p.steps) && fewer(workEvals(*mr), p.evals);

  std::printf("  %s %-7s vs %-7s %-10s %-5s: ", verdict(sameTol || atErr), c.ours.c_str(),
              c.peer.c_str(), c.scenario.c_str(), fmtTol(c.tol).c_str());
  if (!o.ok) {
    std::printf("same settings: ours failed (%s);\n", o.note.c_str());
  } else {
    std::string errNote = errOk ? "" : " (our error larger)";
    if (atFloor) {
      char b[96];
      std::snprintf(b, sizeof b, " (both at the six-decimal floor; our err_mem %.2e)", o.err_mem);
      errNote = b;
    }
    std::printf(
        "same settings: steps %ld vs %ld, evals %ld (%ld without FD) vs %ld, error %.2e vs "
        "%.2e%s;\n",
        o.steps, p.steps, workEvals(o), o.evals, p.evals, o.err, p.err, errNote.c_str());
  }
  if (!mr) {
    std::printf("      at the peer's error: no match (%s)", m.why.c_str());
  } else {
    std::printf(
        "      at the peer's error: RelTol %.3g: steps %ld vs %ld, evals %ld (%ld without FD) vs "
        "%ld, error %.2e vs %.2e",
        gridTol(m.k), mr->steps, p.steps, workEvals(*mr), mr->evals, p.evals, mr->err, p.err);
    if (m.looser >= 0) {
      const Row& l = matcher.run(c.scenario, c.ours, m.looser);
      if (l.ok) {
        std::printf(" (RelTol %.3g: %ld steps, error %.2e)", gridTol(m.looser), l.steps, l.err);
      } else {
        std::printf(" (RelTol %.3g: failed)", gridTol(m.looser));
      }
    }
    std::printf(", %s", m.peerOnFloor ? "both on the floor" : "error no larger");
    if (m.atLoosest) std::printf(", the loosest RelTol tried");
  }
  std::printf("%s\n", atErr     ? " [met at the peer's error]"
                      : sameTol ? " [met at the same settings]"
                                : "");
}

void printTargets(const std::map<Key, Row>& rows, const Args& a,
                  const std::vector<Comparison>& cs, Matcher& matcher) {
  std::printf(
      "\nTargets. Against a peer, at each scenario and tolerance: MET when our run matched to\n"
      "the peer's error (see Matched runs) takes no more steps and evaluations (ode23tb: fewer),\n"
      "or when at the same RelTol/AbsTol our error is no larger and our work no more. Matched:\n"
      "the loosest RelTol of a grid of 8 per decade (AbsTol = RelTol * 1e-2) whose error is no\n"
      "larger than the peer's, its quarter-decade tighter neighbour's too; where the peer's\n"
      "error is on the six-decimal floor (within 5%% of it), within 10%% of the peer's (on the\n"
      "floor too); in brackets its looser neighbour, over that. Errors from the result files.\n"
      "Evaluations: ours = evals + fd_ev, peer = its rhs_evals. Floors:");
  for (const auto& sc : a.scenarios) std::printf(" %s %.2e", sc.c_str(), printedFloor(a, sc));
  std::printf(".\n");
  const std::pair<const char*, const char*> titles[] = {
      {"ode15s", "ode15s no more steps and evaluations than CVODE BDF:"},
      {"ode113", "ode113 no more steps and evaluations than CVODE Adams:"},
      {"ode23tb", "ode23tb fewer steps and evaluations than ARKODE TR-BDF2:"},
      {"ode45", "ode45 no more evaluations than ARKODE Dormand-Prince (steps for comparison):"},
      {"ode23", "ode23 no more evaluations than ARKODE Bogacki-Shampine (steps for comparison):"}};
  for (const auto& [ours, title] : titles) {
    bool any = false;
    for (const Comparison& c : cs) {
      if (c.ours != ours) continue;
      if (!any) std::printf("%s\n", title);
      any = true;
      printComparison(rows, a, c, matcher);
    }
  }

  std::printf("stiff_fast at least 10x faster than ode45 (whole process; in-process in brackets):\n"
              "the target holds at the scenario's own settings, RelTol 1e-6; the other rows\n"
              "show the ratio for comparison (\"-\"), the target says nothing of them:\n");
  for (double tol : a.tols) {
    const auto i45 = rows.find({"stiff_fast", "ode45", tol});
    if (i45 == rows.end() || !i45->second.ok) continue;
    for (const char* m : {"ode15s", "ode23s", "ode23t", "ode23tb"}) {
      const auto it = rows.find({"stiff_fast", m, tol});
      if (it == rows.end() || !it->second.ok) continue;
      const double sp = i45->second.process_ms / it->second.process_ms;
      const double si = i45->second.inproc_ms / it->second.inproc_ms;
      // the scenario's settings: RelTol 1e-6
      const bool own = std::abs(tol - 1e-6) <= 1e-12;
      std::printf("  %s %-7s %-5s: %.1fx (%.1fx): %.1f ms vs ode45 %.1f ms, error %.2e vs %.2e\n",
                  own ? verdict(sp >= 10) : "-     ", m, fmtTol(tol).c_str(), sp, si, it->second.process_ms,
                  i45->second.process_ms, it->second.err, i45->second.err);
    }
  }

  std::printf("ld1212_10d ode45 1e-6 whole process no slower than the peer's dopri at equal "
              "accuracy:\n");
  const auto o = rows.find({"ld1212_10d", "ode45", 1e-6});
  const auto p = rows.find({"ld1212_10d", "peer:dopri", 1e-6});
  if (o != rows.end() && p != rows.end() && o->second.ok && p->second.ok) {
    const bool met = o->second.process_ms <= p->second.process_ms && o->second.err <= p->second.err;
    std::printf("  %s %.2f ms vs %.2f ms, error %.2e vs %.2e, steps %ld vs %ld\n", verdict(met),
                o->second.process_ms, p->second.process_ms, o->second.err, p->second.err,
                o->second.steps, p->second.steps);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", k.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (k == "--binary") a.binary = fs::absolute(next());
    else if (k == "--shared") a.shared = fs::absolute(next());
    else if (k == "--peer") a.peer = fs::absolute(next());
    else if (k == "--reps") a.reps = std::max(1, std::atoi(next().c_str()));
    else if (k == "--inproc-reps") a.inproc_reps = std::max(1, std::atoi(next().c_str()));
    else if (k == "--scenarios") a.scenarios = splitList(next());
    else if (k == "--solvers") a.solvers = splitList(next());
    else if (k == "--peer-methods") a.peer_methods = splitList(next());
    else if (k == "--tols") {
      a.tols.clear();
      for (const auto& t : splitList(next())) a.tols.push_back(std::atof(t.c_str()));
    } else {
      std::fprintf(stderr, "unknown argument %s (see the head of bench/work_precision.cpp)\n",
                   k.c_str());
      return 2;
    }
  }
  if (a.binary.empty() || !fs::exists(a.binary) || a.shared.empty() ||
      !fs::exists(a.shared / "scenarios")) {
    std::fprintf(stderr, "give --binary <path of tavix_05b> and --shared <dir with scenarios/>\n");
    return 2;
  }
  const bool withPeer = !a.peer.empty() && fs::exists(a.peer);
  if (!withPeer) std::printf("(no peer program: --peer not given or not found)\n");

  char pattern[] = "/tmp/tavix_work_precision.XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path work = pattern;

  std::printf(
      "RelTol = tol, AbsTol = tol * 1e-2, maxStep 1, refine 1.\n"
      "error: max over the recorded times (from t = 0.1 on stiff_fast) of |y - ref| / max|ref|\n"
      "  per state column, worst column, from the result files (six decimals: a floor of\n"
      "  5e-7 / max|ref|, ~2e-6 for the smallest columns, and an allowance of 5e-7 h on\n"
      "  each printed time); err_mem: ours from the full-precision rows in memory, no\n"
      "  allowance.\n"
      "evals: model evaluations of the method and driver; fd_ev: for finite-difference\n"
      "  Jacobians; rec_ev: made by the recording at steps that did not end on an evaluation.\n"
      "Times: best of at least %d processes (spawn to exit; more, up to %dx, within %.1f s),\n"
      "  best of at least %d in-process solves (up to %dx within %.1f s); peer in-process:\n"
      "  its own best of %d.\n\n",
      a.reps, kMaxRepFactor, kProcessBudgetMs / 1e3, a.inproc_reps, kMaxRepFactor,
      kInProcessBudgetMs / 1e3, kPeerReps);
  printHeader();
  std::map<Key, Row> rows;
  for (const auto& sc : a.scenarios) {
    for (double tol : a.tols) {
      for (const auto& s : a.solvers) {
        Row r = measureSolver(a, work, sc, s, tol);
        printRow(r);
        rows[{sc, s, tol}] = r;
      }
      if (withPeer) {
        for (const auto& m : a.peer_methods) {
          Row r = measurePeer(a, work, sc, m, tol);
          printRow(r);
          rows[{sc, r.program, tol}] = r;
        }
      }
      std::printf("\n");
    }
  }
  Matcher matcher(a, work, rows);
  const auto s0 = Clock::now();
  const std::vector<Comparison> comparisons = matchPeers(rows, a, matcher);
  const double searchSeconds = std::chrono::duration<double>(Clock::now() - s0).count();
  if (!comparisons.empty()) printMatchedRuns(comparisons, matcher, searchSeconds);
  printTargets(rows, a, comparisons, matcher);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
