// The perturbation readers: the bytes up to a line "--" are the .pmpt file,
// the rest the .stpt file (a part left out means no file). Contract on a
// value: every record's type is one character, a second read gives the same
// records (the reader keeps nothing between calls); both files stay.
#include <cstdint>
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
  Inputs first;
  first.param_changes = {ParamChange{}};  // replaced whole by the reader
  const bool ok = fuzz::valueOrFailure([&] { inputs::readPerturbations("m", first); });
  if (ok) {
    Inputs second;
    inputs::readPerturbations("m", second);
    if (first.param_changes != second.param_changes || first.state_changes != second.state_changes) {
      fuzz::contractBroken("a second read gives other records");
    }
    if (!parts.present[0] && !first.param_changes.empty()) fuzz::contractBroken("records without a .pmpt");
    if (!parts.present[1] && !first.state_changes.empty()) fuzz::contractBroken("records without a .stpt");
  }
  if (parts.present[0] && !fuzz::exists("m.pmpt")) fuzz::contractBroken(".pmpt deleted");
  if (parts.present[1] && !fuzz::exists("m.stpt")) fuzz::contractBroken(".stpt deleted");
  fuzz::removeAll({"m.pmpt", "m.stpt"});
  return 0;
}
