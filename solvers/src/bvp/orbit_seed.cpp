/*
 * Turns bad input to a periodic-orbit solve into message text, where an empty string means no
 * fault, and blanks the orbit quantities of a result that failed.
 */
#include "bvp/orbit_seed.hpp"

#include <cmath>
#include <cstdio>

namespace solvers::bvp {

std::string num(double v) {
  char buf[64];
  // Six significant digits: 1234567 prints as 1.23457e+06, so two nearly equal times can look
  // identical in a message.
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string orbitSeedFault(const std::vector<double>& seed_t, const Mat& seed_y) {
  const long M = static_cast<long>(seed_t.size());
  if (M < 2 || seed_y.rows() == 0) return "The seed needs at least 2 times and at least one component.";
  if (seed_y.cols() != M) {
    return "The seed has " + std::to_string(M) + " times but " + std::to_string(seed_y.cols()) +
           " columns of values.";
  }
  // Messages count times from 1, so a fault at i = 2 names time 3.
  for (long i = 0; i < M; ++i) {
    if (!std::isfinite(seed_t[i])) return "Seed time " + std::to_string(i + 1) + " is not finite.";
    if (i > 0 && !(seed_t[i] > seed_t[i - 1])) {
      return "Seed times must increase strictly: time " + std::to_string(i + 1) + " (" + num(seed_t[i]) +
             ") does not exceed time " + std::to_string(i) + " (" + num(seed_t[i - 1]) + ").";
    }
  }
  if (!seed_y.allFinite()) return "The seed holds values that are not finite.";
  return {};
}

std::string orbitPeriodFault(double period) {
  // NaN fails the negated comparison; infinity passes it and needs the second test.
  if (!(period >= 0) || !std::isfinite(period)) {
    return "Period = " + num(period) + ": must be a number > 0 (or 0: the seed's span).";
  }
  return {};
}

PeriodicOrbitResult failedOrbit(PeriodicOrbitResult r, std::string why) {
  r.status = BvpStatus::Failed;
  r.message = std::move(why);
  r.period = NAN;
  r.residual = NAN;
  r.floquet.resize(0);
  // Zero would be a valid index into the multipliers, so -1 marks none.
  r.floquet_trivial = -1;
  r.floquet_max_nontrivial = NAN;
  return r;
}

}  // namespace solvers::bvp
