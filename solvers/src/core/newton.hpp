// Simplified Newton with a factored iteration matrix I - d h J, shared by the
// implicit one-step methods (trapezoidal.cpp, tr_bdf2.cpp): when the Jacobian
// and the factorisation are formed anew, what a failed iteration retries, and
// the corrections of one implicit stage z = h f(ts, base + d z).
//
// A method's attempt runs the loop
//   for (;;) {
//     if (!newton.hasJacobian()) newton.formJacobian(ctx, t, y, f);
//     switch (newton.factorFor(ctx, h)) { Stale: continue; Singular: fail; }
//     ... predictions, newton.solve() per stage ...
//     Converged: break; NonFinite: fail; Failed: retryAfterFailure(h) ? continue : fail
//   }
// and calls stepAccepted() when a step is accepted.
#pragma once

#include "core/context.hpp"
#include "core/stepper.hpp"

namespace solvers::core {

// corrections per solve before the iteration counts as failed
inline constexpr int kMaxNewtonIters = 5;
// predicted Newton error allowed, as a fraction of the error tolerance
inline constexpr double kNewtonTol = 0.25;
// a contraction rate above this counts as divergence
inline constexpr double kMaxRate = 0.9;

enum class Newton { Converged, Failed, NonFinite };

class SimplifiedNewton {
 public:
  enum class Matrix {
    Ready,     // the factorisation in force serves h
    Stale,     // singular with a Jacobian from an earlier point: form it anew and retry
    Singular,  // singular with the Jacobian of the current point
  };

  // d: diagonal coefficient of the implicit stages.
  // lu_reuse: a factorisation for a step h_lu serves a step h while
  //   |h / h_lu - 1| <= lu_reuse; 0: it serves h_lu only.
  // carry_rate: the first correction of a solve may stop on the contraction
  //   rate measured by an earlier solve with the same factorisation.
  SimplifiedNewton(double d, double lu_reuse, bool carry_rate)
      : d_(d), lu_reuse_(lu_reuse), carry_rate_(carry_rate) {}

  // Sizes the work for n unknowns; no Jacobian, no factorisation yet.
  void start(int n);

  bool hasJacobian() const { return have_jac_; }
  // J at (t, y) with f = f(t, y); the factorisation in force is dropped.
  void formJacobian(StepContext& ctx, double t, const Vec& y, const Vec& f);
  // Factors I - d h J unless the factorisation in force serves h.
  Matrix factorFor(StepContext& ctx, double h);

  // Simplified Newton for z = h f(ts, base + d z) with the factorisation in
  // force; z holds the prediction on entry, ys receives base + d z. yref is
  // the step's start, for the error weights of the corrections.
  Newton solve(StepContext& ctx, double ts, double h, const Vec& base, const Vec& yref, Vec& z,
               Vec& ys);

  // After Newton::Failed: true when a retry can do better (the matrix was
  // factored for another step, or the Jacobian is from an earlier point);
  // the next factorFor() / hasJacobian() then form what is needed.
  bool retryAfterFailure(double h);

  // The current point moved on: the Jacobian in force is from an earlier one.
  void stepAccepted() { jac_current_ = false; }

  bool jacobianFinite() const { return jac_finite_; }
  const DenseLu& lu() const { return lu_; }

 private:
  double d_, lu_reuse_;
  bool carry_rate_;
  Vec fwork_, dz_, dy_;
  Mat J_;
  DenseLu lu_;
  bool have_jac_ = false;
  bool jac_current_ = false;  // J_ was formed at the current point
  bool jac_finite_ = true;    // every entry of J_ is finite
  double lu_h_ = 0.0;         // step the factorisation belongs to (0: none)
  double rate_ = -1.0;        // last contraction rate with this factorisation (< 0: unknown)
};

// Results of an attempt that failed in the Newton scaffolding.
Attempt nonFiniteRates();
Attempt singularIterationMatrix();
Attempt newtonNotConverged();

}  // namespace solvers::core
