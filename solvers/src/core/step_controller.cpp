/*
 * Turns an error estimate into the next step magnitude; the free functions keep no state, while
 * PiController remembers the last accepted estimate.
 */
#include "core/step_controller.hpp"

#include <algorithm>
#include <cmath>

namespace solvers::core {

double growAfterAccept(double absh, double err, int p, bool had_failures) {
  if (had_failures) return absh;
  // 1.25 = 1 / kSafety; the form avoids a division by a zero estimate
  const double temp = 1.25 * std::pow(err, 1.0 / (p + 1));
  // At err = 1 temp is 1.25, so even a step that just passed is followed by one of 0.8 absh.
  return temp > 1.0 / kMaxGrowth ? absh / temp : kMaxGrowth * absh;
}

double shrinkAfterReject(double absh, double err, int p, int failures) {
  if (failures == 1 && std::isfinite(err)) {
    return absh * std::max(kMaxShrink, kSafety * std::pow(err, -1.0 / (p + 1)));
  }
  return 0.5 * absh;
}

double PiController::afterAccept(double absh, double err, int p, bool had_failures) {
  const double k = p + 1;
  const double beta = kPiBeta / k;
  const double alpha = 1.0 / k - 0.75 * beta;
  const double fac = std::pow(err, alpha) / (std::pow(err_old_, beta) * kPiSafety);
  // Must follow fac, which needs the previous estimate; the floor keeps a zero err from becoming a
  // zero divisor next time.
  err_old_ = std::max(err, kPiMinErrOld);
  const double next = absh / std::max(1.0 / kMaxGrowth, std::min(1.0 / kMaxShrink, fac));
  return had_failures ? std::min(next, absh) : next;
}

}  // namespace solvers::core
