// Modified Rosenbrock (2,3) pair of Shampine and Reichelt, d = 1/(2 + sqrt 2).
// Step taken with the second-order formula (W-method, L-stable); error
// estimate from the third-order companion (errorOrder() == 2).
// Dense output: the free quadratic interpolant from k1 and k2.
// Per step: one Jacobian df/dy (finite differences, ctx.jacobian) and one
// df/dt by a forward difference in the step direction (one f evaluation,
// counted in rhs_evals; none when the options say f is piecewise constant
// in t), both at the step's start and kept over retries.
// Per attempt: one LU of W = I - h d J, three solves, f(t + h/2, ..) and
// f(t_new, y_new); the latter is the next step's f0 (FSAL).
// Last RHS evaluation before each Step output: f(t_new, y_new).
// Coefficients: L. F. Shampine and M. W. Reichelt, "The MATLAB ODE Suite",
// SIAM J. Sci. Comput. 18 (1997), 1-22 (d = 1/(2 + sqrt 2), e32 = 6 + sqrt 2).
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/jacobian_stepper.hpp"
#include "core/stepper.hpp"

namespace solvers {
namespace {

using core::Attempt;
using core::StepContext;

constexpr double kSqrt2 = 1.41421356237309504880;
constexpr double kD = 1.0 / (2.0 + kSqrt2);  // gamma of the W-method
constexpr double kE32 = 6.0 + kSqrt2;

constexpr double kSqrtEps = 1.4901161193847656e-08;  // sqrt(machine epsilon) = 2^-26

class Rosenbrock23 final : public core::JacobianStepper {
 public:
  int errorOrder() const override { return 2; }

  void start(StepContext& ctx, double t0, const Vec& y0, const Vec& f0) override {
    ctx_ = &ctx;
    const int n = ctx.n();
    t_ = t0;
    y_ = y0;
    f0_ = f0;
    J_.setZero(n, n);  // ctx.jacobian() writes only its pattern's entries
    dfdt_.resize(n);
    k1_.resize(n);
    k2_.resize(n);
    k3_.resize(n);
    f1_.resize(n);
    f2_.resize(n);
    rhs_.resize(n);
    ytmp_.resize(n);
    ynew_.resize(n);
    yold_.resize(n);
    have_derivs_ = false;
  }

  Attempt attempt(double h, double t_new) override {
    Attempt a;
    StepContext& ctx = *ctx_;
    // df/dy and df/dt belong to the step's start: formed once, kept over retries
    if (!have_derivs_) {
      jac_finite_ = ctx.jacobian(t_, y_, f0_, J_);
      have_derivs_ = true;
      tdel_ = 0.0;
    }
    if (!jac_finite_) {
      a.solved = false;
      a.why = "the finite-difference Jacobian is not finite";
      hopeless_ = true;  // a smaller step cannot mend the Jacobian at this point
      return a;
    }
    // the df/dt increment stays inside the step, so a schedule switch beyond
    // t_new does not enter the difference quotient
    const double absh = std::abs(h);
    if (ctx.options().time_dependence == TimeDependence::PiecewiseConstant) {
      if (tdel_ == 0.0) dfdt_.setZero();
      tdel_ = absh;  // zero for every step from here
    } else if (tdel_ == 0.0 || std::abs(tdel_) > absh) {
      const double del = std::min(kSqrtEps * std::max(std::abs(t_), std::abs(t_new)), absh);
      double tdel = t_ + (h >= 0 ? del : -del);
      if (tdel == t_) tdel = t_new;
      tdel_ = tdel - t_;
      ctx.rhs(tdel, y_, f1_);
      dfdt_ = (f1_ - f0_) / tdel_;
      if (!core::allEntriesFinite(dfdt_)) {
        a.finite = false;
        return a;
      }
    }

    const double hd = h * kD;
    ctx.factorIdentityMinus(hd, J_, lu_);  // W = I - h d J
    if (lu_.singular) {
      a.solved = false;
      a.why = "the iteration matrix I - h*d*J is singular";
      return a;
    }

    const bool autonomous = ctx.options().time_dependence == TimeDependence::PiecewiseConstant;
    if (autonomous) {
      ctx.solve(lu_, f0_, k1_);
    } else {
      rhs_ = f0_ + hd * dfdt_;
      ctx.solve(lu_, rhs_, k1_);
    }

    ytmp_ = y_ + (0.5 * h) * k1_;
    ctx.rhs(t_ + 0.5 * h, ytmp_, f1_);
    if (!core::allEntriesFinite(f1_)) {
      a.finite = false;
      return a;
    }
    rhs_ = f1_ - k1_;
    ctx.solve(lu_, rhs_, k2_);
    k2_ += k1_;

    ynew_ = y_ + h * k2_;
    ctx.rhs(t_new, ynew_, f2_);
    if (!core::allEntriesFinite(f2_) || !core::allEntriesFinite(ynew_)) {
      a.finite = false;
      return a;
    }
    rhs_ = f2_ - kE32 * (k2_ - f1_) - 2.0 * (k1_ - f0_);
    if (!autonomous) rhs_ += hd * dfdt_;
    ctx.solve(lu_, rhs_, k3_);

    // local error estimate h/6 (k1 - 2 k2 + k3), weighted as every method is
    rhs_ = (h / 6.0) * (k1_ - 2.0 * k2_ + k3_);
    a.err = ctx.errNorm(rhs_, y_, ynew_);
    if (!std::isfinite(a.err)) a.finite = false;
    h_ = h;
    t_new_ = t_new;
    return a;
  }

  void accept() override {
    yold_ = y_;
    told_ = t_;
    y_ = ynew_;
    t_ = t_new_;
    f0_ = f2_;  // FSAL: f(t_new, y_new) starts the next step
    have_derivs_ = false;
    hopeless_ = false;
  }

  void reject(const Attempt&) override {}

  // Free interpolant of the pair: y(told + s h) = yold + h (s(1-s)/(1-2d) k1 + s(s-2d)/(1-2d) k2)
  void interpolate(double t, Vec& out) const override {
    const double s = (t - told_) / h_;
    const double c1 = s * (1.0 - s) / (1.0 - 2.0 * kD);
    const double c2 = s * (s - 2.0 * kD) / (1.0 - 2.0 * kD);
    out = yold_ + h_ * (c1 * k1_ + c2 * k2_);
  }

  double t() const override { return t_; }
  const Vec& y() const override { return y_; }

 private:
  StepContext* ctx_ = nullptr;
  double t_ = 0, told_ = 0, h_ = 0, t_new_ = 0;
  double tdel_ = 0;  // increment of the df/dt quotient in force (0: none yet)
  bool have_derivs_ = false;
  bool jac_finite_ = true;
  Vec y_, yold_, ynew_, f0_, f1_, f2_, dfdt_, k1_, k2_, k3_, rhs_, ytmp_;
  Mat J_;
  core::DenseLu lu_;
};

}  // namespace

IvpResult rosenbrock23(const Rhs& f, double t0, double t1, const Vec& y0, const IvpOptions& opt) {
  Rosenbrock23 method;
  return core::integrate(method, f, t0, t1, y0, opt);
}

}  // namespace solvers
