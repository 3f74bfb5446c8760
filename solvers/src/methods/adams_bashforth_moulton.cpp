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
// Jumps of f (a rate switched on or off at some time) are stepped over, not
// located from outside: once failed attempts show one inside (t, t_end),
// the steps halve the distance to t_end until an order-1 step across it
// passes, and after that step the integration starts afresh, as the book
// advises at a discontinuity (order 1, the starting step, phase 1).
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

// A jump of f inside a step (a rate switched on or off at a time): D, the
// difference between f at the predicted end and the predicted slope there,
// stays about the same for every attempt across it however short, while on
// a smooth solution it falls like h^k.
// A failed estimate of at least kJumpErr is far beyond a smooth failure
// (the step before passed, and a step at most doubles).
constexpr double kSameJump = 0.75;    // D of two attempts across one jump: at least this ratio
constexpr double kJumpErr = 100.0;    // estimate of an attempt across a jump: at least this
constexpr double kSmoothFall = 1e-3;  // D of a shorter passed step below this times the smooth fall
constexpr double kCrossErr = 0.8;     // order-1 estimate planned for the step across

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
    cur_.t = t0;
    cur_.y = y0;
    cur_.yp = f0;
    restartAt(cur_);
    trial_ = cur_;
    p_.resize(n);
    wt_.resize(n);
    diff_.resize(n);
    restart_ = false;
    last_ = failed_ = Tried{};
    jump_ = Jump{};
  }

  double initialStep(const StepContext& ctx, double t0, const Vec& y0, const Vec& f0,
                     double hmax) const override {
    return std::max(startStep(ctx, y0, f0, hmax), core::minStep(t0));
  }

  // On a switch of f (start() has begun afresh there): the starting step.
  double stepAfterSwitch(const StepContext& ctx, const Vec& f_right, double hmax,
                         double) const override {
    return initialStep(ctx, cur_.t, cur_.y, f_right, hmax);
  }

  Attempt attempt(double h, double t_new) override {
    if (restart_) {
      restart_ = false;
      restartAt(cur_);
    }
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
    last_ = {std::abs(h), t_new, k, std::numeric_limits<double>::infinity(), 0.0};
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
    last_.d = wnorm(diff_);
    const double temp5 = absh * last_.d;
    a.err = temp5 * (g(s, k) - g(s, kp1));
    // across a known jump the estimate of order 1, |h| D / 2, bounds the
    // error made there; the higher orders' estimates fall short of it
    if (jump_.active && last_.d >= kSameJump * jump_.d) a.err = std::max(a.err, 0.5 * temp5);
    last_.err = a.err;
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

  double proposeAfterAccept(double absh, const Attempt&, bool had_failures) override {
    const Tried& step = last_;
    constexpr double kNone = std::numeric_limits<double>::infinity();
    const double d_ref = jump_.active                              ? jump_.d
                         : had_failures && failed_.err >= kJumpErr ? failed_.d
                                                                   : kNone;
    if (step.d >= kSameJump * d_ref) {
      // the step crossed the jump: what came before it says nothing about
      // the solution after it, so start afresh from here
      jump_.active = false;
      restart_ = true;
      return startStep(*ctx_, cur_.y, cur_.yp, std::numeric_limits<double>::infinity());
    }
    if (jump_.active) {
      if (!((jump_.t_end - cur_.t) * ctx_->dir() > 0.0)) {
        jump_.active = false;  // passed its end without meeting it: it was no jump
        return hnext_;
      }
      return towardJump(hnext_);
    }
    if (had_failures && failed_.err >= kJumpErr && failed_.d < kNone) {
      // a shorter step passed with a difference far below the failed one's:
      // on a smooth solution it falls like h^k, so the failed step's excess
      // lies beyond this step's end
      const int k = std::max(failed_.k, step.k);
      if (step.d < kSmoothFall * failed_.d * std::pow(absh / failed_.h, k)) {
        jump_ = {true, failed_.t_new, failed_.d};
        return towardJump(hnext_);
      }
    }
    return hnext_;
  }

  double proposeAfterFailure(double absh, const Attempt& a, int failures) override {
    // restore by discarding the trial; on the third failure drop to order 1,
    // after that take the step the order-1 estimate asks for (unless the
    // failures show a jump: then step towards it)
    cur_.phase1 = false;
    const Tried prev = failed_;
    failed_ = last_;
    if (!a.finite) {
      jump_.active = false;
      cur_.k = 1;
      return 0.25 * absh;
    }
    const bool across = jump_.active ? last_.d >= kSameJump * jump_.d
                                     : failures >= 2 && last_.d >= kSameJump * prev.d &&
                                           std::min(last_.err, prev.err) >= kJumpErr;
    if (across) {
      // this attempt met the jump: it lies within (t, t_new)
      jump_ = {true, last_.t_new, last_.d};
      return towardJump(std::numeric_limits<double>::infinity());
    }
    double factor = 0.5;
    int knew = knew_;
    if (failures > 3 && 0.5 < 0.25 * erk_) factor = std::sqrt(0.5 / erk_);
    if (failures >= 3) knew = 1;
    cur_.k = knew;
    // a failure short of a known jump (the solution itself asked for a
    // shorter step) keeps the jump in sight
    if (jump_.active) return towardJump(factor * absh);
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

  // Step towards a jump known to lie within (t, t_end), no longer than
  // hcap: halve the distance left until a step across it can pass, and take
  // that one at order 1.
  double towardJump(double hcap) {
    cur_.phase1 = false;
    const double left = std::abs(jump_.t_end - cur_.t);
    if (0.5 * left * jump_.d <= kCrossErr) {
      cur_.k = 1;
      return left;
    }
    return std::min(0.5 * left, hcap);
  }

  // the start: order 1, no differences beyond f at the current point, phase 1
  static void restartAt(State& s) {
    s.phi.setZero();
    s.phi.col(0) = s.yp;
    s.k = 1;
    s.kold = 0;
    s.ns = 0;
    s.hold = 0.0;
    s.phase1 = true;
    s.g.fill(0.0);
    s.g[0] = 1.0;
    s.g[1] = 0.5;
    s.sig.fill(0.0);
    s.sig[0] = 1.0;
  }

  // first step of a start at order 1 from (y, f), at most hmax: keep
  // h^2 |y''| / 2 well inside the tolerance
  static double startStep(const StepContext& ctx, const Vec& y, const Vec& f, double hmax) {
    double s = 0.0;
    for (int i = 0; i < ctx.errorComponents(); ++i) {
      s = std::max(s, std::abs(f[i]) / std::max(std::abs(y[i]), ctx.atol()[i] / ctx.rtol()));
    }
    double absh = hmax;
    if (16.0 * s * s * absh * absh > ctx.rtol()) absh = 0.25 * std::sqrt(ctx.rtol()) / s;
    return absh;
  }

  // what an attempt saw: |h|, its end, its order, D = |f(t_new, p) - p'| in
  // the error weights (infinite when not finite) and its estimate
  struct Tried {
    double h = 0.0, t_new = 0.0;
    int k = 1;
    double d = std::numeric_limits<double>::infinity();
    double err = 0.0;
  };
  struct Jump {
    bool active = false;
    double t_end = 0.0, d = 0.0;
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
    for (int i = 0; i < ctx_->errorComponents(); ++i) {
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
  bool restart_ = false;
  Tried last_, failed_;
  Jump jump_;
};

}  // namespace

IvpResult adamsBashforthMoulton(const Rhs& f, double t0, double t1, const Vec& y0,
                                const IvpOptions& opt) {
  AdamsBashforthMoulton method;
  return core::integrate(method, f, t0, t1, y0, opt);
}

}  // namespace solvers
