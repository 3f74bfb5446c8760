// Numbers as messages show them.
#pragma once

#include <string>

namespace tavix {

// %.6g: "31.25", "1e+09", "nan", "-inf".
std::string formatNumber(double v);

}  // namespace tavix
