// The settings reader over arbitrary "Settings.txt" content. Contract: on a
// value the file is gone and ENVFILE is set exactly when an "envFile" line was
// read; on a failure the file is still there (nothing consumed).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.hpp"
#include "inputs/readers.hpp"

using namespace tavix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enterScratchDirectory();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  runState() = {};
  runState().ENVFILE = "left over";  // the reader must empty it first
  fuzz::writeFile("Settings.txt", bytes);
  const bool ok = fuzz::valueOrFailure([&] {
    const inputs::Settings s = inputs::readSettings();
    const bool envLine = bytes.find("envFile=") != std::string_view::npos;
    if (runState().ENVFILE.has_value() && !envLine) fuzz::contractBroken("ENVFILE without a line");
    (void)s;
  });
  if (ok == fuzz::exists("Settings.txt")) {
    fuzz::contractBroken(ok ? "Settings.txt left after a read" : "Settings.txt consumed by a failed read");
  }
  std::remove("Settings.txt");
  return 0;
}
