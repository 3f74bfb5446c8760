// The model input readers, one target per file (TAVIX_FUZZ_FILE): the
// fuzzer's bytes become that file, the other inputs are small valid files.
// Contract on a value: Params.txt, States.txt and the optional files that
// existed are gone, the .ops file stays; HAS_LD is the light table's column
// count minus one and every row has that width; the temperature table has
// two columns (or is the single-number row); Vern.txt comes back byte for
// byte.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.hpp"
#include "inputs/readers.hpp"

using namespace tavix;

namespace {

struct Input {
  const char* name;
  const char* fallback;  // content when this is not the fuzzed file; nullptr: absent
};
const Input kInputs[] = {
    {"m.ops", "1\n2\n3\n"},   {"Params.txt", "1 2 3\n4\n"},      {"States.txt", "0.5\n0.25\n"},
    {"LD.txt", "0 1\n12 0\n"}, {"Temp.txt", "0 20\n12 25\n"},      {"Vern.txt", "v1\r\nv2"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enterScratchDirectory();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string fuzzed = TAVIX_FUZZ_FILE;
  for (const Input& in : kInputs) {
    fuzz::writeFile(in.name, in.name == fuzzed ? bytes : std::string_view(in.fallback));
  }
  runState() = {};
  const bool ok = fuzz::valueOrFailure([&] { (void)inputs::readModelInputs("m"); });
  const RunState& rs = runState();
  if (ok) {
    for (const char* gone : {"Params.txt", "States.txt", "LD.txt", "Temp.txt", "Vern.txt"}) {
      if (fuzz::exists(gone)) fuzz::contractBroken("not consumed:", gone);
    }
    if (rs.HAS_LD != static_cast<int>(rs.LD_DEF.cols()) - 1) fuzz::contractBroken("HAS_LD");
    if (rs.LD_DEF.storedRows() != rs.LD_DEF.rows()) fuzz::contractBroken("LD_DEF rows");
    const bool singleNumber = rs.TEMP_DEF.rows() == 1 && rs.TEMP_DEF.cols() == 1;
    if (!rs.TEMP_DEF.empty() && rs.TEMP_DEF.cols() != 2 && !singleNumber) {
      fuzz::contractBroken("TEMP_DEF columns");
    }
    if (rs.HAS_TEMP != 1 || rs.HAS_VERN != 1) fuzz::contractBroken("flags of present files");
    std::string vern;
    for (const std::string& line : rs.VERN_VALS) vern += line;
    const std::string wantVern = fuzzed == "Vern.txt" ? std::string(bytes) : "v1\r\nv2";
    if (vern != wantVern) fuzz::contractBroken("Vern.txt does not come back unchanged");
  }
  if (!fuzz::exists("m.ops")) fuzz::contractBroken("the .ops file was deleted");
  for (const Input& in : kInputs) std::remove(in.name);
  return 0;
}
