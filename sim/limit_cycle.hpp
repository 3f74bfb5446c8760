// The limit-cycle search: one span of solver "bvp4c".
#pragma once

#include <string>

#include "model/model.hpp"
#include "sim/simulation.hpp"

namespace tavix::sim {

// Asks hooks.seed for the seed (the program reads and deletes "Time.txt" and
// "Data.txt" there; without the hook the search fails as without those
// files), searches for a periodic solution over the seed's interval, reports
// one of the three outcome messages through hooks.status, and replaces the
// time and results tables (one row per mesh point, one column per output
// code): the solution, or the seed when the search did not succeed.
// Failures outside the guarded solve (the seed's) throw Failure.
// Why the light schedule or the parameter windows do not repeat with the
// period b - a of a periodic solution over [a, b], or empty when they do.
std::string scheduleRepeatFault(model::Model& model, double a, double b);

void limitCycleSearch(model::Model& model, RunTables& tables, const BvpOptionSet& options,
                      const RunHooks& hooks, BvpReport& report);

}  // namespace tavix::sim
