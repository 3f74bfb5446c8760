// Variable-order, variable-step Adams-Bashforth-Moulton PECE, orders 1 to 12,
// in the modified-divided-difference form of Shampine and Gordon (Computer
// Solution of Ordinary Differential Equations: the Initial Value Problem,
// Freeman 1975, subroutines STEP and INTRP).
// Each step: predict with Adams-Bashforth of order k, evaluate, correct with
// Adams-Moulton of order k + 1 (local extrapolation), evaluate.
// Error estimates at orders k - 2 .. k + 1 choose the order and the step.
// Dense output: the Adams interpolating polynomial through the difference
// table (INTRP), for refine > 1.
// Last RHS evaluation before each Step output: f(t_new, y_new) (the final E).
// Norm: the suite's weighted max norm (max(|y|, |p|, atol/rtol)) instead of
// the book's weighted RMS norm, so that err <= 1 means "within RelTol".
#include <algorithm>
#include <array>
#include <limits>
#include <cmath>

#include "core/initial_step.hpp"
#include "core/stepper.hpp"

namespace solvers {
namespace {

using core::Attempt;
using core::StepContext;

constexpr int kMaxOrder = 12;  // highest Adams order; the table holds kMaxOrder + 2 columns

// |gamma*_k|: error constants of the Adams-Moulton formulas, k = 1..13
// (Shampine and Gordon, table GSTR).
constexpr std::array<double, 13> kGstr = {0.5,     0.0833,  0.0417,  0.0264,  0.0188,
                                          0.0143,  0.0114,  0.00936, 0.00789, 0.00679,
                                          0.00592, 0.00524, 0.00468};

class AdamsBashforthMoulton final : public core::Stepper {
 public:
  int errorOrder() const override { return cur_.k; }

  void start(StepContext& ctx, double t0, const Vec& y0, const Vec& f0) override {
    ctx_ = &ctx;
    const int n = ctx.n();
    cur_.phi.setZero(n, kMaxOrder + 2);
    cur_.phi.col(0) = f0;
    cur_.t = t0;
    cur_.y = y0;
    cur_.yp = f0;
    cur_.k = 1;
    cur_.kold = 0;
    cur_.ns = 0;
    cur_.hold = 0.0;
    cur_.phase1 = true;
    cur_.g.fill(0.0);
    cur_.g[0] = 1.0;
    cur_.g[1] = 0.5;
    cur_.sig.fill(0.0);
    cur_.sig[0] = 1.0;
    trial_ = cur_;
    p_.resize(n);
    wt_.resize(n);
    diff_.resize(n);
  }

  double initialStep(const StepContext& ctx, double t0, const Vec& y0, const Vec& f0,
                     double hmax) const override {
    // first step of order 1: keep h^2 |y''| / 2 well inside the tolerance
    double s = 0.0;
    for (int i = 0; i < ctx.n(); ++i) {
      s = std::max(s, std::abs(f0[i]) / std::max(std::abs(y0[i]), ctx.atol()[i] / ctx.rtol()));
    }
    double absh = hmax;
    if (16.0 * s * s * absh * absh > ctx.rtol()) absh = 0.25 * std::sqrt(ctx.rtol()) / s;
    return std::max(absh, core::minStep(t0));
  }

  Attempt attempt(double h, double t_new) override {
    trial_ = cur_;
    State& s = trial_;
    const int n = ctx_->n();
    const int k = s.k;
    const int kp1 = k + 1, kp2 = k + 2, km1 = k - 1, km2 = k - 2;

    // --- coefficients for this step (1-based indices as in the book; arrays 0-based)
    if (h != s.hold) s.ns = 0;
    if (s.ns <= s.kold) ++s.ns;
    const int ns = s.ns, nsp1 = ns + 1;
    if (k >= ns) {
      beta(s, ns) = 1.0;
      alpha(s, ns) = 1.0 / ns;
      double temp1 = h * ns;
      sig(s, nsp1) = 1.0;
      for (int i = nsp1; i <= k; ++i) {
        const double temp2 = psi(s, i - 1);
        psi(s, i - 1) = temp1;
        beta(s, i) = beta(s, i - 1) * psi(s, i - 1) / temp2;
        temp1 = temp2 + h;
        alpha(s, i) = h / temp1;
        sig(s, i + 1) = i * alpha(s, i) * sig(s, i);
      }
      psi(s, k) = temp1;
      if (ns <= 1) {
        for (int iq = 1; iq <= k; ++iq) {
          v(s, iq) = 1.0 / (iq * (iq + 1.0));
          w(s, iq) = v(s, iq);
        }
      } else {
        if (k > s.kold) {  // order raised: new diagonal entry of v
          v(s, k) = 1.0 / (k * (k + 1.0));
          for (int j = 1; j <= ns - 2; ++j) {
            const int i = k - j;
            v(s, i) -= alpha(s, j + 1) * v(s, i + 1);
          }
        }
        const double temp5 = alpha(s, ns);
        for (int iq = 1; iq <= kp1 - ns; ++iq) {
          v(s, iq) -= temp5 * v(s, iq + 1);
          w(s, iq) = v(s, iq);
        }
        g(s, nsp1) = w(s, 1);
      }
      for (int i = ns + 2; i <= kp1; ++i) {
        const double temp6 = alpha(s, i - 1);
        for (int iq = 1; iq <= kp2 - i; ++iq) w(s, iq) -= temp6 * w(s, iq + 1);
        g(s, i) = w(s, 1);
      }
    }

    // --- predict: phi -> phi*, then the Adams-Bashforth value p
    for (int i = nsp1; i <= k; ++i) s.phi.col(i - 1) *= beta(s, i);
    s.phi.col(kp2 - 1) = s.phi.col(kp1 - 1);
    s.phi.col(kp1 - 1).setZero();
    p_.setZero();
    for (int j = 1; j <= k; ++j) {
      const int i = kp1 - j;
      p_ += g(s, i) * s.phi.col(i - 1);
      s.phi.col(i - 1) += s.phi.col(i);
    }
    p_ = s.y + h * p_;
    Vec& yp = s.yp;
    ctx_->rhs(t_new, p_, yp);
    Attempt a;
    if (!p_.allFinite() || !yp.allFinite()) {
      a.finite = false;
      a.err = std::numeric_limits<double>::infinity();
      knew_ = 1;
      return a;
    }

    // --- error estimates at orders k, k-1, k-2 (scaled so that 1 is the tolerance)
    for (int i = 0; i < n; ++i) {
      wt_[i] = std::max({std::abs(s.y[i]), std::abs(p_[i]), ctx_->atol()[i] / ctx_->rtol()}) *
               ctx_->rtol();
    }
    diff_ = yp - s.phi.col(0);
    const double absh = std::abs(h);
    double erkm2 = 0.0, erkm1 = 0.0;
    if (km2 > 0) erkm2 = absh * sig(s, km1) * kGstr[km2 - 1] * wnorm(s.phi.col(km1 - 1) + diff_);
    if (km2 >= 0) erkm1 = absh * sig(s, k) * kGstr[km1 - 1] * wnorm(s.phi.col(k - 1) + diff_);
    const double temp5 = absh * wnorm(diff_);
    a.err = temp5 * (g(s, k) - g(s, kp1));
    double erk = temp5 * sig(s, kp1) * kGstr[k - 1];
    int knew = k;
    if (km2 > 0 && std::max(erkm1, erkm2) <= erk) knew = km1;
    if (km2 == 0 && erkm1 <= 0.5 * erk) knew = km1;
    knew_ = knew;
    erk_ = erk;
    if (!(a.err <= 1.0)) return a;

    // --- correct (Adams-Moulton, order k + 1) and evaluate
    s.kold = k;
    s.hold = h;
    s.y = p_ + (h * g(s, kp1)) * diff_;
    s.t = t_new;
    ctx_->rhs(t_new, s.y, yp);
    if (!s.y.allFinite() || !yp.allFinite()) {
      a.finite = false;
      a.err = std::numeric_limits<double>::infinity();
      knew_ = 1;
      return a;
    }
    // update the differences for the next step
    s.phi.col(kp1 - 1) = yp - s.phi.col(0);
    s.phi.col(kp2 - 1) = s.phi.col(kp1 - 1) - s.phi.col(kp2 - 1);
    for (int i = 1; i <= k; ++i) s.phi.col(i - 1) += s.phi.col(kp1 - 1);

    // --- order for the next step: raise in the start phase, otherwise compare
    // the estimates at k - 1, k and k + 1 (k + 1 only once the step has been
    // constant long enough for its estimate to mean something)
    if (knew == km1 || k == kMaxOrder) s.phase1 = false;
    bool raise = false, lower = false;
    double erkp1 = 0.0;
    if (s.phase1) {
      raise = true;
    } else if (knew == km1) {
      lower = true;
    } else if (kp1 <= ns) {
      erkp1 = absh * kGstr[kp1 - 1] * wnorm(s.phi.col(kp2 - 1));
      if (k == 1) {
        raise = erkp1 < 0.5 * erk;
      } else if (erkm1 <= std::min(erk, erkp1)) {
        lower = true;
      } else {
        raise = !(erkp1 >= erk || k == kMaxOrder);
      }
    }
    if (raise) {
      s.k = kp1;
      erk = erkp1;
    } else if (lower) {
      s.k = km1;
      erk = erkm1;
    }

    // --- step for the next step with the new order
    constexpr double kHalfTol = 0.5;
    double hnew = 2.0 * absh;
    if (!s.phase1 && !(kHalfTol >= erk * std::ldexp(1.0, s.k + 1))) {
      hnew = absh;
      if (!(kHalfTol >= erk)) {
        const double r = std::pow(kHalfTol / erk, 1.0 / (s.k + 1));
        hnew = absh * std::max(0.5, std::min(0.9, r));
        hnew = std::max(hnew, core::minStep(t_new));
      }
    }
    hnext_ = hnew;
    return a;
  }

  void accept() override { std::swap(cur_, trial_); }

  double proposeAfterAccept(double, const Attempt&, bool) override { return hnext_; }

  double proposeAfterFailure(double absh, const Attempt& a, int failures) override {
    // restore by discarding the trial; on the third failure drop to order 1,
    // after that take the step the order-1 estimate asks for
    cur_.phase1 = false;
    double factor = 0.5;
    if (!a.finite) {
      cur_.k = 1;
      return 0.25 * absh;
    }
    int knew = knew_;
    if (failures > 3 && 0.5 < 0.25 * erk_) factor = std::sqrt(0.5 / erk_);
    if (failures >= 3) knew = 1;
    cur_.k = knew;
    return factor * absh;
  }

  void interpolate(double t, Vec& out) const override {
    const State& s = cur_;
    const double hi = t - s.t;
    const int ki = s.kold + 1;
    const int kip1 = ki + 1;
    std::array<double, kMaxOrder + 2> wi{}, gi{}, rho{};
    for (int i = 1; i <= ki; ++i) wi[i - 1] = 1.0 / i;
    gi[0] = 1.0;
    rho[0] = 1.0;
    double term = 0.0;
    for (int j = 2; j <= ki; ++j) {
      const double psijm1 = s.psi[j - 2];
      const double gamma = (hi + term) / psijm1;
      const double eta = hi / psijm1;
      for (int i = 1; i <= kip1 - j; ++i) wi[i - 1] = gamma * wi[i - 1] - eta * wi[i];
      gi[j - 1] = wi[0];
      rho[j - 1] = gamma * rho[j - 2];
      term = psijm1;
    }
    out.setZero(s.y.size());
    for (int j = 1; j <= ki; ++j) {
      const int i = kip1 - j;
      out += gi[i - 1] * s.phi.col(i - 1);
    }
    out = s.y + hi * out;
  }

  double t() const override { return cur_.t; }
  const Vec& y() const override { return cur_.y; }

 private:
  struct State {
    Mat phi;  // n x (kMaxOrder + 2) modified divided differences
    std::array<double, kMaxOrder + 1> psi{}, alpha{}, beta{}, v{}, w{};
    std::array<double, kMaxOrder + 2> sig{}, g{};
    int k = 1, kold = 0, ns = 0;
    double hold = 0.0;
    bool phase1 = true;
    double t = 0.0;
    Vec y, yp;
  };

  // 1-based accessors, as the formulas are written
  static double& psi(State& s, int i) { return s.psi[i - 1]; }
  static double& alpha(State& s, int i) { return s.alpha[i - 1]; }
  static double& beta(State& s, int i) { return s.beta[i - 1]; }
  static double& sig(State& s, int i) { return s.sig[i - 1]; }
  static double& g(State& s, int i) { return s.g[i - 1]; }
  static double& v(State& s, int i) { return s.v[i - 1]; }
  static double& w(State& s, int i) { return s.w[i - 1]; }

  template <typename Expr>
  double wnorm(const Expr& e) const {
    double r = 0.0;
    for (int i = 0; i < ctx_->n(); ++i) {
      const double q = std::abs(e[i]) / wt_[i];
      if (!(q <= r)) r = q;
    }
    return r;
  }

  StepContext* ctx_ = nullptr;
  State cur_, trial_;
  Vec p_, wt_, diff_;
  int knew_ = 1;
  double erk_ = 0.0;
  double hnext_ = 0.0;
};

}  // namespace

IvpResult adamsBashforthMoulton(const Rhs& f, double t0, double t1, const Vec& y0,
                                const IvpOptions& opt) {
  AdamsBashforthMoulton method;
  return core::integrate(method, f, t0, t1, y0, opt);
}

}  // namespace solvers
