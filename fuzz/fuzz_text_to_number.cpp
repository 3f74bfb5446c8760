// Decimal text to number, checked against the C library's strtod: whenever
// the conversion gives a number, strtod must read the same text whole and
// give the same double (bit for bit, zeros with their sign); whenever strtod
// reads a decimal text whole (no hexadecimal, no "nan(...)"), the conversion
// must give a number too.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.hpp"
#include "inputs/readers.hpp"

using namespace tavix;

namespace {
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const double v = inputs::textToNumber(text);
  if (text.find('\0') != std::string::npos) {
    if (!std::isnan(v)) fuzz::contractBroken("a NUL byte inside a number");
    return 0;
  }
  std::size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  const std::string core = text.substr(b, e - b);
  if (core.empty()) {
    if (!std::isnan(v)) fuzz::contractBroken("empty text gave a number");
    return 0;
  }
  char* end = nullptr;
  errno = 0;
  const double c = std::strtod(core.c_str(), &end);
  const bool whole = end == core.c_str() + core.size();
  const bool decimal = core.find_first_of("xX(") == std::string::npos;
  if (!std::isnan(v)) {
    if (!whole) fuzz::contractBroken("a number strtod does not read whole:", core);
    if (std::memcmp(&v, &c, sizeof v) != 0) {
      fuzz::contractBroken("differs from strtod:", core);
    }
  } else if (whole && decimal && !std::isnan(c)) {
    fuzz::contractBroken("strtod reads a number here:", core);
  }
  return 0;
}
