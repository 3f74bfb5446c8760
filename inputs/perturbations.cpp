// Perturbation files: modelname.pmpt (parameter windows) and modelname.stpt
// (state changes at instants). Both stay in the working directory.

#include <string>

#include "inputs/readers.hpp"
#include "inputs/text_scan.hpp"

namespace tavix::inputs {

void readPerturbations(const std::string& modelname, Inputs& into, const WorkDir& dir) {
  into.param_changes.clear();
  const std::string pmpt = modelname + ".pmpt";
  const detail::Probe pp = detail::probe(dir.path(pmpt));
  detail::refuseNonFile(pp, pmpt, "parameter changes");
  if (pp.entry == detail::Entry::Regular) {
    const ParamPetColumns c = textreadParamPet(pmpt, dir);
    into.param_changes.reserve(c.param.size());
    for (std::size_t i = 0; i < c.param.size(); ++i) {
      into.param_changes.push_back({c.param[i], c.on[i], c.off[i], c.size[i], c.type[i]});
    }
  }

  into.state_changes.clear();
  const std::string stpt = modelname + ".stpt";
  const detail::Probe sp = detail::probe(dir.path(stpt));
  detail::refuseNonFile(sp, stpt, "state changes");
  if (sp.entry == detail::Entry::Regular) {
    const StatePetColumns c = textreadStatePet(stpt, dir);
    into.state_changes.reserve(c.state.size());
    for (std::size_t i = 0; i < c.state.size(); ++i) {
      into.state_changes.push_back({c.state[i], c.time[i], c.size[i], c.type[i]});
    }
  }
}

}  // namespace tavix::inputs
