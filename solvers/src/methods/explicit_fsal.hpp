// Explicit Runge-Kutta pair with the first-same-as-last property, stepped from
// its tableau (tableaus.hpp). The two published explicit pairs differ only in
// their coefficients, so they share this one stage loop instead of two copies
// of it; each method file names its tableau, orders and interpolant.
//
//  - attempt(): stages k_2 .. k_S at t + c_i h, with k_1 = f(t, y) kept from
//    the previous step; y_new = y + h sum b_i k_i, the last stage is
//    f(t_new, y_new) (b equals the last row of A), the estimate
//    h sum e_i k_i is measured with the shared error norm.
//  - accept(): (t, y) <- (t_new, y_new); f(t_new, y_new) is the last
//    evaluation made, and becomes k_1 of the next step without a new call.
//  - evaluations: S - 1 per attempt, plus the driver's one at the start.
//  - stage rates or y_new not finite: Attempt.finite = false, and the
//    remaining stages are not evaluated.
#pragma once

#include <algorithm>
#include <array>
#include <utility>

#include "core/step_controller.hpp"
#include "core/stepper.hpp"
#include "methods/tableaus.hpp"

namespace solvers::methods {

// Tab is a template argument: the coefficients are constants of the stage
// loop, so the zeros of the tableau cost nothing and its sums are unrolled.
template <int S, int D, const ExplicitTableau<S>& Tab>
class ExplicitFsalPair : public core::Stepper {
 public:
  // fresh_after_switch: the first step after a switch of f is no longer than
  // the starting step from f there (initial_step.hpp), as at a span's start.
  ExplicitFsalPair(const DenseWeights<S, D>& dense, int error_order, bool fresh_after_switch)
      : dense_(dense), error_order_(error_order), fresh_after_switch_(fresh_after_switch) {}

  int errorOrder() const override { return error_order_; }

  // PI control of the step (step_controller.hpp); a rejection as the plain rule
  double proposeAfterAccept(double absh, const core::Attempt& a, bool had_failures) override {
    return control_.afterAccept(absh, a.err, error_order_, had_failures);
  }

  void start(core::StepContext& ctx, double t0, const Vec& y0, const Vec& f0) override {
    ctx_ = &ctx;
    const int n = ctx.n();
    t_ = t0;
    y_ = y0;
    f_ = f0;
    for (auto& k : k_) k.resize(n);
    ynew_.resize(n);
    ystage_.resize(n);
    err_.resize(n);
    yold_.resize(n);
    yold_ = y0;
    told_ = t0;
    hlast_ = 0.0;
    control_.reset();
  }

  core::Attempt attempt(double h, double t_new) override {
    core::Attempt a;
    // the first stage is f_ itself (no copy); accept() keeps it as k_[0]
    kp_[0] = f_.data();
    for (int i = 1; i < S; ++i) kp_[i] = k_[i].data();
    const bool finite = [&]<int... I>(std::integer_sequence<int, I...>) {
      return (stage<I + 1>(h, t_new) && ...);  // in order; the first failure ends them
    }(std::make_integer_sequence<int, S - 1>{});
    if (!finite) {
      a.finite = false;
      return a;
    }
    // h sum_i e_i k_i, the terms added in the order of i (from zero)
    const int n = ctx_->n();
    double* err = err_.data();
    [&]<int... I>(std::integer_sequence<int, I...>) {
      const double he[S] = {h * Tab.e(I)...};
      for (int e = 0; e < n; ++e) {
        double v = 0.0;
        ((Tab.e(I) != 0.0 ? (v += he[I] * kp_[I][e], 0) : 0), ...);
        err[e] = v;
      }
    }(std::make_integer_sequence<int, S>{});
    a.err = ctx_->errNorm(err_, y_, ynew_);
    tnew_ = t_new;
    hnew_ = h;
    return a;
  }

  void accept() override {
    told_ = t_;
    yold_.swap(y_);
    y_.swap(ynew_);
    t_ = tnew_;
    hlast_ = hnew_;
    k_[0].swap(f_);  // the step's first stage, for the interpolant
    f_ = k_[S - 1];
  }

  // On a switch of f: the next step's first stage is f from the right; the
  // last step's stages stay for its interpolant.
  void restartAtSwitch(core::StepContext&, const Vec& f_right) override { f_ = f_right; }
  double stepAfterSwitch(const core::StepContext& ctx, const Vec& f_right, double hmax,
                         double absh) const override {
    if (!fresh_after_switch_) return absh;
    return std::min(absh, initialStep(ctx, t_, y_, f_right, hmax));
  }

  void interpolate(double t, Vec& out) const override {
    if (hlast_ == 0.0) {
      out = y_;
      return;
    }
    const double theta = (t - told_) / hlast_;
    out = yold_;
    for (int i = 0; i < S; ++i) {
      const double w = dense_.w(i, theta);
      if (w != 0.0) out += (hlast_ * w) * k_[i];
    }
  }

  double t() const override { return t_; }
  const Vec& y() const override { return y_; }

 private:
  // Stage I: y + sum_{j < I} (h a_Ij) k_j, the terms added in the order of j
  // (one pass over the components, the same sums as one pass per term),
  // then k_I = f there; false when the stage or its rates are not finite.
  template <int I>
  bool stage(double h, double t_new) {
    const int n = ctx_->n();
    const double* y = y_.data();
    // the last stage's point is the step's new solution: formed in place
    Vec& stage_y = I == S - 1 ? ynew_ : ystage_;
    double* ys = stage_y.data();
    // x * 0 is 0 for a finite x and NaN otherwise: probe is 0 when the
    // stage is finite (tested as it is formed, as allEntriesFinite would)
    double probe = 0.0;
    [&]<int... J>(std::integer_sequence<int, J...>) {
      const double ha[] = {h * Tab.a[I][J]...};
      for (int e = 0; e < n; ++e) {
        double v = y[e];
        ((Tab.a[I][J] != 0.0 ? (v += ha[J] * kp_[J][e], 0) : 0), ...);
        ys[e] = v;
        probe += v * 0.0;
      }
    }(std::make_integer_sequence<int, I>{});
    // the last stage sits at the step's end exactly, not at t + 1.0 * h
    const double ti = Tab.c[I] == 1.0 ? t_new : t_ + Tab.c[I] * h;
    if (!(probe == 0.0)) return false;
    ctx_->rhs(ti, stage_y, k_[I]);
    return core::allEntriesFinite(k_[I].data(), n);
  }

  const DenseWeights<S, D>& dense_;
  int error_order_;
  bool fresh_after_switch_;
  core::StepContext* ctx_ = nullptr;
  double t_ = 0.0, tnew_ = 0.0, hnew_ = 0.0;
  double told_ = 0.0, hlast_ = 0.0;
  Vec y_, f_, ynew_, ystage_, err_, yold_;
  std::array<Vec, S> k_;
  const double* kp_[S] = {};
  core::PiController control_;  // the stages of the attempt: f_, then k_[1] ..
};

}  // namespace solvers::methods
