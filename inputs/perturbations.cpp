// Perturbation files: modelname.pmpt (parameter windows) and modelname.stpt
// (state changes at instants). Both stay in the working directory.

#include <algorithm>
#include <string>

#include "app/run_state.hpp"
#include "inputs/readers.hpp"

namespace tavix::inputs {

void readPerturbations(const std::string& modelname) {
  RunState& rs = runState();
  rs.PARAM_PET.clear();
  rs.PETURBED_PARAMS.clear();
  const std::string pmpt = modelname + ".pmpt";
  if (fileExists(pmpt)) {
    const ParamPetColumns c = textreadParamPet(pmpt);
    rs.PARAM_PET.reserve(c.param.size());
    for (std::size_t i = 0; i < c.param.size(); ++i) {
      rs.PARAM_PET.push_back({c.param[i], c.on[i], c.off[i], c.size[i], c.type[i]});
    }
    rs.PETURBED_PARAMS = c.param;
    std::sort(rs.PETURBED_PARAMS.begin(), rs.PETURBED_PARAMS.end());
    rs.PETURBED_PARAMS.erase(std::unique(rs.PETURBED_PARAMS.begin(), rs.PETURBED_PARAMS.end()),
                             rs.PETURBED_PARAMS.end());
  }

  rs.STATE_PET.clear();
  const std::string stpt = modelname + ".stpt";
  if (fileExists(stpt)) {
    const StatePetColumns c = textreadStatePet(stpt);
    rs.STATE_PET.reserve(c.state.size());
    for (std::size_t i = 0; i < c.state.size(); ++i) {
      rs.STATE_PET.push_back({c.state[i], c.time[i], c.size[i], c.type[i]});
    }
  }
}

}  // namespace tavix::inputs
