// The limit-cycle search (solver "bvp4c"). Placeholder until the collocation
// solver is wired in.
#include "sim/limit_cycle.hpp"

#include "app/run_state.hpp"

namespace tavix::sim {

void limitCycleSearch(const BvpOptionSet& /*options*/, BvpReport* /*report*/) {
  throw tavix::Failure("The limit-cycle search is not available yet.");
}

}  // namespace tavix::sim
