/*
 * Gives six significant digits; even "-1.23457e-308" fits the buffer easily.
 */
#include "common/format.hpp"

#include <cstdio>

namespace tavix {

std::string formatNumber(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

}  // namespace tavix
