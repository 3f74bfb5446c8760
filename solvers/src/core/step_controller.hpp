// Step-size rule of the published one-step pairs (Shampine and Reichelt):
// after an accepted step, grow by 0.8 * err^(-1/(p+1)) up to 5x, and not at
// all right after a rejection (avoids reject/accept oscillation); after a
// first rejection shrink by the same factor but at most to 0.1x; after
// repeated rejections halve.
#pragma once

namespace solvers::core {

constexpr double kSafety = 0.8;
constexpr double kMaxGrowth = 5.0;
constexpr double kMaxShrink = 0.1;

// err: scaled estimate (<= 1 passes); p: order of the error estimate.
double growAfterAccept(double absh, double err, int p, bool had_failures);
double shrinkAfterReject(double absh, double err, int p, int failures);

// PI step-size control of the explicit pairs after an accepted step:
// Gustafsson, K. (1991), "Control theoretic techniques for stepsize selection
// in explicit Runge-Kutta methods", ACM TOMS 17(4), 533-554, in the form of
// Hairer, Norsett and Wanner, Solving Ordinary Differential Equations I,
// 2nd ed. (1993), Section II.4 ("stabilized step size control", as in their
// code DOPRI5):
//   h_new = h / max(1/kMaxGrowth, min(1/kMaxShrink, err^alpha / (err_old^beta * safety)))
// with k = p + 1, beta = kPiBeta / k (0.04 for k = 5, DOPRI5's value), alpha =
// 1/k - 0.75 beta, and err_old the estimate of the previous accepted step
// (at least kPiMinErrOld, its value before the first step). The factor
// err_old^-beta keeps the step from growing as fast after a step whose
// estimate was small, which damps the oscillation of the plain rule near
// the stability boundary and takes steps closer to the tolerance. No growth
// right after a rejection, as in the plain rule.
constexpr double kPiSafety = 0.9;
constexpr double kPiBeta = 0.2;
constexpr double kPiMinErrOld = 1e-4;

class PiController {
 public:
  // The step after an accepted step of magnitude absh with estimate err;
  // err becomes the previous estimate.
  double afterAccept(double absh, double err, int p, bool had_failures);
  void reset() { err_old_ = kPiMinErrOld; }

 private:
  double err_old_ = kPiMinErrOld;
};

}  // namespace solvers::core
