// Trapezoidal rule y1 = y0 + (z0 + z1) / 2 with z = h f, solved by simplified
// Newton with the iteration matrix I - h/2 J (Shampine, Reichelt and
// Kierzenka, Solving index-1 DAEs in MATLAB and Simulink, SIAM Review 1999).
// Step taken with order 2; error estimate of order 2 (errorOrder() == 2):
// the local error -h^3/12 y''' with y''' from the change of the second
// derivative of the interpolant between consecutive steps (on the first step,
// against y''(t0) from one directional difference at the start), passed
// through (I - h/2 J)^-1 so that the rule's undamped oscillation of stiff
// components does not force tiny steps; per component the filter shrinks
// the estimate by at most 10, except where it shrinks it by more than 1e4
// (there the unfiltered term is that oscillation, rounding and Newton
// errors times h |lambda|, and the filtered value stands).
// Smoothing of the undamped oscillation: the rule carries an error of a
// stiff component (h |lambda| >> 1) on for good, its sign flipping at each
// step (amplification -1). An accepted step's end loses the part of its
// distance from the quadratic through the last three points that alternates
// like that, passed twice through I - (I - h/2 J)^-1, which keeps it on stiff
// components and shrinks it by (h lambda / 2)^2 on the others: there it is
// O(h^5), and the method keeps its order and its stability on the left half
// plane (see smoothOscillation(); akin to Lindberg's smoothing of the rule,
// BIT 11, 1971, which averages three consecutive values at constant steps).
// Dense output: the free interpolant of the rule, y0 + s z0 + s^2/2 (z1 - z0),
// s in [0, 1] (the cubic Hermite through both ends and slopes, which the
// rule makes quadratic); interpolate().
// Last RHS evaluation before each Step output: f(t_new, y_new) at the
// accepted point, whose slope starts the next step.
// Coefficients: below.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/jacobian_stepper.hpp"
#include "core/newton.hpp"
#include "core/step_controller.hpp"
#include "core/stepper.hpp"

namespace solvers {
namespace {

using core::Attempt;
using core::Newton;
using core::SimplifiedNewton;
using core::StepContext;

// trapezoidal rule: weight of both slopes, and the diagonal of I - kD h J
constexpr double kD = 0.5;
// local error constant of the rule: y(t + h) - y1 = -1/12 h^3 y''' + O(h^4)
constexpr double kErrConst = -1.0 / 12.0;

// the error estimate passed through (I - h/2 J)^-1 keeps, per component, at
// least 1 / kMaxShrink of the unfiltered one, unless the filter shrinks it by
// more than kNoiseShrink (see attempt())
constexpr double kMaxShrink = 10.0;
constexpr double kNoiseShrink = 1e4;

// after an accepted step, a proposed growth below this factor keeps the step
constexpr double kHoldBelow = 1.2;

constexpr double kEps = std::numeric_limits<double>::epsilon();

class Trapezoidal final : public core::JacobianStepper {
 public:
  int errorOrder() const override { return 2; }

  void start(StepContext& ctx, double t0, const Vec& y0, const Vec& f0) override {
    ctx_ = &ctx;
    const int n = ctx.n();
    t_ = t0;
    y_ = y0;
    f_ = f0;
    for (Vec* v : {&ynew_, &z0_, &z1_, &fwork_, &base_, &dy_, &est_, &qprev_, &yprev_, &ypp_,
                   &z0prev_, &z1prev_, &fnew_}) {
      v->setZero(n);
    }
    newton_.start(n);
    have_prev_ = false;
    accepted_ = 0;
    hopeless_ = false;
    secondDerivativeAt(ctx, t0, y0, f0);
  }

  // On a stop time (a switch of f): the next step starts from f there from
  // the right; the last step's secant and second derivative say nothing
  // about the solution past it, so the first step's estimate takes y'' at
  // the switch as at a start. The Jacobian stays (the Newton iteration
  // refreshes it when it converges slowly).
  void restartAtSwitch(StepContext& ctx, const Vec& f_right) override {
    f_ = f_right;
    have_prev_ = false;
    accepted_ = 0;
    secondDerivativeAt(ctx, t_, y_, f_);
  }

  // y''(t0) along the solution into qprev_, for the first step's error
  // estimate (hprev_q_ = 0: as at a start): f(t0 + del, y0 + del f0) - f0
  // over del, where del makes the scaled change of y about sqrt(eps)
  void secondDerivativeAt(StepContext& ctx, double t0, const Vec& y0, const Vec& f0) {
    const int n = ctx.n();
    double rh = 0.0;
    for (int i = 0; i < n; ++i) {
      const double scale = std::max(std::abs(y0[i]), ctx.atol()[i] / ctx.rtol());
      rh = std::max(rh, std::abs(f0[i]) / scale);
    }
    const double sqrt_eps = std::sqrt(kEps);
    double del = rh > 0.0 ? sqrt_eps / rh : sqrt_eps * std::max(1.0, std::abs(t0));
    del = std::min(del, sqrt_eps * std::max(1.0, std::abs(t0)) * 1e6);
    del *= ctx.dir();
    base_ = y0 + del * f0;
    ctx.rhs(t0 + del, base_, fwork_);
    // not finite: the first step goes without the estimate's second term
    if (fwork_.allFinite()) {
      qprev_ = (fwork_ - f0) * (1.0 / del);
    } else {
      qprev_.setZero();
    }
    hprev_q_ = 0.0;
  }

  Attempt attempt(double h, double t_new) override {
    Attempt a;
    hopeless_ = false;
    StepContext& ctx = *ctx_;
    h_ = h;
    tnew_ = t_new;
    for (;;) {
      if (!newton_.hasJacobian()) newton_.formJacobian(ctx, t_, y_, f_);
      const SimplifiedNewton::Matrix m = newton_.factorFor(ctx, h);
      if (m == SimplifiedNewton::Matrix::Stale) continue;
      if (m == SimplifiedNewton::Matrix::Singular) {
        // a Jacobian that is not finite spoils I - h/2 J for every h
        hopeless_ = !newton_.jacobianFinite();
        return core::singularIterationMatrix();
      }

      z0_ = h * f_;
      // prediction: y moves on along the last step's secant, and z1 follows
      // from the rule. Slopes are not extrapolated: on stiff components the
      // rule's slopes alternate in sign (it does not damp at infinity), and a
      // prediction built from them lands far from the solution
      if (have_prev_) {
        z1_ = (2.0 * h / hprev_) * (y_ - yprev_) - z0_;
      } else {
        z1_ = z0_;
      }
      base_ = y_ + kD * z0_;
      // z1 = h f(t_new, base + z1 / 2); ynew receives base + z1 / 2
      const Newton r = newton_.solve(ctx, tnew_, h_, base_, y_, z1_, ynew_);
      if (r == Newton::NonFinite) return core::nonFiniteRates();
      if (r == Newton::Converged) break;
      if (newton_.retryAfterFailure(h)) continue;
      return core::newtonNotConverged();
    }

    // y''' from the second derivative of this step's interpolant,
    // (z1 - z0) / h^2, against that of the last step (or y''(t0)) at the
    // middle of the last step (or at t0):
    //   est = kErrConst h^3 ((z1 - z0) / h^2 - q) / gap
    // written without h^2 in a denominator, which underflows for the
    // smallest steps
    const double gap = 0.5 * (h + hprev_q_);
    if (hprev_q_ == 0.0) {
      est_ = (z1_ - z0_) - (h * h) * qprev_;
    } else {
      est_ = (z1_ - z0_) - (h * (h / hprev_q_)) * qprev_;
    }
    est_ *= kErrConst * (h / gap);
    // passed through the iteration matrix: the step's local error e solves
    // (I - h/2 J) e = truncation error, and (I - h/2 J)^-1 = I + O(h) leaves
    // the order unchanged. Unfiltered, the rule's undamped oscillation of
    // stiff components enters multiplied by h |lambda|: on Robertson's
    // problem that took millions of steps
    ctx.solve(newton_.lu(), est_, dy_);
    // The filter may shrink a component by at most kMaxShrink: the rule
    // carries an error in a component it does not damp (h |lambda| >> 1)
    // for the rest of the span, where the problem's flow would remove it,
    // and on its slow manifold the slow components follow (fully filtered,
    // Van der Pol and HIRES ended 2e-4 and 4e-4 off at RelTol 1e-6; errors
    // left in y2 of Robertson's problem rang until the step collapsed).
    // Where the filter shrinks by more than kNoiseShrink, the unfiltered
    // term is the rule's oscillation, rounding and Newton errors times
    // h |lambda|, and the filtered value stands
    for (int i = 0; i < ctx.n(); ++i) {
      const double f = std::abs(dy_[i]), r = std::abs(est_[i]);
      if (r <= kNoiseShrink * f) dy_[i] = std::max(f, std::min(r, kMaxShrink * f));
    }
    a.err = ctx.errNorm(dy_, y_, ynew_);
    if (!std::isfinite(a.err)) a.finite = false;
    if (a.finite && a.err <= 1.0 && accepted_ >= 2) smoothOscillation(t_new);
    // a step that passes ends on f at its end point exactly: the rule's
    // next step starts from that slope (and differences its Jacobian
    // against it), and the output after the step sees the model evaluated
    // at (t_new, ynew)
    if (a.finite && a.err <= 1.0) {
      ctx.rhs(t_new, ynew_, fnew_);
      if (!fnew_.allFinite()) return core::nonFiniteRates();
    }
    return a;
  }

  // The oscillation left by the rule in a stiff component is +-A from step
  // to step. Against the quadratic q through (tpp, ypp), (tprev, yprev),
  // (t, y) extrapolated to t_new with the Lagrange weights l0, l1, l2 (signs
  // +, -, +), that gives ynew - q(t_new) = -A (1 + |l0| + |l1| + |l2|), while
  // on a smooth solution it is O(h^3). The step's end moves by
  //   c = (I - P)^2 (ynew - q(t_new)) / (1 + |l0| + |l1| + |l2|),
  // P = (I - h/2 J)^-1: c is -A on stiff components, and (h lambda / 2)^2
  // O(h^3) on the others. Per stiff mode, a left oscillation shrinks by a
  // factor ~0.74 per step instead of staying; with c once instead of twice
  // the method is unstable near the imaginary axis (|h lambda| ~ 1.3).
  // z1 moves with ynew so that the interpolant still ends on it.
  // Unsmoothed, an oscillation of 4e-11 in y2 of Robertson's problem (AbsTol
  // 1e-8, where y2 falls to 1e-13) stayed from t ~ 1e5 on; through the rate
  // 3e7 y2^2 it drained y1 by 3e7 A^2 per unit time, whatever the steps
  // (the local error of each step saw 1% of that), until y1 went below 0
  // near t = 3.5e8 and the span ended at 1e11 with y1 = -4.8e7 as a success.
  void smoothOscillation(double t_new) {
    StepContext& ctx = *ctx_;
    // ratios of time differences first: their products would underflow
    // for steps below 1e-154
    const double l0 = ((t_new - tprev_) / (t_ - tprev_)) * ((t_new - tpp_) / (t_ - tpp_));
    const double l1 = ((t_new - t_) / (tprev_ - t_)) * ((t_new - tpp_) / (tprev_ - tpp_));
    const double l2 = ((t_new - t_) / (tpp_ - t_)) * ((t_new - tprev_) / (tpp_ - tprev_));
    const double scale = 1.0 / (1.0 + std::abs(l0) + std::abs(l1) + std::abs(l2));
    fwork_ = scale * (ynew_ - l0 * y_ - l1 * yprev_ - l2 * ypp_);
    for (int k = 0; k < 2; ++k) {
      ctx.solve(newton_.lu(), fwork_, dy_);
      fwork_ -= dy_;
    }
    ynew_ -= fwork_;
    z1_ -= 2.0 * fwork_;
  }

  void accept() override {
    std::swap(ypp_, yprev_);
    tpp_ = tprev_;
    ++accepted_;
    std::swap(yprev_, y_);
    std::swap(y_, ynew_);
    std::swap(z0prev_, z0_);
    std::swap(z1prev_, z1_);
    tprev_ = t_;
    hprev_ = h_;
    t_ = tnew_;
    std::swap(f_, fnew_);
    // divided, not multiplied by 1 / h: that overflows for the smallest steps
    qprev_ = (z1prev_ - z0prev_) / h_;
    hprev_q_ = h_;
    have_prev_ = true;
    newton_.stepAccepted();
  }

  void interpolate(double t, Vec& out) const override {
    const double s = (t - tprev_) / hprev_;
    out = yprev_ + s * z0prev_ + (0.5 * s * s) * (z1prev_ - z0prev_);
  }

  // The published one-step rule (step_controller.hpp) with the cube root
  // of the order-2 estimate taken as such (pow() was a noticeable share of
  // the time per step), except that a growth below kHoldBelow keeps the
  // step: its factored iteration matrix then serves the next step as well
  // (the rule of Hairer and Wanner's implicit Runge-Kutta codes).
  double proposeAfterAccept(double absh, const Attempt& a, bool had_failures) override {
    if (had_failures) return absh;
    // 1.25 = 1 / kSafety; the form avoids a division by a zero estimate
    const double temp = 1.25 * std::cbrt(a.err);
    const double next = temp > 1.0 / core::kMaxGrowth ? absh / temp : core::kMaxGrowth * absh;
    return next >= absh && next < kHoldBelow * absh ? absh : next;
  }

  double t() const override { return t_; }
  const Vec& y() const override { return y_; }

 private:
  StepContext* ctx_ = nullptr;
  double t_ = 0, h_ = 0, tnew_ = 0;
  // diagonal 1/2; factored anew for every new h: an iteration matrix of a
  // nearby step leaves Newton errors that the rule does not damp on stiff
  // components, and on Robertson's problem they rang for 10x the steps.
  // Each solve stops only on a contraction rate measured within it, so after
  // at least two corrections: the rule leaves a Newton error on a stiff
  // component undamped for good, and stopping after one correction on the
  // last step's rate let such errors add up (Robertson's problem, with the
  // step kept while it would grow by less than kHoldBelow, ended 60% off).
  SimplifiedNewton newton_{kD, 0.0, false};
  Vec y_, f_, fnew_, ynew_, z0_, z1_, fwork_, base_, dy_, est_;
  // change of slope over the last step, f1 - f0 (its interpolant's second
  // derivative times its length); before the first step y''(t0) itself.
  // hprev_q_: the length of that step (0 before the first)
  Vec qprev_;
  double hprev_q_ = 0.0;
  // last accepted step, for the interpolant
  double tprev_ = 0, hprev_ = 0;
  Vec yprev_, z0prev_, z1prev_;
  bool have_prev_ = false;
  // the point before the last step's start, for smoothOscillation(), and
  // the steps accepted so far
  double tpp_ = 0;
  Vec ypp_;
  long accepted_ = 0;
};

}  // namespace

IvpResult trapezoidal(const Rhs& f, double t0, double t1, const Vec& y0, const IvpOptions& opt) {
  Trapezoidal m;
  return core::integrate(m, f, t0, t1, y0, opt);
}

}  // namespace solvers
