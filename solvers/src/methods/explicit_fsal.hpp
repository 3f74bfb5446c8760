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

#include <array>

#include "core/stepper.hpp"
#include "methods/tableaus.hpp"

namespace solvers::methods {

template <int S, int D>
class ExplicitFsalPair : public core::Stepper {
 public:
  ExplicitFsalPair(const ExplicitTableau<S>& tab, const DenseWeights<S, D>& dense, int error_order)
      : tab_(tab), dense_(dense), error_order_(error_order) {}

  int errorOrder() const override { return error_order_; }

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
  }

  core::Attempt attempt(double h, double t_new) override {
    core::Attempt a;
    k_[0] = f_;
    for (int i = 1; i < S; ++i) {
      ystage_ = y_;
      for (int j = 0; j < i; ++j) {
        if (tab_.a[i][j] != 0.0) ystage_ += (h * tab_.a[i][j]) * k_[j];
      }
      // the last stage sits at the step's end exactly, not at t + 1.0 * h
      const double ti = tab_.c[i] == 1.0 ? t_new : t_ + tab_.c[i] * h;
      if (i == S - 1) ynew_ = ystage_;
      if (!ystage_.allFinite()) {
        a.finite = false;
        return a;
      }
      ctx_->rhs(ti, ystage_, k_[i]);
      if (!k_[i].allFinite()) {
        a.finite = false;
        return a;
      }
    }
    err_.setZero();
    for (int i = 0; i < S; ++i) {
      const double e = tab_.e(i);
      if (e != 0.0) err_ += (h * e) * k_[i];
    }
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
    f_ = k_[S - 1];
  }

  // On a switch of f: the next step's first stage is f from the right; the
  // last step's stages stay for its interpolant.
  void restartAtSwitch(core::StepContext&, const Vec& f_right) override { f_ = f_right; }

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
  const ExplicitTableau<S>& tab_;
  const DenseWeights<S, D>& dense_;
  int error_order_;
  core::StepContext* ctx_ = nullptr;
  double t_ = 0.0, tnew_ = 0.0, hnew_ = 0.0;
  double told_ = 0.0, hlast_ = 0.0;
  Vec y_, f_, ynew_, ystage_, err_, yold_;
  std::array<Vec, S> k_;
};

}  // namespace solvers::methods
