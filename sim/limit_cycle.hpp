// The limit-cycle search: one span of solver "bvp4c".
#pragma once

#include "sim/simulation.hpp"

namespace tavix::sim {

// Reads and deletes the seed files "Time.txt" and "Data.txt", searches for a
// periodic solution over the seed's interval, writes one of the three outcome
// messages with ReturnMsg, and sets TIME_POINTS (one row per mesh point) and
// RESULTS (one row per mesh point, one column per output code) in the run
// state: the solution, or the seed when the search did not succeed.
// Failures outside the guarded solve (a missing seed file, a short last group)
// throw Failure. Statistics of the solve go to `report` when given.
struct BvpReport {
  long newton_iterations = 0;
  long mesh_points = 0;
  long rhs_evals = 0;
  std::string outcome;  // the status message written
};
void limitCycleSearch(const BvpOptionSet& options, BvpReport* report = nullptr);

// The last-warning record: set when a solve ends with a warning, read by the
// search through its identifier (empty: no warning). The search clears both
// fields before its solve.
struct LastWarning {
  std::string message;
  std::string identifier;
};
LastWarning& lastWarning();

}  // namespace tavix::sim
