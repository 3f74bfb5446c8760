// TR-BDF2: a trapezoidal stage to t + gamma h, then a BDF2 stage to t + h,
// gamma = 2 - sqrt 2, both with the same diagonal coefficient d = gamma / 2,
// so one iteration matrix I - d h J serves both stages (Bank et al. 1985;
// Hosea and Shampine, Analysis and implementation of TR-BDF2, 1996).
// Step taken with order 2; error estimate of order 2 (errorOrder() == 2)
// from the embedded third-order formula of Hosea and Shampine, measured in
// the largest weighted component, like every other method here: each
// component within its tolerance. (The root mean square of the components
// let one component pass at up to sqrt(n) times RelTol; at equal RelTol its
// error was twice that of the max test, and at equal error it saved only
// 7-10 % of the steps.)
// Dense output: cubic Hermite on [t, t + gamma h] and on [t + gamma h, t + h]
// from the stage values and their slopes (interpolate()).
// Last RHS evaluation before each Step output: the last simplified-Newton
// evaluation of the BDF2 stage; its slope z3 / h starts the next step. The
// step does not end on f(t_new, y_new): on stiff components that value
// carries the Newton residual times h |lambda|, and as the next step's z1
// it drove the embedded estimate to 30 times the steps on Van der Pol
// (mu = 1000); a caller that needs the model at y_new evaluates it there.
// Coefficients: below, in the one-step three-stage form of Hosea and
// Shampine (1996): gamma, d, w and the embedded third-order weights.
// Switches: when f depends on t only through values that are constant
// between switch times (TimeDependence::PiecewiseConstant), a failed
// attempt is checked for a switch inside it: f(t, y) at the step's start
// against f(t_new, y) with the same y. A difference can only come from a
// switch, and bisection in t with y held finds it to the smallest step. The
// steps then end on the last time before it, and the step after it starts
// afresh from f just past it: no step straddles the switch. A step across a
// jump of f has an error of order 1 in h, so without this the steps shrank
// towards each switch over many accepted steps and failed attempts. With the
// switch times given (IvpOptions::stop_times) the driver ends the steps on
// them, and no switch is searched for.
#include <algorithm>
#include <cmath>

#include "core/initial_step.hpp"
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

// gamma = 2 - sqrt 2 (L-stable choice with equal diagonal coefficients)
constexpr double kSqrt2 = 1.41421356237309504880168872420969808;
constexpr double kGamma = 2.0 - kSqrt2;
// d = gamma / 2: diagonal coefficient of both stages
constexpr double kD = kGamma / 2.0;
// w = sqrt 2 / 4: weight of z1 and z2 in the BDF2 stage
constexpr double kW = kSqrt2 / 4.0;
// embedded third-order weights (1 - w)/3, (3w + 1)/3, d/3 minus the
// second-order weights w, w, d: the local error estimate
constexpr double kE1 = (1.0 - kW) / 3.0 - kW;
constexpr double kE2 = (3.0 * kW + 1.0) / 3.0 - kW;
constexpr double kE3 = kD / 3.0 - kD;

// a factorisation of the iteration matrix for a step h_lu serves as the
// simplified-Newton matrix of a step h while |h / h_lu - 1| <= kLuReuse (the
// rule of the SUNDIALS BDF codes): the iteration contracts a little slower,
// the formula and its result stay the same
constexpr double kLuReuse = 0.3;

class TrBdf2 final : public core::JacobianStepper {
 public:
  int errorOrder() const override { return 2; }

  void start(StepContext& ctx, double t0, const Vec& y0, const Vec& f0) override {
    ctx_ = &ctx;
    const int n = ctx.n();
    t_ = t0;
    y_ = y0;
    f_ = f0;
    for (Vec* v : {&ynew_, &yg_, &z1_, &z2_, &z3_, &fwork_, &base_, &est_, &fgprev_, &yprev_,
                   &z1prev_, &z2prev_, &z3prev_, &ygprev_}) {
      v->setZero(n);
    }
    newton_.start(n);
    have_prev_stage_ = false;
    // with the switch times given as stop times no step crosses a switch:
    // a failed attempt then costs no probe for one
    piecewise_ = ctx.options().time_dependence == TimeDependence::PiecewiseConstant &&
                 ctx.options().stop_times.empty();
    fstart_.setZero(n);
    fprobe_.setZero(n);
    have_fstart_ = false;
    switch_ = false;
  }

  Attempt attempt(double h, double t_new) override {
    Attempt a;
    hopeless_ = false;
    StepContext& ctx = *ctx_;
    const double tg = t_ + kGamma * h;
    h_ = h;
    tnew_ = t_new;
    for (;;) {
      if (!newton_.hasJacobian()) {
        // the slope carried from the last step is a Newton iterate: the
        // difference quotients need f at the point itself (just past the
        // switch when the point is the last time before one)
        const double tf = have_fstart_ ? tfrom_ : t_;
        ctx.rhs(tf, y_, fwork_);
        if (!fwork_.allFinite()) return core::nonFiniteRates();
        newton_.formJacobian(ctx, tf, y_, fwork_);
        f_ = fwork_;
      }
      const SimplifiedNewton::Matrix m = newton_.factorFor(ctx, h);
      if (m == SimplifiedNewton::Matrix::Stale) continue;
      if (m == SimplifiedNewton::Matrix::Singular) {
        // a Jacobian that is not finite spoils I - d h J for every h
        hopeless_ = !newton_.jacobianFinite();
        return core::singularIterationMatrix();
      }

      z1_ = h * f_;
      // trapezoidal stage: yg = y + d z1 + d z2, z2 = h f(tg, yg)
      if (have_prev_stage_ && t_ != tgprev_) {
        // slope extrapolated linearly from the last step's stage point
        const double s = (tg - t_) / (t_ - tgprev_);
        z2_ = h * (f_ + s * (f_ - fgprev_));
      } else {
        z2_ = z1_;
      }
      base_ = y_ + kD * z1_;
      Newton r = newton_.solve(ctx, tg, h, base_, y_, z2_, yg_);
      if (r == Newton::Converged) {
        // BDF2 stage: ynew = y + w z1 + w z2 + d z3, z3 = h f(t_new, ynew)
        z3_ = z1_ + (z2_ - z1_) * (1.0 / kGamma);
        base_ = y_ + kW * (z1_ + z2_);
        r = newton_.solve(ctx, t_new, h, base_, y_, z3_, ynew_);
      }
      if (r == Newton::NonFinite) return core::nonFiniteRates();
      if (r == Newton::Converged) break;
      if (newton_.retryAfterFailure(h)) continue;
      return core::newtonNotConverged();
    }

    // error estimate: the embedded third-order result minus the step's.
    // Used as it is: TR-BDF2 damps stiff components, so its stages stay
    // bounded there and the estimate with them. Passed through
    // (I - d h J)^-1 as well, it came out smaller on the slow components
    // too, and the global error grew to several times what it is now
    est_ = kE1 * z1_ + kE2 * z2_ + kE3 * z3_;
    a.err = ctx.errNorm(est_, y_, ynew_);
    if (!std::isfinite(a.err)) a.finite = false;
    return a;
  }

  void accept() override {
    std::swap(yprev_, y_);
    std::swap(y_, ynew_);
    std::swap(z1prev_, z1_);
    std::swap(z2prev_, z2_);
    std::swap(z3prev_, z3_);
    std::swap(ygprev_, yg_);
    tprev_ = t_;
    hprev_ = h_;
    t_ = tnew_;
    tgprev_ = tprev_ + kGamma * h_;
    // divided, not multiplied by 1 / h: that overflows for the smallest steps
    fgprev_ = z2prev_ / h_;
    f_ = z3prev_ / h_;
    have_prev_stage_ = true;
    newton_.stepAccepted();
    have_fstart_ = false;
    if (switch_) {
      if (std::abs(t_ - switch_lo_) <= std::abs(switch_hi_ - switch_lo_)) {
        switch_ = false;
        startPastSwitch();
      } else if (!beforeSwitch(t_)) {
        switch_ = false;  // crossed it in a step that passed all the same
      }
    }
  }

  void reject(const Attempt& a) override {
    if (piecewise_ && !switch_ && a.finite) findSwitch();
  }

  double proposeAfterFailure(double absh, const Attempt& a, int failures) override {
    const double h = core::JacobianStepper::proposeAfterFailure(absh, a, failures);
    // an attempt across the switch: the next one ends just before it,
    // unless that is no shorter (the driver stretched the step to land on
    // the span's end): then the rule's shorter step
    if (switch_ && h > 0.0 && !beforeSwitch(tnew_)) {
      const double left = std::abs(switch_lo_ - t_);
      if (left < 0.9 * absh) return left;
    }
    return h;
  }

  void interpolate(double t, Vec& out) const override {
    const double s = (t - tprev_) / hprev_;
    if (s <= kGamma) {
      hermite(s / kGamma, yprev_, kGamma, z1prev_, ygprev_, z2prev_, out);
    } else {
      hermite((s - kGamma) / (1.0 - kGamma), ygprev_, 1.0 - kGamma, z2prev_, y_, z3prev_, out);
    }
  }

  // The published one-step rule (step_controller.hpp) with the cube root
  // of the order-2 estimate taken as such: pow() was a noticeable share of
  // the time per step.
  double proposeAfterAccept(double absh, const Attempt& a, bool had_failures) override {
    if (had_failures) return toSwitch(absh);
    // 1.25 = 1 / kSafety; the form avoids a division by a zero estimate
    const double temp = 1.25 * std::cbrt(a.err);
    return toSwitch(temp > 1.0 / core::kMaxGrowth ? absh / temp : core::kMaxGrowth * absh);
  }

  // On a stop time (a switch of f): as past a switch found from a failed
  // attempt, the next step starts from f there from the right, and the last
  // step's stages say nothing about the slopes past it; the Jacobian and
  // its factorisation stay (the Newton iteration refreshes them when it
  // converges slowly).
  void restartAtSwitch(StepContext&, const Vec& f_right) override {
    f_ = f_right;
    have_prev_stage_ = false;
    fstart_ = f_right;
    have_fstart_ = true;
    tfrom_ = t_;
    switch_ = false;
  }

  double t() const override { return t_; }
  const Vec& y() const override { return y_; }

 private:
  // t lies before the last time ahead of the known switch (or on it)
  bool beforeSwitch(double t) const { return (switch_lo_ - t) * ctx_->dir() >= 0.0; }

  // A step of magnitude absh from the current point, shortened to end on
  // the last time before a known switch when it would cross it or stop
  // just short of it
  double toSwitch(double absh) const {
    if (!switch_) return absh;
    const double left = std::abs(switch_lo_ - t_);
    return 1.1 * absh >= left ? left : absh;
  }

  // After a failed attempt from t_ to tnew_: a switch in between shows as
  // f(tnew_, y_) != f(t_, y_) in any bit; bisection with y_ held then
  // brackets it, switch_lo_ the last time on f(t_, y_), switch_hi_ a time
  // past it, at most the smallest step apart
  void findSwitch() {
    StepContext& ctx = *ctx_;
    if (!have_fstart_) {
      ctx.rhs(t_, y_, fstart_);
      have_fstart_ = true;
      tfrom_ = t_;
    }
    auto same = [&](double t) {
      ctx.rhs(t, y_, fprobe_);
      return (fprobe_.array() == fstart_.array()).all();
    };
    if (!fstart_.allFinite() || same(tnew_)) return;
    double lo = tfrom_, hi = tnew_;
    while (std::abs(hi - lo) > core::minStep(hi)) {
      const double mid = lo + 0.5 * (hi - lo);
      if (mid == lo || mid == hi) break;
      (same(mid) ? lo : hi) = mid;
    }
    switch_lo_ = lo;
    switch_hi_ = hi;
    if (lo == tfrom_) {
      // on the switch already: only the slopes carried from before it are wrong
      startPastSwitch();
      return;
    }
    switch_ = true;
  }

  // At the last time before the switch: the next step starts from f just
  // past it, and the last step's stages say nothing about the slopes there
  void startPastSwitch() {
    ctx_->rhs(switch_hi_, y_, f_);
    have_prev_stage_ = false;
    // later probes from this point compare with the slopes past the switch
    fstart_ = f_;
    have_fstart_ = true;
    tfrom_ = switch_hi_;
  }

  // Cubic Hermite at s in [0, 1] between (ya, slope za / len) and
  // (yb, slope zb / len) over an interval of len * h; za, zb are h * f.
  static void hermite(double s, const Vec& ya, double len, const Vec& za, const Vec& yb,
                      const Vec& zb, Vec& out) {
    const double s2 = s * s, s3 = s2 * s;
    const double h00 = 2 * s3 - 3 * s2 + 1, h10 = s3 - 2 * s2 + s;
    const double h01 = -2 * s3 + 3 * s2, h11 = s3 - s2;
    out = h00 * ya + (h10 * len) * za + h01 * yb + (h11 * len) * zb;
  }

  StepContext* ctx_ = nullptr;
  double t_ = 0, h_ = 0, tnew_ = 0;
  // both stages: z = h f(ts, base + d z) with I - d h J; a factorisation
  // serves nearby steps (kLuReuse), and a stage may stop after one
  // correction on the contraction rate of an earlier stage
  SimplifiedNewton newton_{kD, kLuReuse, true};
  Vec y_, f_, ynew_, yg_, z1_, z2_, z3_, fwork_, base_, est_;
  // last accepted step, for the interpolant and the stage predictor
  double tprev_ = 0, hprev_ = 0, tgprev_ = 0;
  Vec yprev_, z1prev_, z2prev_, z3prev_, ygprev_, fgprev_;
  bool have_prev_stage_ = false;
  // switches of f in t (see the top of this file)
  bool piecewise_ = false;
  Vec fstart_, fprobe_;       // f(tfrom_, y_) and the probe f(ts, y_)
  bool have_fstart_ = false;  // fstart_ holds f(tfrom_, y_) for the current point
  double tfrom_ = 0;          // t_, or a time just past a switch on t_
  bool switch_ = false;       // a switch is known ahead, in (switch_lo_, switch_hi_]
  double switch_lo_ = 0, switch_hi_ = 0;
};

}  // namespace

IvpResult trBdf2(const Rhs& f, double t0, double t1, const Vec& y0, const IvpOptions& opt) {
  TrBdf2 m;
  return core::integrate(m, f, t0, t1, y0, opt);
}

}  // namespace solvers
