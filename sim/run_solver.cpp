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
#include "sim/row_budget.hpp"
#include "sim/rules.hpp"
#include "sim/run_status.hpp"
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

bool backward(const TimeSpan& s) { return s[1] < s[0]; }

// The span as messages name it: its ends, and its direction when it runs
// backward in time (which the model, whose decay terms grow without bound
// backward, cannot follow far).
std::string spanDescription(const TimeSpan& s) {
  if (!backward(s)) return spanText(s);
  return spanText(s) + " (backward in time, from t = " + formatNumber(s[0]) + " h to t = " +
         formatNumber(s[1]) + " h)";
}

// What makes a span run backward, and what to change.
std::string backwardAdvice(const TimeSpan& s) {
  return s[0] == 0 ? "give a tmax above 0"
                   : "list the state-change times of the .stpt file in increasing order, each "
                     "below tmax";
}

// The value as the message shows it: the text as given when it is not a
// number (quoted, cut), else the number.
using NotNumbers = std::vector<std::pair<std::string, std::string>>;

// `rule`: the rule text the value breaks (sim/rules.hpp).
[[noreturn]] void badSetting(const char* name, double v, const std::string& rule,
                             const NotNumbers& texts) {
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {  // the last line of a key counts
    if (it->first == name) {
      throw Failure(std::string("Settings.txt: ") + name + " = " + it->second +
                    " is not a number: " + rule);
    }
  }
  throw Failure(std::string("Settings.txt: ") + name + " = " + formatNumber(v) + ": " + rule);
}

void requirePositive(const char* name, double v, const NotNumbers& texts) {
  const std::string broken = rules::positive(v);
  if (!broken.empty()) badSetting(name, v, broken, texts);
}

// The settings as the library takes them. Checked in the order the settings
// are needed: refine, maxStep, relt, abst.
solvers::IvpOptions buildIvpOptions(const OdeOptionSet& o) {
  const std::string refine = rules::refine(o.refine);
  if (!refine.empty()) {
    // a number too large is shown as the number it was read as
    if (o.refine > kMaxRefine && o.refine == std::floor(o.refine) && !std::isinf(o.refine)) {
      badSetting("refine", o.refine, refine, {});
    }
    badSetting("refine", o.refine, refine, o.not_numbers);
  }
  requirePositive("maxStep", o.maxStep, o.not_numbers);
  requirePositive("relt", o.relt, o.not_numbers);
  requirePositive("abst", o.abst, o.not_numbers);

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
  if (backward(s)) return backwardAdvice(s);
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

// Judges a span before integrating it: the message when even steps of the
// full maxStep would record more rows than the run may hold, else empty. Each step is at most maxStep
// (the last of a span may be stretched a little to land on its end), so half
// the span over maxStep is a safe lower bound on the steps.
std::string spanDoesNotFit(const TimeSpan& s, const solvers::IvpOptions& opt,
                           std::size_t rows_so_far, std::size_t max_rows) {
  if (!std::isfinite(s[0]) || !std::isfinite(s[1])) return {};  // the integrator refuses the span itself
  const double min_steps = std::floor(std::abs(s[1] - s[0]) / (2.0 * opt.max_step));
  const double min_rows = static_cast<double>(rows_so_far) + opt.refine * min_steps;
  if (min_rows <= static_cast<double>(max_rows)) return {};
  return "The run would record more than " + std::to_string(max_rows) + " rows (span " +
         spanDescription(s) + " takes at least " + formatNumber(min_steps) +
         " steps of at most maxStep = " + formatNumber(opt.max_step) + " h): " +
         (backward(s) ? backwardAdvice(s) : settingsToChange(opt.refine)) + ".";
}

// The state handed to an integrator must have the model's 17 values.
void checkStateLength(const model::Model& model, const std::vector<double>& y,
                      std::size_t initial_count, std::size_t span, double start) {
  if (y.size() == static_cast<std::size_t>(model::kStates)) return;
  const std::string n = std::to_string(y.size());
  const std::string need = std::to_string(model::kStates);
  const std::string count = rules::stateCount(initial_count);
  if (!count.empty()) {
    throw Failure("States.txt holds " + std::to_string(initial_count) + " values: " + count);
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

// The row limit reached, or the rows projected past it (projected > 0).
struct RowLimit {
  bool hit = false;
  double t = 0;
  double projected = 0, hours_per_row = 0;
};

std::string rowLimitText(const RowLimit& limit, const std::string& solver, const TimeSpan& span,
                         std::size_t max_rows, long steps, const solvers::IvpOptions& opt) {
  const std::string why =
      limit.projected > 0
          ? "at the pace of its last " + std::to_string(RowBudget::kWindow) + " rows (" +
                formatNumber(limit.hours_per_row) + " h a row) the run would record about " +
                formatNumber(std::round(limit.projected)) + " rows, more than the " +
                std::to_string(max_rows) + " it may hold"
          : "the run has recorded the " + std::to_string(max_rows) + " rows it may hold";
  return solver + " stopped the span " + spanDescription(span) + " at t = " +
         formatNumber(limit.t) + " h: " + why + "; the rows up to there are kept. " +
         "To finish the span: " + rowLimitAdvice(span, limit.t, steps, opt) + ".";
}

// A stop asked for through the hooks (a signal): the point at t was
// recorded, and the span ends there as a span cut short does.
struct Interruption {
  std::string cause;  // as the hook gave it ("SIGTERM"); empty: none
  double t = 0;
};

std::string interruptedText(const Interruption& stop, const std::string& solver,
                            const TimeSpan& span) {
  return solver + kInterruptedMark + stop.cause + " at t = " +
         formatNumber(stop.t) + " h in the span " + spanDescription(span) +
         "; the result files hold the rows recorded up to there.";
}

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
  Interruption stop;
  RowBudget budget(0, 0, 0, options.ode.max_rows);  // set for each span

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
      if (method == nullptr) throw Failure(rules::solver(ODESolver));
      if (!opt_built) {
        opt = buildIvpOptions(options.ode);
        const std::size_t max_rows = options.ode.max_rows;
        opt.output = [&limit, &stop, &budget, &recorder, &hooks, max_rows](
                         solvers::OutputEvent e, double t, const solvers::Vec& y) -> int {
          const std::span<const double> ys(y.data(), static_cast<std::size_t>(y.size()));
          // a stop asked for ends the span after the point in hand is recorded
          const auto stopRequested = [&stop, &hooks, t] {
            if (!hooks.stop) return 0;
            std::string cause = hooks.stop();
            if (cause.empty()) return 0;
            stop.cause = std::move(cause);
            stop.t = t;
            return 1;
          };
          switch (e) {
            case solvers::OutputEvent::Init: {
              const int r = recorder.write(t, ys, kInitFlag);
              return r != 0 ? r : stopRequested();
            }
            case solvers::OutputEvent::Step: {
              if (recorder.nextRow() >= max_rows) {
                limit.hit = true;
                limit.t = t;
                return 1;  // stops the integration; reported below
              }
              const int r = recorder.write(t, ys, kStepFlag);
              if (r != 0) return r;
              if (budget.exhausted(t, recorder.nextRow())) {
                limit.hit = true;
                limit.t = t;
                limit.projected = budget.projectedRows();
                limit.hours_per_row = budget.hoursPerRow();
                return 1;  // the point at t is recorded; reported below
              }
              return stopRequested();
            }
            case solvers::OutputEvent::Done:
              return recorder.write(t, ys, kDoneFlag);
          }
          return 0;
        };
        opt_built = true;
      }
      checkStateLength(model, StateValues, initial_count, i, span[0]);
      const std::size_t rows_before = recorder.nextRow();
      if (std::string why = spanDoesNotFit(span, opt, rows_before, options.ode.max_rows);
          !why.empty()) {
        // nothing recorded yet: the run fails; otherwise the spans before keep their rows
        if (rows_before == 0) throw Failure(why);
        outcome.early_end = outcome.early_end.empty() ? why : outcome.early_end + "\n" + why;
        outcome.ubound = rows_before;
        return;
      }
      budget = RowBudget(span[0], span[1], rows_before, options.ode.max_rows);

      // the steps end on each light switch and parameter-window edge inside
      // the span, with the rates there taken from the left
      opt.stop_times = model.discontinuities(std::min(span[0], span[1]), std::max(span[0], span[1]));
      const Eigen::Map<const solvers::Vec> y0(StateValues.data(),
                                              static_cast<Eigen::Index>(StateValues.size()));
      const solvers::IvpResult res = method(rhs, span[0], span[1], y0, opt);
      report.stats = res.stats;
      outcome.stats += res.stats;  // kept also when the span's end fails the run
      outcome.recording_evals += recorder.evaluations() - evals_before;

      // the run ends at a stop, keeping the rows so far; the later spans are not run
      const auto endRun = [&](const std::string& text) {
        outcome.early_end = outcome.early_end.empty() ? text : outcome.early_end + "\n" + text;
        outcome.ubound = recorder.nextRow();
        report.rows = res.size();
        report.recording_evals = recorder.evaluations() - evals_before;
        outcome.spans.push_back(report);
      };
      if (limit.hit) {
        endRun(rowLimitText(limit, ODESolver, span, options.ode.max_rows, res.stats.steps, opt));
        return;
      }
      if (!stop.cause.empty()) {
        endRun(interruptedText(stop, ODESolver, span));
        return;
      }
      if (res.size() == 0) {
        // nothing returned (a span with a non-finite end): no state to go on from
        throw Failure(ODESolver + " cannot integrate the span " + spanText(span) + ": " +
                      res.message);
      }
      if (res.status == solvers::IvpStatus::Failed && outcome.early_end.empty()) {
        outcome.early_end = ODESolver + " ended the span " + spanDescription(span) + kEarlyEndMark +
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
    if (limit_cycle && !outcome.bvp.stopped.empty()) {
      // the search was stopped: its seed stands as the result, and the
      // spans after this one are not run
      const std::string text = ODESolver + kInterruptedMark + outcome.bvp.stopped +
                               " during the limit-cycle search of the span " +
                               spanDescription(span) + "; the result files hold its seed.";
      outcome.early_end = outcome.early_end.empty() ? text : outcome.early_end + "\n" + text;
      break;
    }
  }
  outcome.ubound = val;
}

}  // namespace tavix::sim
