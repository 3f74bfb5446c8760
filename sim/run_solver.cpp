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

// The recording of an integration, as the integrator's output callback:
// every point goes to the Recorder; a step past the row limit, a row budget
// that says the span cannot fit, or a stop asked for through the hooks ends
// the span (the point in hand recorded first, but past the limit).
class SpanRecording {
 public:
  SpanRecording(Recorder& recorder, const RunHooks& hooks, std::size_t max_rows)
      : recorder_(recorder), hooks_(hooks), max_rows_(max_rows), budget_(0, 0, 0, max_rows) {}

  // A new span from rows_before rows on.
  void startSpan(const TimeSpan& span, std::size_t rows_before) {
    budget_ = RowBudget(span[0], span[1], rows_before, max_rows_);
  }

  int operator()(solvers::OutputEvent e, double t, const solvers::Vec& y) {
    const std::span<const double> ys(y.data(), static_cast<std::size_t>(y.size()));
    switch (e) {
      case solvers::OutputEvent::Init:
        recorder_.record(e, t, ys);
        return stopRequested(t);
      case solvers::OutputEvent::Step:
        if (recorder_.nextRow() >= max_rows_) {
          limit.hit = true;
          limit.t = t;
          return 1;  // stops the integration; reported by the span
        }
        recorder_.record(e, t, ys);
        if (budget_.exhausted(t, recorder_.nextRow())) {
          limit.hit = true;
          limit.t = t;
          limit.projected = budget_.projectedRows();
          limit.hours_per_row = budget_.hoursPerRow();
          return 1;  // the point at t is recorded; reported by the span
        }
        return stopRequested(t);
      case solvers::OutputEvent::Done:
        recorder_.record(e, t, ys);
        return 0;
    }
    return 0;
  }

  RowLimit limit;
  Interruption stop;

 private:
  int stopRequested(double t) {
    if (!hooks_.stop) return 0;
    std::string cause = hooks_.stop();
    if (cause.empty()) return 0;
    stop.cause = std::move(cause);
    stop.t = t;
    return 1;
  }

  Recorder& recorder_;
  const RunHooks& hooks_;
  std::size_t max_rows_;
  RowBudget budget_;
};

// What runs the spans: the model, the tables, the choices of the run, the
// state carried from span to span and what the run reports.
struct SpanRun {
  model::Model& model;
  Recorder& recorder;
  RunTables& tables;
  const std::string& solver;
  const OptionSet& options;
  const RunHooks& hooks;
  SolveOutcome& outcome;
  std::vector<double> state;
  std::size_t initial_count;
  IvpMethod method = nullptr;
  solvers::Rhs rhs;
  SpanRecording recording;
  solvers::IvpOptions opt;  // built at the first span that integrates
  bool opt_built = false;
};

// How a span ended: rows is the times it returned; `ends` when the run ends
// with it (the later spans are not run; the outcome's rows are set).
struct SpanEnd {
  std::size_t rows = 0;
  bool ends = false;
};

void appendEarlyEnd(SolveOutcome& outcome, const std::string& text) {
  outcome.early_end = outcome.early_end.empty() ? text : outcome.early_end + "\n" + text;
}

// The limit-cycle search over span i; the state goes on from its last row.
SpanEnd searchSpan(SpanRun& run, std::size_t i, const TimeSpan& span, SpanReport& report) {
  limitCycleSearch(run.model, run.tables, run.options.bvpset, run.hooks, run.outcome.bvp);
  if (run.tables.results.rows() == 0) {
    throw Failure("The limit-cycle search of span " + std::to_string(i) + " " + spanText(span) +
                  " gave no result row: there is no state to go on from.");
  }
  const std::size_t last = run.tables.results.rows() - 1;
  run.state.assign(run.tables.results.cols(), 0.0);
  for (std::size_t c = 0; c < run.tables.results.cols(); ++c) {
    run.state[c] = run.tables.results.at(last, c);
  }
  const solvers::BvpStats& b = run.outcome.bvp.stats;
  report.stats.rhs_evals = b.rhs_evals;
  report.stats.rhs_evals_fd = b.rhs_evals_fd;
  report.stats.jac_evals = b.jac_evals;
  report.stats.lu_decomps = b.lu_decomps;
  report.stats.lu_solves = b.lu_solves;
  return {run.tables.time.rows(), false};
}

// The chosen integrator over span i, recording every accepted step; the
// state goes on from its last one.
SpanEnd integrateSpan(SpanRun& run, std::size_t i, const TimeSpan& span, SpanReport& report,
                      long evals_before) {
  SolveOutcome& outcome = run.outcome;
  if (run.method == nullptr) throw Failure(rules::solver(run.solver));
  if (!run.opt_built) {
    run.opt = buildIvpOptions(run.options.ode);
    run.opt.output = [&recording = run.recording](solvers::OutputEvent e, double t,
                                                  const solvers::Vec& y) {
      return recording(e, t, y);
    };
    run.opt_built = true;
  }
  checkStateLength(run.model, run.state, run.initial_count, i, span[0]);
  const std::size_t rows_before = run.recorder.nextRow();
  if (std::string why = spanDoesNotFit(span, run.opt, rows_before, run.options.ode.max_rows);
      !why.empty()) {
    // nothing recorded yet: the run fails; otherwise the spans before keep their rows
    if (rows_before == 0) throw Failure(why);
    appendEarlyEnd(outcome, why);
    outcome.ubound = rows_before;
    return {0, true};
  }
  run.recording.startSpan(span, rows_before);

  // the steps end on each light switch and parameter-window edge inside
  // the span, with the rates there taken from the left
  run.opt.stop_times =
      run.model.discontinuities(std::min(span[0], span[1]), std::max(span[0], span[1]));
  const Eigen::Map<const solvers::Vec> y0(run.state.data(),
                                          static_cast<Eigen::Index>(run.state.size()));
  const solvers::IvpResult res = run.method(run.rhs, span[0], span[1], y0, run.opt);
  report.stats = res.stats;
  outcome.stats += res.stats;  // kept also when the span's end fails the run
  outcome.recording_evals += run.recorder.evaluations() - evals_before;

  // the run ends at a stop, keeping the rows so far; the later spans are not run
  const auto endRun = [&](const std::string& text) {
    appendEarlyEnd(outcome, text);
    outcome.ubound = run.recorder.nextRow();
    report.rows = res.size();
    report.recording_evals = run.recorder.evaluations() - evals_before;
    outcome.spans.push_back(report);
    return SpanEnd{res.size(), true};
  };
  const RowLimit& limit = run.recording.limit;
  if (limit.hit) {
    return endRun(rowLimitText(limit, run.solver, span, run.options.ode.max_rows,
                               res.stats.steps, run.opt));
  }
  if (!run.recording.stop.cause.empty()) {
    return endRun(interruptedText(run.recording.stop, run.solver, span));
  }
  if (res.size() == 0) {
    // nothing returned (a span with a non-finite end): no state to go on from
    throw Failure(run.solver + " cannot integrate the span " + spanText(span) + ": " +
                  res.message);
  }
  if (res.status == solvers::IvpStatus::Failed && outcome.early_end.empty()) {
    outcome.early_end = run.solver + " ended the span " + spanDescription(span) +
                        kEarlyEndMark + formatNumber(res.t.back()) + " h: " + res.message;
  }
  if (res.status == solvers::IvpStatus::Stopped) {
    throw Failure(run.solver + " stopped in the span " + spanText(span) + " at t = " +
                  formatNumber(res.t.back()) + " h.");
  }
  const auto last = res.lastState();
  run.state.assign(last.data(), last.data() + last.size());
  return {res.size(), false};
}

}  // namespace

void runSolver(model::Model& model, Recorder& recorder, RunTables& tables,
               const std::string& ODESolver, const OptionSet& options,
               const std::vector<TimeSpan>& timespans, std::vector<double> StateValues,
               const RunHooks& hooks, SolveOutcome& outcome) {
  outcome = SolveOutcome{};
  const bool limit_cycle = ODESolver == kLimitCycleName;
  SpanRun run{model, recorder, tables, ODESolver, options, hooks, outcome,
              std::move(StateValues), 0, findIvpMethod(ODESolver), {},
              SpanRecording(recorder, hooks, options.ode.max_rows), {}, false};
  run.initial_count = run.state.size();
  // the powers of states are remembered only where evaluations repeat states
  model.rememberStatePowers(formsDifferenceJacobians(ODESolver));
  // the model's right-hand side through the library's vectors: views, no copies
  run.rhs = [&model](double t, const solvers::Vec& y, solvers::Vec& dydt) {
    model.equations(t, std::span<const double>(y.data(), static_cast<std::size_t>(y.size())),
                    std::span<double>(dydt.data(), static_cast<std::size_t>(dydt.size())));
  };

  std::size_t val = 0;
  for (std::size_t i = 1; i <= timespans.size(); ++i) {
    const TimeSpan& span = timespans[i - 1];
    run.state = model.state_t(run.state, span[0]);
    SpanReport report;
    report.span = span;
    const long evals_before = recorder.evaluations();
    const SpanEnd end = limit_cycle ? searchSpan(run, i, span, report)
                                    : integrateSpan(run, i, span, report, evals_before);
    if (end.ends) return;

    // the span's start is the previous span's last recorded row (an integrator
    // returns at least its start, so val > 0 here; only a search that left no
    // time could make it 0)
    if (i > 1 && val > 0) val -= 1;
    val += end.rows;

    report.rows = end.rows;
    report.recording_evals = recorder.evaluations() - evals_before;
    if (limit_cycle) {
      outcome.stats += report.stats;
      outcome.recording_evals += report.recording_evals;
    }
    outcome.spans.push_back(report);
    if (limit_cycle && !outcome.bvp.stopped.empty()) {
      // the search was stopped: its seed stands as the result, and the
      // spans after this one are not run
      appendEarlyEnd(outcome, ODESolver + kInterruptedMark + outcome.bvp.stopped +
                                  " during the limit-cycle search of the span " +
                                  spanDescription(span) + "; the result files hold its seed.");
      break;
    }
  }
  outcome.ubound = val;
}

}  // namespace tavix::sim
