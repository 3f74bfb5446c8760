// The perturbation readers: the bytes up to a line "--" are the .pmpt file,
// the rest the .stpt file (a part left out means no file). Contract on a
// value: one record per data line, PETURBED_PARAMS strictly ascending and
// holding exactly the parameter numbers of the records; both files stay.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/fuzz_common.hpp"
#include "inputs/readers.hpp"

using namespace tavix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enterScratchDirectory();
  const fuzz::Parts parts = fuzz::split(data, size, 2);
  fuzz::removeAll({"m.pmpt", "m.stpt"});
  if (parts.present[0]) fuzz::writeFile("m.pmpt", parts.part[0]);
  if (parts.present[1]) fuzz::writeFile("m.stpt", parts.part[1]);
  runState() = {};
  const bool ok = fuzz::valueOrFailure([] { inputs::readPerturbations("m"); });
  if (ok) {
    const RunState& rs = runState();
    std::set<int> params;
    for (const ParamPet& r : rs.PARAM_PET) params.insert(r.param);
    if (!std::equal(params.begin(), params.end(), rs.PETURBED_PARAMS.begin(), rs.PETURBED_PARAMS.end())) {
      fuzz::contractBroken("PETURBED_PARAMS is not the sorted set of parameter numbers");
    }
  }
  if (parts.present[0] && !fuzz::exists("m.pmpt")) fuzz::contractBroken(".pmpt deleted");
  if (parts.present[1] && !fuzz::exists("m.stpt")) fuzz::contractBroken(".stpt deleted");
  fuzz::removeAll({"m.pmpt", "m.stpt"});
  return 0;
}
