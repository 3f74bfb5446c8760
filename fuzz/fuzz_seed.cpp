// The seed readers of the limit-cycle search (TAVIX_FUZZ_SEED: 1 "Time.txt",
// 2 "Data.txt" with a row width taken from the first byte, 0 to 20).
// Contract: the file is consumed when it was read whole and stays when its
// read failed; rows have the width asked for; there are never more numbers
// than bytes.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.hpp"
#include "inputs/readers.hpp"

using namespace tavix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enterScratchDirectory();
#if TAVIX_FUZZ_SEED == 1
  constexpr const char* kFile = "Time.txt";
  fuzz::writeFile(kFile, std::string_view(reinterpret_cast<const char*>(data), size));
  const bool read = fuzz::valueOrFailure([&] {
    const std::vector<double> t = inputs::readSeedTimes(kFile);
    if (t.size() > size) fuzz::contractBroken("more times than bytes");
  });
#else
  constexpr const char* kFile = "Data.txt";
  const std::size_t n = size > 0 ? data[0] % 21 : 3;
  if (size > 0) {
    ++data;
    --size;
  }
  fuzz::writeFile(kFile, std::string_view(reinterpret_cast<const char*>(data), size));
  const bool read = fuzz::valueOrFailure([&] {
    const auto rows = inputs::readSeedData(kFile, n);
    for (const auto& r : rows) {
      if (r.size() != n) fuzz::contractBroken("a row of the wrong width");
    }
    if (n > 0 && rows.size() * n > size) fuzz::contractBroken("more values than bytes");
  });
#endif
  if (read && fuzz::exists(kFile)) fuzz::contractBroken("the seed file read whole was not consumed");
  if (!read && !fuzz::exists(kFile)) fuzz::contractBroken("the seed file whose read failed was consumed");
  return 0;
}
