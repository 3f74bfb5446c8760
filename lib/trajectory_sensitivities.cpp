// The public face of the trajectory sensitivities over sim/.
#include "tavix/trajectory_sensitivities.hpp"

#include <exception>
#include <new>

#include "sim/trajectory_sensitivity.hpp"

namespace tavix {

// Runs the simulation into a local result and turns what it throws into that result's message, so
// callers must read message to notice a failure.
TrajectorySensitivities simulateSensitivities(const Inputs& inputs, double tmax,
                                              const std::vector<int>& params,
                                              SensitivityErrors errors) {
  TrajectorySensitivities r;
  try {
    sim::trajectorySensitivities(inputs, tmax, params, errors, r);
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so its handler has to come first; here stats are
    // reset too.
    r = TrajectorySensitivities{};
    r.message = "The sensitivities ran out of memory.";
  } catch (const std::exception& e) {
    // Copied out first because the reset below drops everything filled in before the throw.
    Stats stats = r.stats;
    r = TrajectorySensitivities{};
    r.stats = stats;
    r.message = e.what();
  } catch (...) {
    r = TrajectorySensitivities{};
    r.message = "The sensitivities ended with a failure outside the simulation.";
  }
  return r;
}

}  // namespace tavix
