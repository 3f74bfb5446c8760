// Numbers as text: messages (%.6g) and the result files' fixed point (%f).
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tavix {

// %.6g: "31.25", "1e+09", "nan", "-inf".
std::string formatNumber(double v);

// Longest "%f" text of a double: "-" + 309 integer digits + "." + 6 decimals.
constexpr std::size_t kMaxFixedChars = 1 + 309 + 1 + 6;

// Writes v as printf's "%f" gives it (fixed point, six decimals, the exact
// binary value rounded half to even, "nan"/"inf" with the value's sign) into
// out, which has room for kMaxFixedChars; returns the end. Below 1e12 in
// magnitude (every value a run records in practice) the digits come from
// exact integer arithmetic inline; beyond, from std::to_chars.
char* formatFixed(char* out, double v);

namespace format_detail {

__extension__ typedef unsigned __int128 U128;  // GCC/Clang: 128-bit products

// Below this magnitude the value times 10^6, rounded, fits a 64-bit integer.
constexpr double kFastLimit = 1e12;

// "000" .. "999", four bytes each (the fourth unused): the decimals go out in
// two fixed-size copies.
struct Triples {
  char d[1000][4];
  constexpr Triples() : d() {
    for (int i = 0; i < 1000; ++i) {
      d[i][0] = static_cast<char>('0' + i / 100);
      d[i][1] = static_cast<char>('0' + i / 10 % 10);
      d[i][2] = static_cast<char>('0' + i % 10);
      d[i][3] = 0;
    }
  }
};
inline constexpr Triples kTriples{};

// round(|v| * 10^6) of the exact binary value of the double with these bits,
// ties to even (as printf in the default rounding mode), for |v| < kFastLimit:
// |v| = m 2^e, and for e < 0 the product m 10^6 (at most 73 bits) is shifted
// right by -e with half a unit added, less one unless the kept last bit is
// odd, so that a tie goes to the even neighbour.
inline std::uint64_t scaledMicros(std::uint64_t bits) {
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const std::uint64_t m = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
  const int e = biased == 0 ? -1074 : biased - 1075;  // |v| = m * 2^e
  if (e >= 0) return (m << e) * 1000000u;              // |v| < 1e12: no overflow
  const int shift = -e;
  if (shift > 120) return 0;  // |v| < 2^-67: far below half a millionth
  const U128 p = static_cast<U128>(m) * 1000000u;
  const U128 half = U128{1} << (shift - 1);
  const U128 odd = (p >> shift) & 1;
  return static_cast<std::uint64_t>((p + half - 1 + odd) >> shift);
}

// The text of values of 1e12 and more, and of NaN and infinities.
char* formatFixedLarge(char* out, double v);

}  // namespace format_detail

inline char* formatFixed(char* out, double v) {
  using namespace format_detail;
  if (!(std::fabs(v) < kFastLimit)) return formatFixedLarge(out, v);  // NaN too
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const std::uint64_t q = scaledMicros(bits);
  *out = '-';
  out += bits >> 63;  // the sign of -0.0 and of what rounds to 0 included
  const std::uint64_t whole = q / 1000000u;
  const auto frac = static_cast<unsigned>(q - whole * 1000000u);
  if (whole < 10) {
    *out++ = static_cast<char>('0' + whole);
  } else {
    out = std::to_chars(out, out + 20, whole).ptr;
  }
  *out = '.';
  std::memcpy(out + 1, kTriples.d[frac / 1000], 4);
  std::memcpy(out + 4, kTriples.d[frac % 1000], 4);  // its fourth byte lies past the end
  return out + 7;
}

}  // namespace tavix
