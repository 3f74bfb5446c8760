// The model's dynamics as answers: steady states and their stability,
// continuation of steady states and cycles in one parameter (folds, Hopf
// points, period doubling, torus points), and the sensitivities of the
// free-running cycle's period, phases and amplitudes to every parameter with
// its infinitesimal phase response curve. All derivatives of the rates are
// exact (automatic differentiation of the model's equations).
#pragma once

#include <complex>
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
// that time of the cycle.
struct CycleSensitivities {
  CycleStatus status = CycleStatus::Failed;
  std::string message = "tavix::cycleSensitivities was not called.";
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

}  // namespace tavix
