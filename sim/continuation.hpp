// Continuation of steady states and cycles in one parameter. See
// tavix/dynamics.hpp for the contract.
#pragma once

#include <vector>

#include "tavix/dynamics.hpp"

namespace tavix::sim {

// From the steady state Newton finds from `start` at `from` (values in force at t).
Branch continueSteadyStatesFrom(const Inputs& inputs, int param, double from, double to,
                                const std::vector<double>& start, double t, const ContinuationOptions& options);
Branch continueCycles(const Inputs& inputs, int param, double from, double to, const std::vector<double>& seed_time,
                      const Grid& seed_data, const ContinuationOptions& options);
Branch continueCyclesFromHopf(const Inputs& inputs, int param, const SpecialPoint& hopf, double to,
                              const ContinuationOptions& options);
Branch continueHopfCurve(const Inputs& inputs, int param, const SpecialPoint& hopf, int param2, double from,
                         double to, double from2, double to2, const ContinuationOptions& options);

Branch continueCycleFoldCurve(const Inputs& inputs, int param, double from, double to,
                              const std::vector<double>& seed_time, const Grid& seed_data, int param2,
                              double from2, double to2, const ContinuationOptions& options);
// As continueCycleFoldCurve, from one search for the fold: one curve
// towards each end in ends2 (in turn; none after one is interrupted).
std::vector<Branch> continueCycleFoldCurves(const Inputs& inputs, int param, double from, double to,
                                            const std::vector<double>& seed_time, const Grid& seed_data,
                                            int param2, double from2, const std::vector<double>& ends2,
                                            const ContinuationOptions& options);

// The inputs with a light/dark schedule of `periods` periods of T hours from
// t = 0: light channel 1 at `light` for fraction * T, then at light - amount
// (channels past the first keep the values of the inputs' first row).
Inputs lightDarkInputs(const Inputs& base, double T, double amount, double fraction, int periods, double light);

// The entrainment region from the entrained cycle seeded over [0, T] of the
// one-period schedule lightDarkInputs(inputs, eo.period, eo.amount, ...).
EntrainmentRegion entrainmentEdges(const Inputs& inputs, const EntrainmentOptions& eo,
                                   const std::vector<double>& seed_time, const Grid& seed_data,
                                   const ContinuationOptions& options);

}  // namespace tavix::sim
