// The free-running cycle of the model (the period a solved unknown) and the
// period against a parameter by continuation: the model adapter of
// solvers::periodicOrbit. See tavix.hpp for the contract.
#pragma once

#include <vector>

#include "solvers/bvp.hpp"
#include "tavix/tavix.hpp"

namespace tavix::sim {

FreeRunningCycle freeRunningCycle(const Inputs& inputs, const std::vector<double>& seed_time,
                                  const Grid& seed_data, const CycleOptions& options);

// The 17 states of a seed (17 x rows), picked out of its columns by their
// codes; throws Failure naming the fault when a state code is missing or the
// shape is wrong.
solvers::Mat seedStateMatrix(const Inputs& inputs, const std::vector<double>& seed_time, const Grid& seed_data);

PeriodCurve periodCurve(const Inputs& inputs, int param, const std::vector<double>& values,
                        const std::vector<double>& seed_time, const Grid& seed_data,
                        const PeriodCurveOptions& options);

}  // namespace tavix::sim
