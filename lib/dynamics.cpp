// The public face of the dynamics (tavix/dynamics.hpp) over sim/.
#include "tavix/dynamics.hpp"

#include "sim/sensitivity.hpp"

namespace tavix {

CycleSensitivities cycleSensitivities(const Inputs& inputs, const std::vector<double>& seed_time,
                                      const Grid& seed_data, const CycleOptions& options, int reference_state) {
  return sim::cycleSensitivities(inputs, seed_time, seed_data, options, reference_state);
}

}  // namespace tavix
