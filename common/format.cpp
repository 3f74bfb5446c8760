#include "common/format.hpp"

#include <cstdio>

namespace tavix {

std::string formatNumber(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

namespace format_detail {

char* formatFixedLarge(char* out, double v) {
  if (std::isfinite(v)) {
    // to_chars with a precision rounds the exact binary value correctly, as
    // glibc's printf does, so the bytes equal those of "%f".
    return std::to_chars(out, out + kMaxFixedChars, v, std::chars_format::fixed, 6).ptr;
  }
  // printf spells non-finite values in lower case, with the sign of the value
  // (a NaN with its sign bit set prints as "-nan").
  if (std::signbit(v)) *out++ = '-';
  const char* word = std::isnan(v) ? "nan" : "inf";
  std::memcpy(out, word, 3);
  return out + 3;
}

}  // namespace format_detail
}  // namespace tavix
