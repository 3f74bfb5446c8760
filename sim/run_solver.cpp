// runSolver: the span loop. Each span starts from the last state of the span
// before, with the state perturbations due at its start applied; the chosen
// integrator (or the limit-cycle search) runs over it, and the rows it records
// follow the rows of the spans before.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "common/format.hpp"
#include "model/model.hpp"
#include "sim/limit_cycle.hpp"
#include "sim/simulation.hpp"
#include "sim/solver_table.hpp"

namespace tavix::sim {

namespace {

const std::string kInitFlag = "init";
const std::string kStepFlag;  // the empty text: an accepted step
const std::string kDoneFlag = "done";

std::string spanText(const TimeSpan& s) {
  std::string text = "[";
  text += formatNumber(s[0]);
  text += ", ";
  text += formatNumber(s[1]);
  text += "]";
  return text;
}

[[noreturn]] void badSetting(const char* name, double v, const char* rule) {
  throw Failure(std::string("Settings.txt: ") + name + " = " + formatNumber(v) + ": must be " +
                rule + ".");
}

void requirePositive(const char* name, double v) {
  if (std::isinf(v)) badSetting(name, v, "a finite number > 0");
  if (!(v > 0)) badSetting(name, v, "a number > 0");
}

// The settings as the library takes them. Checked in the order the settings
// are needed: refine, maxStep, relt, abst.
solvers::IvpOptions buildIvpOptions(const OdeOptionSet& o) {
  if (!(o.refine >= 1) || std::isinf(o.refine) || o.refine != std::floor(o.refine)) {
    badSetting("refine", o.refine, "a whole number >= 1");
  }
  if (o.refine > kMaxRefine) {
    throw Failure("Settings.txt: refine = " + formatNumber(o.refine) + ": must be at most " +
                  std::to_string(kMaxRefine) + " output points per step; lower refine.");
  }
  requirePositive("maxStep", o.maxStep);
  requirePositive("relt", o.relt);
  requirePositive("abst", o.abst);

  solvers::IvpOptions opt;
  opt.rel_tol = o.relt;
  opt.abs_tol = {o.abst};
  opt.max_step = o.maxStep;
  opt.refine = static_cast<int>(o.refine);
  opt.jac_pattern = model::Model::jacobianPattern();
  // the model sees t only through the light, temperature and parameters in
  // force at t, all constant between their switch times
  opt.time_dependence = solvers::TimeDependence::PiecewiseConstant;
  // the rows are recorded through the Recorder; the span loop needs only the
  // count and the last state, so the library keeps no second copy
  opt.keep_trajectory = false;
  return opt;
}

std::string settingsToChange(int refine) {
  return refine > 1 ? "raise maxStep, lower refine or lower tmax" : "raise maxStep or lower tmax";
}

// What to change when the row limit stopped a span at t after `steps` steps.
// Steps far below maxStep mean the tolerances or stiffness hold the step
// down (or a backward span that the dissipative model cannot follow), and a
// larger maxStep would not help.
std::string rowLimitAdvice(const TimeSpan& s, double t, long steps, const solvers::IvpOptions& opt) {
  const double mean_step = steps > 0 ? std::abs(t - s[0]) / static_cast<double>(steps) : 0.0;
  if (steps > 0 && mean_step < 0.5 * opt.max_step) {
    // every step records refine rows: with refine above 1 that is the first thing to lower
    const std::string refine =
        opt.refine > 1 ? "lower refine (" + std::to_string(opt.refine) + " rows per step), " : "";
    return "the steps average " + formatNumber(mean_step) + " h, far below maxStep = " +
           formatNumber(opt.max_step) + " h; " + refine +
           "loosen relt/abst, use a solver for stiff problems " +
           "(ode15s, ode23s, ode23t, ode23tb) or shorten the span";
  }
  return settingsToChange(opt.refine);
}

// Refuses a span before integrating it when even steps of the full maxStep
// would record more rows than the run may hold. Each step is at most maxStep
// (the last of a span may be stretched a little to land on its end), so half
// the span over maxStep is a safe lower bound on the steps.
void checkSpanFits(const TimeSpan& s, const solvers::IvpOptions& opt, std::size_t rows_so_far,
                   std::size_t max_rows) {
  if (!std::isfinite(s[0]) || !std::isfinite(s[1])) return;  // the integrator refuses the span itself
  const double min_steps = std::floor(std::abs(s[1] - s[0]) / (2.0 * opt.max_step));
  const double min_rows = static_cast<double>(rows_so_far) + opt.refine * min_steps;
  if (min_rows > static_cast<double>(max_rows)) {
    throw Failure("The run would record more than " + std::to_string(max_rows) +
                  " rows (span " + spanText(s) + " takes at least " + formatNumber(min_steps) +
                  " steps of at most maxStep = " + formatNumber(opt.max_step) + " h): " +
                  settingsToChange(opt.refine) + ".");
  }
}

// The state handed to an integrator must have the model's 17 values.
void checkStateLength(const model::Model& model, const std::vector<double>& y,
                      std::size_t initial_count, std::size_t span, double start) {
  if (y.size() == static_cast<std::size_t>(model::kStates)) return;
  const std::string n = std::to_string(y.size());
  const std::string need = std::to_string(model::kStates);
  if (initial_count != static_cast<std::size_t>(model::kStates)) {
    throw Failure("States.txt holds " + std::to_string(initial_count) + " values: the model has " +
                  need + " states.");
  }
  // only a record "a" beyond the end lengthens the state
  int state = 0;
  for (const StateChange& p : model.stateChanges()) {
    if (p.time == start && p.type == 'a' && p.state > model::kStates) state = std::max(state, p.state);
  }
  throw Failure("The state perturbation of state " + std::to_string(state) + " at t = " +
                formatNumber(start) + " (start of span " + std::to_string(span) +
                ") makes the state " + n + " values long: the model has " + need + " states.");
}

struct RowLimit {
  bool hit = false;
  double t = 0;
};

}  // namespace

void runSolver(model::Model& model, Recorder& recorder, RunTables& tables,
               const std::string& ODESolver, const OptionSet& options,
               const std::vector<TimeSpan>& timespans, std::vector<double> StateValues,
               const RunHooks& hooks, SolveOutcome& outcome) {
  outcome = SolveOutcome{};
  std::size_t val = 0;
  const std::size_t initial_count = StateValues.size();
  const bool limit_cycle = ODESolver == kLimitCycleName;
  const IvpMethod method = findIvpMethod(ODESolver);
  // the powers of states are remembered only where evaluations repeat states
  model.rememberStatePowers(formsDifferenceJacobians(ODESolver));

  solvers::IvpOptions opt;  // built at the first span that integrates
  bool opt_built = false;
  RowLimit limit;

  // the model's right-hand side through the library's vectors: views, no copies
  const solvers::Rhs rhs = [&model](double t, const solvers::Vec& y, solvers::Vec& dydt) {
    model.equations(t, std::span<const double>(y.data(), static_cast<std::size_t>(y.size())),
                    std::span<double>(dydt.data(), static_cast<std::size_t>(dydt.size())));
  };

  for (std::size_t i = 1; i <= timespans.size(); ++i) {
    const TimeSpan& span = timespans[i - 1];
    StateValues = model.state_t(StateValues, span[0]);

    SpanReport report;
    report.span = span;
    std::size_t rows = 0;
    const long evals_before = recorder.evaluations();

    if (limit_cycle) {
      limitCycleSearch(model, tables, options.bvpset, hooks, outcome.bvp);
      rows = tables.time.rows();
      if (tables.results.rows() == 0) {
        throw Failure("The limit-cycle search of span " + std::to_string(i) + " " + spanText(span) +
                      " gave no result row: there is no state to go on from.");
      }
      const std::size_t last = tables.results.rows() - 1;
      StateValues.assign(tables.results.cols(), 0.0);
      for (std::size_t c = 0; c < tables.results.cols(); ++c) {
        StateValues[c] = tables.results.at(last, c);
      }
      const solvers::BvpStats& b = outcome.bvp.stats;
      report.stats.rhs_evals = b.rhs_evals;
      report.stats.rhs_evals_fd = b.rhs_evals_fd;
      report.stats.jac_evals = b.jac_evals;
      report.stats.lu_decomps = b.lu_decomps;
      report.stats.lu_solves = b.lu_solves;
    } else {
      if (method == nullptr) throw Failure(unknownSolverMessage(ODESolver));
      if (!opt_built) {
        opt = buildIvpOptions(options.ode);
        const std::size_t max_rows = options.ode.max_rows;
        opt.output = [&limit, &recorder, max_rows](solvers::OutputEvent e, double t,
                                                   const solvers::Vec& y) -> int {
          const std::span<const double> ys(y.data(), static_cast<std::size_t>(y.size()));
          switch (e) {
            case solvers::OutputEvent::Init:
              return recorder.write(t, ys, kInitFlag);
            case solvers::OutputEvent::Step:
              if (recorder.nextRow() >= max_rows) {
                limit.hit = true;
                limit.t = t;
                return 1;  // stops the integration; reported below
              }
              return recorder.write(t, ys, kStepFlag);
            case solvers::OutputEvent::Done:
              return recorder.write(t, ys, kDoneFlag);
          }
          return 0;
        };
        opt_built = true;
      }
      checkStateLength(model, StateValues, initial_count, i, span[0]);
      checkSpanFits(span, opt, recorder.nextRow(), options.ode.max_rows);

      // the steps end on each light switch and parameter-window edge inside
      // the span, with the rates there taken from the left
      opt.stop_times = model.discontinuities(std::min(span[0], span[1]), std::max(span[0], span[1]));
      const Eigen::Map<const solvers::Vec> y0(StateValues.data(),
                                              static_cast<Eigen::Index>(StateValues.size()));
      const solvers::IvpResult res = method(rhs, span[0], span[1], y0, opt);
      report.stats = res.stats;
      outcome.stats += res.stats;  // kept also when the span's end fails the run
      outcome.recording_evals += recorder.evaluations() - evals_before;

      if (limit.hit) {
        throw Failure("The run would record more than " + std::to_string(options.ode.max_rows) +
                      " rows (at t = " + formatNumber(limit.t) + " of span " + spanText(span) +
                      "): " + rowLimitAdvice(span, limit.t, res.stats.steps, opt) + ".");
      }
      if (res.size() == 0) {
        // nothing returned (a span with a non-finite end): no state to go on from
        throw Failure(ODESolver + " cannot integrate the span " + spanText(span) + ": " +
                      res.message);
      }
      if (res.status == solvers::IvpStatus::Failed && outcome.early_end.empty()) {
        outcome.early_end = ODESolver + " ended the span " + spanText(span) + " early at t = " +
                            formatNumber(res.t.back()) + " h: " + res.message;
      }
      if (res.status == solvers::IvpStatus::Stopped) {
        throw Failure(ODESolver + " stopped in the span " + spanText(span) + " at t = " +
                      formatNumber(res.t.back()) + " h.");
      }
      rows = res.size();
      const auto last = res.lastState();
      StateValues.assign(last.data(), last.data() + last.size());
    }

    // the span's start is the previous span's last recorded row (an integrator
    // returns at least its start, so val > 0 here; only a search that left no
    // time could make it 0)
    if (i > 1 && val > 0) val -= 1;
    val += rows;

    report.rows = rows;
    report.recording_evals = recorder.evaluations() - evals_before;
    if (limit_cycle) {
      outcome.stats += report.stats;
      outcome.recording_evals += report.recording_evals;
    }
    outcome.spans.push_back(report);
  }
  outcome.ubound = val;
}

}  // namespace tavix::sim
