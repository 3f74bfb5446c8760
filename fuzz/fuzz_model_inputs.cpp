// The model input readers, one target per file (TAVIX_FUZZ_FILE): the
// fuzzer's bytes become that file, the other inputs are small valid files.
// Contract: a read that keeps the files changes none of them and gives what
// the consuming read gives (or fails as it does). On a value: Params.txt,
// States.txt and the optional files that existed are gone, the .ops file
// stays; the light table's values fill its rows; the temperature table has
// two columns (or is the single-number row); Vern.txt comes back byte for
// byte.
#include <cstdint>
#include <cstring>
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
  Inputs kept;
  const bool keptOk = fuzz::valueOrFailure(
      [&] { inputs::readModelInputs("m", kept, inputs::WorkDir(), inputs::Consume::No); });
  for (const Input& in : kInputs) {
    if (!fuzz::exists(in.name)) fuzz::contractBroken("changed by a read that keeps it:", in.name);
  }
  Inputs rs;
  const bool ok = fuzz::valueOrFailure([&] { inputs::readModelInputs("m", rs); });
  if (ok != keptOk) fuzz::contractBroken("one read failed, the other did not");
  if (ok) {
    for (const char* gone : {"Params.txt", "States.txt", "LD.txt", "Temp.txt", "Vern.txt"}) {
      if (fuzz::exists(gone)) fuzz::contractBroken("not consumed:", gone);
    }
    if (!rs.light || !rs.temperature || !rs.vern || !kept.light || !kept.temperature) {
      fuzz::contractBroken("a present file not read");
    }
    // NaN values compare unequal: compare the shapes and the bytes
    const auto sameBytes = [](const std::vector<double>& a, const std::vector<double>& b) {
      return a.size() == b.size() &&
             (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
    };
    if (!sameBytes(kept.params, rs.params) || !sameBytes(kept.states, rs.states) ||
        kept.outputs != rs.outputs || kept.vern != rs.vern ||
        !sameBytes(kept.light->values, rs.light->values) ||
        !sameBytes(kept.temperature->values, rs.temperature->values)) {
      fuzz::contractBroken("the consuming read differs from the keeping read");
    }
    if (rs.light->values.size() != rs.light->rows * rs.light->cols) fuzz::contractBroken("light rows");
    const Grid& temp = *rs.temperature;
    const bool singleNumber = temp.rows == 1 && temp.cols == 1;
    if (temp.rows > 0 && temp.cols != 2 && !singleNumber) fuzz::contractBroken("temperature columns");
    std::string vern;
    for (const std::string& line : *rs.vern) vern += line;
    const std::string wantVern = fuzzed == "Vern.txt" ? std::string(bytes) : "v1\r\nv2";
    if (vern != wantVern) fuzz::contractBroken("Vern.txt does not come back unchanged");
  }
  if (!fuzz::exists("m.ops")) fuzz::contractBroken("the .ops file was deleted");
  for (const Input& in : kInputs) std::remove(in.name);
  return 0;
}
