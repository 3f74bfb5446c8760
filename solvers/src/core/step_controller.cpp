#include "core/step_controller.hpp"

#include <algorithm>
#include <cmath>

namespace solvers::core {

double growAfterAccept(double absh, double err, int p, bool had_failures) {
  if (had_failures) return absh;
  // 1.25 = 1 / kSafety; the form avoids a division by a zero estimate
  const double temp = 1.25 * std::pow(err, 1.0 / (p + 1));
  return temp > 1.0 / kMaxGrowth ? absh / temp : kMaxGrowth * absh;
}

double shrinkAfterReject(double absh, double err, int p, int failures) {
  if (failures == 1 && std::isfinite(err)) {
    return absh * std::max(kMaxShrink, kSafety * std::pow(err, -1.0 / (p + 1)));
  }
  return 0.5 * absh;
}

}  // namespace solvers::core
