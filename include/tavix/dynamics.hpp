// The model's dynamics as answers: steady states and their stability,
// continuation of steady states and cycles in one parameter (folds, Hopf
// points, period doubling, torus points), and the sensitivities of the
// free-running cycle's period, phases and amplitudes to every parameter with
// its infinitesimal phase response curve. All derivatives of the rates are
// exact (automatic differentiation of the model's equations).
#pragma once

#include <complex>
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

}  // namespace tavix
