// Perturbation files: modelname.pmpt (parameter windows) and modelname.stpt
// (state changes at instants). Both stay in the working directory.

#include <string>

#include "inputs/readers.hpp"
#include "inputs/text_scan.hpp"

namespace tavix::inputs {

// Turns the columns of the formatted reader into one entry per record, in file order. Each list is
// cleared before its file is looked for, so a missing file leaves it empty. The parameter list is
// already filled when reading the state file throws.
void readPerturbations(const std::string& modelname, Inputs& into, const WorkDir& dir) {
  into.param_changes.clear();
  const std::string pmpt = modelname + ".pmpt";
  // This must precede fileExists, which would treat a directory of that name as a missing file.
  detail::refuseNonFile(dir.path(pmpt), pmpt, "parameter changes");
  if (fileExists(pmpt, dir)) {
    const ParamPetColumns c = textreadParamPet(pmpt, dir);
    into.param_changes.reserve(c.param.size());
    for (std::size_t i = 0; i < c.param.size(); ++i) {
      into.param_changes.push_back({c.param[i], c.on[i], c.off[i], c.size[i], c.type[i]});
    }
  }

  into.state_changes.clear();
  const std::string stpt = modelname + ".stpt";
  detail::refuseNonFile(dir.path(stpt), stpt, "state changes");
  if (fileExists(stpt, dir)) {
    const StatePetColumns c = textreadStatePet(stpt, dir);
    into.state_changes.reserve(c.state.size());
    for (std::size_t i = 0; i < c.state.size(); ++i) {
      into.state_changes.push_back({c.state[i], c.time[i], c.size[i], c.type[i]});
    }
  }
}

}  // namespace tavix::inputs
