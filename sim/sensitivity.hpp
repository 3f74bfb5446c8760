// Sensitivities of the free-running cycle by the implicit-function theorem on
// its discrete orbit equations. See tavix/dynamics.hpp for the contract.
#pragma once

#include "model/model.hpp"
#include "tavix/dynamics.hpp"

namespace tavix::sim {

// Whether light channel 1 or a parameter in force switches inside [a, b):
// a cycle over that interval is then entrained to the schedule.
bool cycleSwitches(model::Model& m, double a, double b);

// The cycle entrained to the schedule over [seed_time[0], seed_time[0] + T]:
// the collocation solve of the periodic problem with the switches as
// interfaces and exact df/dy (as the limit-cycle search solves it); refused
// with the search's message when the schedule does not repeat with T.
FreeRunningCycle entrainedCycle(const Inputs& inputs, const std::vector<double>& seed_time, const Grid& seed_data,
                                const CycleOptions& options, double T);

CycleSensitivities cycleSensitivities(const Inputs& inputs, const std::vector<double>& seed_time,
                                      const Grid& seed_data, const CycleOptions& options, int reference_state);

}  // namespace tavix::sim
