// Initial-value problem solvers: options, statistics, outcome, and one entry
// point per published method. Generic: the right-hand side is any callable
// (t, y) -> dydt; nothing here knows what is being integrated.
//
// Calling contract (every method):
//  1. f is evaluated once at (t0, y0); then output(Init, t0, y0) is called.
//  2. After each accepted step, output(Step, t, y) is called once per output
//     point: with refine k > 1, k - 1 points evenly inside the step from the
//     method's interpolant, then the step's end. Each call carries one time.
//  3. At the end, output(Done, t_last, y_last): once after every Init, also
//     when an output call asked to stop.
//  4. The returned times are t0 followed by one time per Step call; the last
//     is t1 exactly unless the span ended early (status != Success). Steps
//     end exactly on each of the options' stop times inside the span.
//     Wherever a step ends on t1 or on a stop time, f is evaluated there
//     from the left: at the double next to it on the side of t0 (f may
//     depend on t through values that switch there).
//  5. Spans with t1 < t0 integrate backward; t0 == t1 returns t0 alone.
//  6. The library never throws for numerical trouble and never prints: an
//     early end (step size below the smallest step at t, non-finite rates,
//     Newton failure at the smallest step, singular iteration matrix) comes
//     back as status Failed with a message that states t and h. Invalid
//     options come back as Failed before the first evaluation.
//     Exceptions thrown by f or output pass through unchanged.
//  7. Statistics are filled on every path.
#pragma once

#include <Eigen/Core>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace solvers {

using Vec = Eigen::VectorXd;
using Mat = Eigen::MatrixXd;

// dydt = f(t, y). `dydt` arrives sized like y.
using Rhs = std::function<void(double t, const Vec& y, Vec& dydt)>;

enum class OutputEvent { Init, Step, Done };
// Return 0 to go on, anything else to stop the integration after this call.
using OutputFn = std::function<int(OutputEvent event, double t, const Vec& y)>;

// How f depends on t itself, for the methods that use df/dt.
enum class TimeDependence {
  // df/dt by a difference quotient at each step's start
  General,
  // f depends on t only through values that are constant between switch
  // times (schedules in force at t): df/dt = 0 wherever it exists. A
  // difference quotient gives exactly that, or, with a switch within its
  // increment, a spike that belongs to no step; it is not formed.
  PiecewiseConstant,
};

// Structural nonzeros of df/dy: pattern[i][j] true when f_i may depend on y_j.
// Used to group columns of finite-difference Jacobians.
using SparsityPattern = std::vector<std::vector<bool>>;

struct IvpOptions {
  double rel_tol = 1e-3;
  std::vector<double> abs_tol{1e-6};  // one value for all components, or one per component
  // Largest step; 0 means the default, a tenth of the span; negative or NaN
  // is rejected. A MaxStep below the smallest step at t (16 ulp of t) gives
  // way to that smallest step.
  double max_step = 0.0;
  // Output points per accepted step (>= 1).
  int refine = 1;
  // First step to try; <= 0 means automatic.
  double initial_step = 0.0;
  // Optional sparsity of the Jacobian (implicit methods only).
  SparsityPattern jac_pattern;
  // df/dy at (t, y), where f(t, y) = fy, in closed form (e.g. by automatic
  // differentiation), into J (n x n, arrives as zeros); implicit methods
  // only. Empty: finite differences (grouped by jac_pattern).
  std::function<void(double t, const Vec& y, const Vec& fy, Mat& J)> jacobian;
  TimeDependence time_dependence = TimeDependence::General;
  // Times where f may jump (a rate switched on or off). Every step that
  // would cross one ends on it instead; the rates at its end are taken from
  // the left (the limit as t approaches it from the side the step comes
  // from), the step end is an output point like any other, and the next
  // step starts from f there, the multistep methods afresh as at the start
  // of a span. Any order, repeats allowed; times outside the open span, or
  // within the smallest step of either end, are ignored. Must be finite.
  std::vector<double> stop_times;
  OutputFn output;
  // Keep every returned time and state in the result. A caller that records
  // through `output` and needs only the count and the last point sets this
  // false: the result then holds the last point alone (memory stays flat).
  bool keep_trajectory = true;
  // Components the local error test covers: the first error_components
  // (0: all). The others are carried along by the same steps and kept in
  // the corrector's convergence test; e.g. forward sensitivities appended
  // to the states, with the steps chosen by the states alone.
  int error_components = 0;

  // Empty when the options are usable for a system of n components, else a
  // message naming the option and the rule ("MaxStep = nan: must be a number > 0.").
  std::string validate(int n) const;
};

struct IvpStats {
  long steps = 0;            // accepted steps
  long failed_steps = 0;     // rejected attempts (error test or solver failure)
  long solver_failures = 0;  // Newton / nonlinear-solve failures among them
  long rhs_evals = 0;        // f evaluations by the method and the driver
  long rhs_evals_fd = 0;     // f evaluations spent on finite-difference Jacobians
  long jac_evals = 0;        // Jacobians formed
  long lu_decomps = 0;       // LU factorisations of iteration matrices
  long lu_solves = 0;        // solves with those factorisations

  IvpStats& operator+=(const IvpStats& o);
};

enum class IvpStatus { Success, Failed, Stopped };

struct IvpResult {
  std::vector<double> t;  // t0, then one time per output point
  std::vector<double> y;  // states, row-major: y[i * n + j] is component j at t[i]
  int n = 0;              // components per state
  IvpStatus status = IvpStatus::Success;
  std::string message;    // why the span ended early (status Failed)
  IvpStats stats;

  std::size_t points = 0;  // returned times, also when only the last is kept
  std::size_t size() const { return points; }
  Eigen::Map<const Vec> state(std::size_t i) const { return {y.data() + i * n, n}; }
  Eigen::Map<const Vec> lastState() const { return state(t.size() - 1); }
  double lastTime() const { return t.back(); }
};

// One entry per published method.
IvpResult dormandPrince45(const Rhs& f, double t0, double t1, const Vec& y0, const IvpOptions& opt);
IvpResult bogackiShampine23(const Rhs& f, double t0, double t1, const Vec& y0, const IvpOptions& opt);
IvpResult adamsBashforthMoulton(const Rhs& f, double t0, double t1, const Vec& y0, const IvpOptions& opt);
IvpResult rosenbrock23(const Rhs& f, double t0, double t1, const Vec& y0, const IvpOptions& opt);
IvpResult trapezoidal(const Rhs& f, double t0, double t1, const Vec& y0, const IvpOptions& opt);
IvpResult trBdf2(const Rhs& f, double t0, double t1, const Vec& y0, const IvpOptions& opt);
IvpResult ndf(const Rhs& f, double t0, double t1, const Vec& y0, const IvpOptions& opt);

// The signature all of them share.
using IvpEntry = IvpResult (*)(const Rhs&, double, double, const Vec&, const IvpOptions&);

}  // namespace solvers
