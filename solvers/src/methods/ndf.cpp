// Klopfenstein-Shampine numerical differentiation formulas, orders 1 to 5,
// quasi-constant step size, in backward-difference form.
// Step taken with the NDF of the current order k; error estimate from the
// corrector's change, order k (errorOrder() == k, which varies).
// Dense output: the polynomial of degree k through the last k + 1 points,
// from the backward differences (interpolate()).
// Last RHS evaluation before each Step output: the last Newton iterate's
// f(t_new, y), evaluated before the final correction (no evaluation at y_new).
// Nonlinear solve: simplified Newton with M = I - (h / alpha_k) J; J (finite
// differences at the predicted point) is kept while Newton converges and
// renewed only when it fails to; M is refactored only when h, k or J change.
// Coefficients: L. F. Shampine and M. W. Reichelt, "The MATLAB ODE Suite",
// SIAM J. Sci. Comput. 18 (1997), 1-22 (kappa_k, gamma_k, error constants,
// order-selection safety factors); a step change re-samples the
// interpolating polynomial held by the backward differences on the new
// spacing, as described there.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/initial_step.hpp"
#include "core/stepper.hpp"

namespace solvers {
namespace {

using core::Attempt;
using core::StepContext;

constexpr int kMaxOrder = 5;
// kappa_k of the NDFs (index k - 1); kappa = 0 would give the BDFs
constexpr std::array<double, kMaxOrder> kKappa = {-0.1850, -1.0 / 9.0, -0.0823, -0.0415, 0.0};
// gamma_k = sum_{j=1..k} 1/j (index k - 1)
constexpr std::array<double, kMaxOrder> kGamma = {
    1.0, 1.0 + 1.0 / 2.0, 1.0 + 1.0 / 2.0 + 1.0 / 3.0, 1.0 + 1.0 / 2.0 + 1.0 / 3.0 + 1.0 / 4.0,
    1.0 + 1.0 / 2.0 + 1.0 / 3.0 + 1.0 / 4.0 + 1.0 / 5.0};

// alpha_k = (1 - kappa_k) gamma_k: the corrector reads
//   alpha_k (y_new - y_pred) + sum_{m=1..k} gamma_m nabla^m y_n = h f(t_new, y_new)
constexpr double alpha(int k) { return (1.0 - kKappa[k - 1]) * kGamma[k - 1]; }
// error constant of order k: kappa_k gamma_k + 1/(k+1); order kMaxOrder + 1
// (only for the raise estimate, never stepped with) is the BDF's 1/(k+1)
constexpr double errConst(int k) {
  return (k <= kMaxOrder ? kKappa[k - 1] * kGamma[k - 1] : 0.0) + 1.0 / (k + 1);
}

constexpr int kMaxNewtonIters = 4;   // per solve
constexpr double kDivergence = 0.9;  // contraction rate above this: give up the solve
// Newton stops when the estimated error of its iterate, rate / (1 - rate)
// times the last correction, is within the local error tolerance (errNorm
// units). The error estimate sees the iteration error only through
// errConst(k) |d|, a tenth or less of its size, so it must be bounded by
// itself. (A stop at |del| below a tenth of the largest d the error test
// passes, 1 / errConst(k), with an unmeasured rate taken as 1, let iterates
// 2 to 10 tolerances off pass for converged after one iteration; on
// Robertson's problem with AbsTol 1e-8 they drove y1 below 0, and the
// solution then grew to 1e7.) 0.3 and 0.5 cost 1-3% more evaluations on the
// stiff scenarios for no better accuracy.
constexpr double kNewtonTol = 1.0;
// the measured rate may fall by at most this factor per iteration: one lucky
// small correction does not make the next solve stop too early
constexpr double kRateDecay = 0.3;
constexpr double kNewtonFailShrink = 0.3;  // step factor after a solve failure with a fresh J
constexpr double kEps = std::numeric_limits<double>::epsilon();

// Safety factors of the order-selection rule, smaller for the order kept
// (1.2) than for a lower (1.3) or higher (1.4) order, so that a change must
// pay for itself.
constexpr double kSafetyKeep = 1.2, kSafetyLower = 1.3, kSafetyRaise = 1.4;
constexpr double kMaxGrowth = 10.0;  // per step change
// steps at one h and k, beyond the order, before h or k may change: the
// quasi-constant-step rule (k + 2 also makes nabla^(k+2) known for the
// order-raise estimate)
constexpr int kSettleSteps = 2;
constexpr double kMaxShrink = 0.1;   // first error-test failure
constexpr double kRetryShrink = 0.5;  // further failures of one step

// C_j(s) = s (s+1) ... (s+j-1) / j!: the Newton backward-difference basis,
// y(t_n + s h) = y_n + sum_j C_j(s) nabla^j y_n.
double basis(int j, double s) {
  double c = 1.0;
  for (int i = 0; i < j; ++i) c *= (s + i) / (i + 1);
  return c;
}

class Ndf final : public core::Stepper {
 public:
  // Variable order: the order of the error estimate is the current order.
  int errorOrder() const override { return k_; }

  void start(StepContext& ctx, double t0, const Vec& y0, const Vec& f0) override {
    ctx_ = &ctx;
    const int n = ctx.n();
    t_ = t0;
    y_ = y0;
    yprev_ = y0;
    dif_.setZero(n, kMaxOrder + 3);
    // nabla y at spacing h_dif_ is h_dif_ * f0; the first attempt rescales it
    h_dif_ = ctx.dir();
    dif_.col(0) = h_dif_ * f0;
    k_ = 1;
    k_step_ = 1;
    J_.setZero(n, n);  // ctx.jacobian() writes only its pattern's entries
    M_.resize(n, n);
    ypred_.resize(n);
    psi_.resize(n);
    d_.resize(n);
    del_.resize(n);
    fnew_.resize(n);
    fpred_.resize(n);
    res_.resize(n);
    ynew_.resize(n);
    // the Jacobian at the start costs no extra evaluation: f0 is given
    jac_finite_ = ctx.jacobian(t0, y0, f0, J_);
    jac_fresh_ = true;
    lu_valid_ = false;
    rate_ = 1.0;
    steps_same_ = 0;
  }

  Attempt attempt(double h, double t_new) override {
    StepContext& ctx = *ctx_;
    Attempt a;
    hopeless_ = false;
    if (h != h_dif_) {
      rescale(h / h_dif_);
      h_dif_ = h;
    }
    const int k = k_;

    // predictor: the extrapolated polynomial; psi: the known part of the corrector
    ypred_ = y_;
    psi_.setZero();
    for (int j = 0; j < k; ++j) {
      ypred_ += dif_.col(j);
      psi_ += (kGamma[j] / alpha(k)) * dif_.col(j);
    }
    const double hg = h / alpha(k);

    bool have_fpred = false;
    for (int pass = 0;; ++pass) {
      if (!jac_finite_) {
        a.solved = false;
        a.why = "the finite-difference Jacobian is not finite";
        hopeless_ = true;
        return a;
      }
      if (!lu_valid_ || lu_hg_ != hg) {
        M_ = -hg * J_;
        M_.diagonal().array() += 1.0;
        ctx.factor(M_, lu_);
        lu_hg_ = hg;
        lu_valid_ = true;
        rate_ = 1.0;  // unknown for the new matrix
      }
      if (lu_.singular) {
        a.solved = false;
        a.why = "the iteration matrix is singular";
        return a;
      }
      const Solve s = newton(t_new, hg, have_fpred);
      if (s == Solve::NonFinite) {
        a.finite = false;
        return a;
      }
      if (s == Solve::Converged) break;
      // slow or diverging: a Jacobian from an earlier step may be to blame;
      // renew it once (at the predicted point, whose f the solve left in
      // fpred_) before giving the step size up
      if (jac_fresh_ || pass > 0) {
        a.solved = false;
        a.why = "the Newton iteration did not converge";
        return a;
      }
      jac_finite_ = ctx.jacobian(t_new, ypred_, fpred_, J_);
      jac_fresh_ = true;
      lu_valid_ = false;
      have_fpred = true;
      rate_ = 1.0;
    }

    a.err = errConst(k) * ctx.errNorm(d_, y_, ynew_);
    if (!std::isfinite(a.err)) a.finite = false;
    t_new_ = t_new;
    return a;
  }

  void accept() override {
    const int k = k_;
    // nabla^(k+2), nabla^(k+1), then the lower differences at the new point
    dif_.col(k + 1) = d_ - dif_.col(k);
    dif_.col(k) = d_;
    for (int j = k - 1; j >= 0; --j) dif_.col(j) += dif_.col(j + 1);
    yprev_ = y_;
    y_ = ynew_;
    t_ = t_new_;
    steps_same_ = (h_dif_ == h_last_ && k == k_step_) ? steps_same_ + 1 : 1;
    h_last_ = h_dif_;
    k_step_ = k;
    jac_fresh_ = false;
  }

  // Order and step selection of the quasi-constant-step NDF code: once
  // k + 2 steps were taken at one step size and order (so that nabla^(k+2)
  // is known), the estimates for orders k - 1, k and k + 1 come from the
  // difference table, and the order that allows the largest step wins; h
  // changes only when that step is larger (a failure shrinks it). Holding h
  // keeps the iteration matrix and its LU. Overrides the one-step rule of
  // the base class because the order changes here and the step is held
  // between changes.
  double proposeAfterAccept(double absh, const Attempt& a, bool had_failures) override {
    if (had_failures) return absh;  // no growth right after a rejection
    const int k = k_;
    double hopt = absh * growth(a.err, k, kSafetyKeep);
    if (steps_same_ < k + kSettleSteps) return absh;
    int kopt = k;
    if (k > 1) {
      res_ = dif_.col(k - 1);  // nabla^k at the new point
      const double errkm1 = errConst(k - 1) * ctx_->errNorm(res_, yprev_, y_);
      const double hkm1 = absh * growth(errkm1, k - 1, kSafetyLower);
      if (hkm1 > hopt) {
        hopt = hkm1;
        kopt = k - 1;
      }
    }
    if (k < kMaxOrder) {
      res_ = dif_.col(k + 1);  // nabla^(k+2) at the new point
      const double errkp1 = errConst(k + 1) * ctx_->errNorm(res_, yprev_, y_);
      const double hkp1 = absh * growth(errkp1, k + 1, kSafetyRaise);
      if (hkp1 > hopt) {
        hopt = hkp1;
        kopt = k + 1;
      }
    }
    if (hopt > absh) {
      k_ = kopt;
      return hopt;
    }
    return absh;
  }

  // After an error-test failure: shrink by the estimate for the order in
  // use, or drop an order when that allows the larger step; after repeated
  // failures halve, and from the third on restart at order 1 (a jump in f,
  // such as a forcing switch, spoils the higher differences). After a solve
  // failure: cut by kNewtonFailShrink. Overrides the one-step rule of the
  // base class because the order may drop here.
  double proposeAfterFailure(double absh, const Attempt& a, int failures) override {
    if (hopeless_) return 0.0;  // the smallest step next, then the span ends
    if (!a.finite) return 0.25 * absh;
    if (!a.solved) return kNewtonFailShrink * absh;
    const int k = k_;
    if (failures > 1) {
      if (failures > 2 && k > 1) k_ = 1;  // the history is not to be trusted
      return kRetryShrink * absh;
    }
    double hnew = absh * std::max(kMaxShrink, 1.0 / (kSafetyKeep * std::pow(a.err, 1.0 / (k + 1))));
    if (k > 1) {
      Vec& v = res_;
      v = dif_.col(k - 1) + d_;  // nabla^k at the attempted point
      const double errkm1 = errConst(k - 1) * ctx_->errNorm(v, y_, ynew_);
      const double hkm1 =
          absh * std::max(kMaxShrink, 1.0 / (kSafetyLower * std::pow(errkm1, 1.0 / k)));
      if (hkm1 > hnew) {
        hnew = std::min(hkm1, absh);
        k_ = k - 1;
      }
    }
    return std::min(hnew, absh);
  }

  // On a switch of f (start() has begun afresh there, at order 1 with the
  // Jacobian at the switch): the starting step.
  double stepAfterSwitch(const StepContext& ctx, const Vec& f_right, double hmax,
                         double) const override {
    return initialStep(ctx, t_, y_, f_right, hmax);
  }

  // The NDF starts at order 1: the first step comes from the second
  // derivative J f0 (the error of order 1 is about h^2 |y''| errConst(1)),
  // limited by the first derivative; the base-class rule for one-step pairs
  // sees f0 only and starts far too small on problems that begin near a slow
  // manifold or far too large on stiff transients.
  double initialStep(const StepContext& ctx, double t0, const Vec& y0, const Vec& f0,
                     double hmax) const override {
    const int n = ctx.n();
    double r1 = 0.0, r2 = 0.0;
    for (int i = 0; i < n; ++i) {
      const double wt = std::max(std::abs(y0[i]), ctx.atol()[i] / ctx.rtol());
      r1 = std::max(r1, std::abs(f0[i]) / wt);
      double ypp = 0.0;
      for (int j = 0; j < n; ++j) ypp += J_(i, j) * f0[j];
      if (!std::isfinite(ypp)) ypp = 0.0;
      r2 = std::max(r2, std::abs(ypp) / wt);
    }
    const double rtol = ctx.rtol();
    // 1.25 = 1 / 0.8 safety
    double rh = 1.25 * std::sqrt(0.5 * r2 / rtol);
    rh = std::max(rh, 1.25 * r1 / std::sqrt(rtol));
    double absh = hmax;
    if (absh * rh > 1.0) absh = 1.0 / rh;
    return std::max(absh, core::minStep(t0));
  }

  // Polynomial through the last k + 1 points, from the differences at t():
  // y(t_n+1 + s h) = y_n+1 + sum_j C_j(s) nabla^j y_n+1, s in [-1, 0].
  void interpolate(double t, Vec& out) const override {
    const double s = (t - t_) / h_last_;
    out = y_;
    for (int j = 1; j <= k_step_; ++j) out += basis(j, s) * dif_.col(j - 1);
  }

  double t() const override { return t_; }
  const Vec& y() const override { return y_; }

 private:
  enum class Solve { Converged, Failed, NonFinite };

  static double growth(double err, int k, double safety) {
    const double temp = safety * std::pow(err, 1.0 / (k + 1));
    return temp > 1.0 / kMaxGrowth ? 1.0 / temp : kMaxGrowth;
  }

  // Differences of the same polynomial at spacing ratio * h_dif_: the
  // interpolating polynomial of degree k through y_n, y_n-1, ... is
  // re-sampled on the new grid (columns above k are invalid afterwards).
  void rescale(double ratio) {
    const int k = k_;
    // D(j, m) = nabla'^m C_j at s = 0 on the grid s = 0, -ratio, -2 ratio, ...
    double D[kMaxOrder + 1][kMaxOrder + 1] = {};
    for (int j = 1; j <= k; ++j) {
      for (int m = 1; m <= j; ++m) {
        double sum = 0.0, binom = 1.0;
        for (int i = 0; i <= m; ++i) {
          sum += ((i % 2) ? -binom : binom) * basis(j, -i * ratio);
          binom = binom * (m - i) / (i + 1);
        }
        D[j][m] = sum;
      }
    }
    for (int m = 1; m <= k; ++m) {
      // column m - 1 is read by later m only through columns >= m: go upward
      res_ = D[m][m] * dif_.col(m - 1);
      for (int j = m + 1; j <= k; ++j) res_ += D[j][m] * dif_.col(j - 1);
      dif_.col(m - 1) = res_;
    }
    for (int j = k; j < dif_.cols(); ++j) dif_.col(j).setZero();
  }

  // Simplified Newton on d = y_new - y_pred:
  //   M del = hg f(t_new, y_pred + d) - psi - d,   d += del.
  // Converged when rate / (1 - rate) |del|, the estimated distance of the
  // iterate from the solution, is within kNewtonTol, rate being the
  // contraction rate measured with the same matrix (kept from step to step
  // while the matrix is kept): with a known good rate one iteration does;
  // after a refactorisation the rate is unknown until a second iteration
  // measures it. A correction below rounding level also ends the solve.
  Solve newton(double t_new, double hg, bool have_fpred) {
    StepContext& ctx = *ctx_;
    d_.setZero();
    ynew_ = ypred_;
    // |y| / max(|y|, atol/rtol) <= 1: increments below this are rounding
    const double minnrm = 100.0 * kEps / ctx.rtol();
    // rate_ < 1: measured in earlier solves with this matrix
    bool rate_known = rate_ < 1.0;
    double rate = rate_, prev = 0.0;
    for (int iter = 1; iter <= kMaxNewtonIters; ++iter) {
      if (iter == 1 && have_fpred) {
        fnew_ = fpred_;
      } else {
        ctx.rhs(t_new, ynew_, fnew_);
        if (iter == 1) fpred_ = fnew_;
      }
      if (!fnew_.allFinite()) return Solve::NonFinite;
      res_ = hg * fnew_ - psi_ - d_;
      ctx.solve(lu_, res_, del_);
      if (!del_.allFinite()) return Solve::Failed;
      d_ += del_;
      ynew_ = ypred_ + d_;
      const double nrm = ctx.iterNorm(del_, y_, ynew_);
      const double ratio = iter > 1 ? nrm / prev : 0.0;
      if (iter > 1) {
        rate = rate_known ? std::max(kRateDecay * rate, ratio) : ratio;
        rate_known = true;
      }
      if (nrm <= minnrm || (rate_known && rate < 1.0 && rate / (1.0 - rate) * nrm <= kNewtonTol)) {
        rate_ = rate;
        return Solve::Converged;
      }
      // slow contraction fails only an iterate still far from the solution:
      // corrections far below the tolerance that shrink slowly are accepted
      // above (a slow mode of a stale matrix at rounding level)
      if (iter > 1 && !(ratio <= kDivergence)) return Solve::Failed;
      prev = nrm;
    }
    return Solve::Failed;
  }

  StepContext* ctx_ = nullptr;
  double t_ = 0, t_new_ = 0;
  double h_dif_ = 1.0;   // signed spacing the difference table holds
  double h_last_ = 0.0;  // signed size of the last accepted step
  int k_ = 1;            // order for the next attempt
  int k_step_ = 1;       // order of the last accepted step
  int steps_same_ = 0;   // accepted steps in a row at one h and k
  Vec y_, yprev_, ynew_, ypred_, psi_, d_, del_, fnew_, fpred_, res_;
  Mat dif_;  // column j: nabla^(j+1) y at the current point, spacing h_dif_
  Mat J_, M_;
  core::DenseLu lu_;
  double lu_hg_ = 0.0;
  bool lu_valid_ = false;
  bool jac_fresh_ = false;   // J formed since the last accepted step
  bool jac_finite_ = true;
  double rate_ = 1.0;  // Newton contraction rate with the current matrix
  bool hopeless_ = false;
};

}  // namespace

IvpResult ndf(const Rhs& f, double t0, double t1, const Vec& y0, const IvpOptions& opt) {
  Ndf method;
  return core::integrate(method, f, t0, t1, y0, opt);
}

}  // namespace solvers
