// Forward sensitivities along a run; see tavix/trajectory_sensitivities.hpp
// for the contract.
#pragma once

#include <vector>

#include "tavix/trajectory_sensitivities.hpp"

namespace tavix::sim {

// Throws Failure where simulate() would fail, and for what the augmented
// run cannot take (the limit-cycle search, a parameter number out of
// 1..70 or given twice, spans backward in time).
void trajectorySensitivities(const Inputs& inputs, double tmax, const std::vector<int>& params,
                             SensitivityErrors errors, TrajectorySensitivities& out);

}  // namespace tavix::sim
