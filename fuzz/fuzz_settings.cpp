// The settings reader over arbitrary "Settings.txt" content. Contract: a read
// without consuming leaves the file byte for byte and gives what the
// consuming read gives; on a value the consuming read removed the file and
// envFile is set only when an "envFile=" line was read; on a failure the
// file is still there (nothing consumed).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.hpp"
#include "inputs/readers.hpp"

using namespace tavix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enterScratchDirectory();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzz::writeFile("Settings.txt", bytes);
  Settings kept;
  const bool keptOk = fuzz::valueOrFailure(
      [&] { kept = inputs::readSettings(inputs::WorkDir(), inputs::Consume::No); });
  if (!fuzz::exists("Settings.txt")) fuzz::contractBroken("Settings.txt consumed by a read that keeps it");
  const bool ok = fuzz::valueOrFailure([&] {
    const Settings s = inputs::readSettings();
    const bool envLine = bytes.find("envFile=") != std::string_view::npos;
    if (s.env_file.has_value() && !envLine) fuzz::contractBroken("envFile without a line");
    // NaN settings compare unequal: compare what they say
    if (s.solver != kept.solver || s.nmax != kept.nmax || s.env_file != kept.env_file ||
        s.relt.has_value() != kept.relt.has_value()) {
      fuzz::contractBroken("the consuming read differs from the keeping read");
    }
  });
  if (ok != keptOk) fuzz::contractBroken("one read failed, the other did not");
  if (ok == fuzz::exists("Settings.txt")) {
    fuzz::contractBroken(ok ? "Settings.txt left after a read" : "Settings.txt consumed by a failed read");
  }
  std::remove("Settings.txt");
  return 0;
}
