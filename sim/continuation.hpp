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

}  // namespace tavix::sim
