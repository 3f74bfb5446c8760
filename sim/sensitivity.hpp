// Sensitivities of the free-running cycle by the implicit-function theorem on
// its discrete orbit equations. See tavix/dynamics.hpp for the contract.
#pragma once

#include "tavix/dynamics.hpp"

namespace tavix::sim {

CycleSensitivities cycleSensitivities(const Inputs& inputs, const std::vector<double>& seed_time,
                                      const Grid& seed_data, const CycleOptions& options, int reference_state);

}  // namespace tavix::sim
