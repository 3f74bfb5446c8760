// The formatted reader, one target per format (TAVIX_FUZZ_FORMAT):
//   1 "%[^=]%*c%[^\n]"   2 "%d"   3 "%d %f %f %f %c"   4 "%d %f %f %c"
// Contract: the columns of one read have equal length; keys hold no "=" and
// no line feed, values no line feed; every column entry comes from a line of
// the file, so there are never more records than lines.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.hpp"
#include "inputs/readers.hpp"

using namespace tavix;

namespace {

std::size_t lineCount(std::string_view s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enterScratchDirectory();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr const char* kFile = "input.txt";
  fuzz::writeFile(kFile, bytes);
  [[maybe_unused]] const std::size_t lines = lineCount(bytes);
  fuzz::valueOrFailure([&] {
#if TAVIX_FUZZ_FORMAT == 1
    const inputs::KeyValueLines kv = inputs::textreadKeyValues(kFile);
    if (kv.keys.size() != kv.values.size()) fuzz::contractBroken("keys and values differ in count");
    if (kv.keys.size() > lines) fuzz::contractBroken("more records than lines");
    for (std::size_t i = 0; i < kv.keys.size(); ++i) {
      if (kv.keys[i].find_first_of("=\n") != std::string::npos) fuzz::contractBroken("key", kv.keys[i]);
      if (kv.values[i].find('\n') != std::string::npos) fuzz::contractBroken("value", kv.values[i]);
    }
#elif TAVIX_FUZZ_FORMAT == 2
    const std::vector<int> v = inputs::textreadInts(kFile);
    if (v.size() > size / 1 + 1) fuzz::contractBroken("more numbers than bytes");
#elif TAVIX_FUZZ_FORMAT == 3
    const inputs::ParamPetColumns c = inputs::textreadParamPet(kFile);
    const std::size_t n = c.param.size();
    if (c.on.size() != n || c.off.size() != n || c.size.size() != n || c.type.size() != n) {
      fuzz::contractBroken("columns of unequal length");
    }
    if (n > lines) fuzz::contractBroken("more records than lines");
#elif TAVIX_FUZZ_FORMAT == 4
    const inputs::StatePetColumns c = inputs::textreadStatePet(kFile);
    const std::size_t n = c.state.size();
    if (c.time.size() != n || c.size.size() != n || c.type.size() != n) {
      fuzz::contractBroken("columns of unequal length");
    }
    if (n > lines) fuzz::contractBroken("more records than lines");
#else
#error "TAVIX_FUZZ_FORMAT must be 1..4"
#endif
  });
  if (!fuzz::exists(kFile)) fuzz::contractBroken("the formatted reader deleted its file");
  std::remove(kFile);
  return 0;
}
