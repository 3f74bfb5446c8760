/*
 * Caps hmax by the reciprocal of the largest weighted slope, then lifts the result to the smallest
 * step allowed at t0.
 */
#include "core/initial_step.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace solvers::core {

double minStep(double t) {
  const double a = std::abs(t);
  const double ulp = std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
  return 16.0 * ulp;
}

double initialStepFromDerivative(const StepContext& ctx, double t0, const Vec& y0, const Vec& f0,
                                 double hmax, int p) {
  double absh = hmax;
  double rh = 0.0;
  for (int i = 0; i < ctx.errorComponents(); ++i) {
    const double scale = std::max(std::abs(y0[i]), ctx.atol()[i] / ctx.rtol());
    rh = std::max(rh, std::abs(f0[i]) / scale);
  }
  rh /= kInitialSafety * std::pow(ctx.rtol(), 1.0 / (p + 1));
  // A zero derivative leaves rh at 0, so the test fails and hmax stands without a division by
  // zero.
  if (absh * rh > 1.0) absh = 1.0 / rh;
  return std::max(absh, minStep(t0));
}

}  // namespace solvers::core
