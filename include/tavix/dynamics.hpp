// The model's dynamics as answers: steady states and their stability,
// continuation of steady states and cycles in one parameter (folds, Hopf
// points, period doubling, torus points), and the sensitivities of the
// free-running cycle's period, phases and amplitudes to every parameter with
// its infinitesimal phase response curve. All derivatives of the rates are
// exact (automatic differentiation of the model's equations).
#pragma once

#include <complex>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tavix/tavix.hpp"

namespace tavix {

// ---- sensitivities of the free-running cycle -------------------------------
//
// The cycle is solved as freeRunningCycle does (same seed, options and
// refusals); then the discrete orbit equations on its final mesh are
// linearised exactly and factored once, and the implicit-function theorem
// gives the derivative of the orbit and the period with respect to each of
// the 70 parameters in force at the seed's first time (70 solves with the
// one factorisation). From them, per parameter P(k) (row k-1) and state s
// (column s-1, state order):
//  - period[k-1] = d ln T / d ln P(k);
//  - phase(k-1, s-1) = d (peak time of state s - peak time of the reference
//    state) / d ln P(k), hours (the peak on the collocation's cubic);
//  - log_amplitude(k-1, s-1) = d ln (peak - trough of state s) / d ln P(k).
// The adjoint Z (the gradient of the asymptotic phase, Z . f = 1) at every
// mesh point gives the infinitesimal phase response: light_prc is Z . df/dL,
// the phase advance (h) per unit of light channel 1 per hour of it given at
// that time of the cycle (in constant light 1, where the dark term is cut at
// 0, the response to dimmer light: a pulse of light 1 - e for d hours moves
// the phase by -e d light_prc).
// Entrained: when the light or a parameter switches within [seed_time[0],
// seed_time[0] + T] (T: options.period, else the seed's span, one period of
// the schedule), the cycle is the one entrained to the schedule, solved as
// the limit-cycle search solves it (periodic ends, the switches as
// interfaces, the period fixed); period and dperiod are then 0, phase is each
// peak's own shift (the schedule fixes the phase: no reference state), and
// the adjoint and light_prc are left empty.
struct CycleSensitivities {
  CycleStatus status = CycleStatus::Failed;
  std::string message = "tavix::cycleSensitivities was not called.";
  bool entrained = false;            // the cycle entrained to the schedule (see below)
  FreeRunningCycle cycle;            // the solved orbit
  std::vector<double> params;        // the 70 parameters in force
  std::vector<double> period;        // 70: d ln T / d ln P
  std::vector<double> dperiod;       // 70: dT / dP, hours per unit
  int reference_state = 1;
  std::vector<double> peak_time;     // 17: hours after the orbit's first time
  std::vector<double> amplitude;     // 17: peak - trough
  Grid phase;                        // 70 x 17, hours
  Grid log_amplitude;                // 70 x 17
  std::vector<double> prc_time;      // the mesh times
  Grid adjoint;                      // mesh points x 17
  std::vector<double> light_prc;     // one per mesh point, h per (light x h)
  double solve_ms = 0;               // the cycle solve
  double sensitivity_ms = 0;         // linearisation, factorisation, 70 solves, readouts
};

CycleSensitivities cycleSensitivities(const Inputs& inputs, const std::vector<double>& seed_time,
                                      const Grid& seed_data, const CycleOptions& options = {},
                                      int reference_state = 1);

// ---- steady states ----------------------------------------------------------
//
// A rest point f(y) = 0 of the model with the light and parameters in force
// at options.time: Newton's method with exact df/dy, continued from the
// start state y0 along the homotopy f(y) = (1 - lambda) f(y0), lambda from 0
// to 1 (steps halved where Newton does not contract), every step kept inside
// y >= 0. The start is options.start when given, else the end of a run of
// options.run hours from the inputs (their solver and settings), else the
// inputs' states. Then the eigenvalues of df/dy and the verdict: "stable
// node" / "stable focus" (every real part < 0; focus when the slowest mode is
// a complex pair), "unstable focus" (a complex pair with positive real part:
// a cycle is expected around it), "saddle" (a real positive eigenvalue), or
// "non-hyperbolic" (the largest real part within 1e-9 of 0). Never throws.
struct SteadyStateOptions {
  double run = 240;                   // hours of the run whose end starts Newton; 0: no run
  std::optional<double> time;         // values in force at this time; not set: the run's end
  std::optional<std::vector<double>> start;  // start state (17), in place of the run
  double tol = 1e-12;                 // Newton stops when |dy_i| <= tol * max(|y_i|, 1e-9)
  int max_steps = 400;                // homotopy steps and Newton corrections in all
};

struct SteadyState {
  bool found = false;
  std::string message = "tavix::steadyState was not called.";  // empty when found
  std::vector<double> states;               // 17
  std::vector<std::complex<double>> eigenvalues;  // largest real part first
  bool stable = false;
  std::string verdict;
  double residual = 0;                      // max |f_i| at the states
  double time = 0;                          // the values in force at this time
  int newton_steps = 0;
  std::vector<double> start;                // where Newton started
};

SteadyState steadyState(const Inputs& inputs, const SteadyStateOptions& options = {});

// ---- continuation in one parameter ------------------------------------------
//
// Pseudo-arclength continuation of a branch of steady states or of cycles in
// parameter P(param) (1-based), from `from` towards `to` (values of the
// parameter, or factors on the inputs' value with options.factor). The
// branch follows the curve through folds, where the parameter turns back, and
// ends when the parameter leaves [min(from, to), max(from, to)], after
// options.max_points points, or where the branch ends (a cycle shrinking to
// its steady state, a period growing without bound, Newton failing at the
// smallest step); stop_reason says which.
//  - Steady states: Newton on f(y, P) = 0 with the arclength condition, exact
//    df/dy and df/dP; stability from the eigenvalues. Special points: "fold"
//    (the parameter turns back) and "hopf" (a complex pair crosses the
//    imaginary axis; `omega` its frequency there), each located by bisection
//    on the arclength step to about 1e-10.
//  - Cycles: the discrete orbit equations of the cycle solve on the mesh of
//    the starting cycle (solved first as freeRunningCycle solves it, or, from
//    a Hopf point, the small cycle of its critical eigenvector), the period
//    and the parameter unknown; stability from the Floquet multipliers.
//    Special points: "fold", "period_doubling" (a real multiplier crosses
//    -1) and "torus" (a complex pair crosses the unit circle). When the light
//    or a parameter switches within the seed's cycle (one period of the
//    schedule from seed_time[0]: options.cycle.period, else the seed's span)
//    the branch is that of the cycle entrained to the schedule: the period
//    fixed, no phase condition, every multiplier nontrivial.
// A point of a curve as it is found: the curve's kind ("steady", "cycle",
// "hopf", "cycle_fold", "entrained", "entrainment_edge"), its points so far
// and the parameters there (value2 NaN on one-parameter branches).
struct ContinuationProgress {
  std::string stage;
  int points = 0;
  double value = 0;
  double value2 = std::numeric_limits<double>::quiet_NaN();
};

struct ContinuationOptions {
  // Called after each point of each curve; false stops the continuation,
  // which returns the curves so far with `interrupted` set.
  std::function<bool(const ContinuationProgress&)> progress;
  bool factor = false;        // from, to and the branch's values are factors on the inputs' value
  double step = 0.01;         // first arclength step (in the units of the value)
  double max_step = 0.05;
  double min_step = 1e-7;
  int max_points = 400;
  CycleOptions cycle;         // the starting cycle's solve (its mesh is the branch's)
  SteadyStateOptions steady;  // the starting steady state
  double hopf_amplitude = 1e-3;  // relative size of the first cycle from a Hopf point
};

struct BranchPoint {
  double value = 0;           // as the caller counts it (a factor with options.factor)
  double param_value = 0;     // the parameter's value
  std::vector<double> states; // the steady state, or the cycle's state at its start (17)
  double period = std::numeric_limits<double>::quiet_NaN();  // cycles: hours
  std::vector<double> amplitude;  // cycles: peak - trough of each state on the mesh (17)
  // steady states: eigenvalues, largest real part first; cycles: the Floquet
  // multipliers, largest modulus first
  std::vector<std::complex<double>> spectrum;
  bool stable = false;
  // Hopf curves: the second parameter (as counted, and its value); the
  // period 2 pi / omega of the cycle born there is in `period`
  double value2 = std::numeric_limits<double>::quiet_NaN();
  double param_value2 = std::numeric_limits<double>::quiet_NaN();
};

struct SpecialPoint {
  std::string kind;           // "fold", "hopf", "period_doubling", "torus"
  double value = 0;
  double param_value = 0;
  std::size_t index = 0;      // the point of the branch before it
  std::vector<double> states; // the steady state there, or the cycle's first state
  double period = std::numeric_limits<double>::quiet_NaN();  // cycles; for "hopf" 2 pi / omega
  double omega = std::numeric_limits<double>::quiet_NaN();   // "hopf": the frequency (1/h)
  std::vector<double> amplitude;  // cycles: peak - trough of each state there (17)
  // curves in two parameters: the second parameter there (as counted, and its value)
  double value2 = std::numeric_limits<double>::quiet_NaN();
  double param_value2 = std::numeric_limits<double>::quiet_NaN();
};

struct Branch {
  std::string kind;           // "steady" or "cycle"
  bool ok = false;            // at least the first point was found
  std::string message;        // why not, when !ok
  std::vector<BranchPoint> points;
  std::vector<SpecialPoint> special;
  std::string stop_reason;
  // cycles: the last orbit (mesh times from 0, states mesh points x 17)
  std::vector<double> last_time;
  Grid last_states;
  long newton_iterations = 0;
  long factorisations = 0;
  bool interrupted = false;   // options.progress asked to stop: the points so far
};

Branch continueSteadyStates(const Inputs& inputs, int param, double from, double to,
                            const ContinuationOptions& options = {});
Branch continueCycles(const Inputs& inputs, int param, double from, double to,
                      const std::vector<double>& seed_time, const Grid& seed_data,
                      const ContinuationOptions& options = {});
// The cycle branch born at a Hopf point of a steady branch (hopf.kind
// "hopf", found by continueSteadyStates with the same inputs, param and
// factor), continued towards `to`.
Branch continueCyclesFromHopf(const Inputs& inputs, int param, const SpecialPoint& hopf, double to,
                              const ContinuationOptions& options = {});

// The curve of Hopf points in the plane of P(param) and P(param2) (values as
// counted with options.factor, the second parameter from its inputs' value),
// from a Hopf point of a steady branch in P(param): the rest point, the
// critical eigenvector (real and imaginary part) and the frequency solve
// f = 0, J v = i omega v with the two parameters, continued by arclength
// while P(param) stays in [min(from, to), max(from, to)] and P(param2) in
// [min(from2, to2), max(from2, to2)]. The edge of the region of rhythm born
// at Hopf points. Points: value, value2, states, period (2 pi / omega).
Branch continueHopfCurve(const Inputs& inputs, int param, const SpecialPoint& hopf, int param2, double from,
                         double to, double from2, double to2, const ContinuationOptions& options = {});

// ---- folds of cycles in two parameters, and the entrainment region --------------
//
// The curve of folds of cycles (limit points of cycles) in the plane of
// P(param) and P(param2) (values as counted with options.factor, the second
// parameter from its inputs' value): the cycle branch from the seed is
// followed in P(param) from `from` towards `to` as continueCycles does, and
// from its first fold the curve of folds is continued by arclength towards
// to2 while P(param) stays in [min(from, to), max(from, to)] and P(param2)
// in [min(from2, to2), max(from2, to2)]. The system: the orbit equations of
// the cycle solve and the fold condition g = 0, g from the bordered orbit
// Jacobian (minimally augmented, as in Govaerts and Kuznetsov); its points
// are exact folds of the discrete orbit. Points: value, value2, period,
// amplitude, the multipliers (stable: every multiplier but the two at +1
// inside the unit circle). Special points: "cusp" (the fold's quadratic
// coefficient changes sign: two folds meet), "fold_flip" (another
// multiplier crosses -1), "fold_torus" (a complex pair crosses the unit
// circle), and at the curve's end "generalized_hopf" (its cycle shrinks onto
// the steady state: the curve meets the Hopf curve; located to the last
// point where Newton's method still converges, the cycle below a tenth of
// its first size and 5% of the states) or "infinite_period".
// Refused for a seed whose light or parameters switch within the cycle.
Branch continueCycleFoldCurve(const Inputs& inputs, int param, double from, double to,
                              const std::vector<double>& seed_time, const Grid& seed_data, int param2,
                              double from2, double to2, const ContinuationOptions& options = {});
// The same from one search for the fold: one curve from P(param2) = from2
// towards each end in ends2 (e.g. both ways), in turn; the curves stop
// after one that is interrupted.
std::vector<Branch> continueCycleFoldCurves(const Inputs& inputs, int param, double from, double to,
                                            const std::vector<double>& seed_time, const Grid& seed_data,
                                            int param2, double from2, const std::vector<double>& ends2,
                                            const ContinuationOptions& options = {});

// The range of entrainment to a light/dark schedule in the plane of the
// schedule's period T (hours) and its light amount: light channel 1 is
// `light` in the light part of each period and light - amount in the dark
// part (amount = light: a full light/dark cycle; a small amount: a weak
// forcing of the rhythm in constant light), the light part a fixed fraction
// of T (light_fraction, 0.5 for 12:12 at 24 h). The model settles under the
// schedule at (period, amount) for settle_periods periods; the cycle
// entrained there is followed in T with the amount held, both ways up to
// the first special point on each side (the branch `periods`, in order of
// T: the range of T where the entrained cycle is stable at that amount,
// each end a "fold", "torus" or "period_doubling"), and each fold found (a
// multiplier at +1: the entrained cycle meets its saddle and vanishes, an
// edge of the region) is continued in (T, amount) both ways in the amount,
// as continueCycleFoldCurve continues folds (same system, same special
// points but "generalized_hopf"): value = T, value2 = amount. Within the
// edges the rhythm is entrained 1:1; outside it drifts.
struct EntrainmentOptions {
  double period = 24;           // T of the first schedule, hours
  double amount = 0.1;          // light taken away in the dark part, first schedule
  double light = 1;             // light in the light part
  double light_fraction = 0.5;  // the light part of each period, a fraction of T
  double period_min = 12, period_max = 48;
  double amount_min = 0.001, amount_max = 1;
  int settle_periods = 100;     // periods the model settles before the first solve
};

struct EntrainmentRegion {
  bool ok = false;
  std::string message;
  Branch periods;               // the entrained cycles in T at the first amount
  std::vector<Branch> edges;    // the curves of folds, two per fold (amount down, then up)
  bool interrupted = false;     // options.progress asked to stop: the curves so far
};

EntrainmentRegion entrainmentRegion(const Inputs& inputs, const EntrainmentOptions& entrainment = {},
                                    const ContinuationOptions& options = {});

}  // namespace tavix
