/*
 * Solves implicit stages by Newton corrections that share one factored matrix across iterations,
 * stages and, where allowed, steps. Forming a Jacobian drops the factors and the measured rate, so
 * factorFor() must run before solve(). A cleared lu_h_ or have_jac_ makes the next pass of the
 * caller's loop rebuild that piece.
 */
#include "core/newton.hpp"

#include <cmath>
#include <limits>

namespace solvers::core {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

Attempt failed(bool solved, bool finite, const char* why) {
  Attempt a;
  a.solved = solved;
  a.finite = finite;
  a.why = why;
  return a;
}

}  // namespace

void SimplifiedNewton::start(int n) {
  for (Vec* v : {&fwork_, &dz_, &dy_}) v->setZero(n);
  J_.setZero(n, n);
  have_jac_ = false;
  jac_current_ = false;
  lu_h_ = 0.0;
  rate_ = -1.0;
}

void SimplifiedNewton::formJacobian(StepContext& ctx, double t, const Vec& y, const Vec& f) {
  jac_finite_ = ctx.jacobian(t, y, f, J_);
  have_jac_ = true;
  jac_current_ = true;
  lu_h_ = 0.0;
  rate_ = -1.0;
}

SimplifiedNewton::Matrix SimplifiedNewton::factorFor(StepContext& ctx, double h) {
  // With lu_reuse_ 0.2 and lu_h_ 0.1, h = 0.11 keeps the factors (0.1 off) and h = 0.13 (0.3 off)
  // forms new ones.
  const bool serves = lu_reuse_ > 0.0 ? lu_h_ != 0.0 && !(std::abs(h / lu_h_ - 1.0) > lu_reuse_)
                                      : h == lu_h_;
  if (serves) return Matrix::Ready;
  ctx.factorIdentityMinus(d_ * h, J_, lu_);
  lu_h_ = h;
  rate_ = -1.0;
  if (!lu_.singular) return Matrix::Ready;
  // Otherwise a later call with the same h would report the singular factors as Ready.
  lu_h_ = 0.0;
  if (!jac_current_) {
    have_jac_ = false;
    return Matrix::Stale;
  }
  return Matrix::Singular;
}

Newton SimplifiedNewton::solve(StepContext& ctx, double ts, double h, const Vec& base,
                               const Vec& yref, Vec& z, Vec& ys) {
  double old = 0.0;
  for (int it = 0; it < kMaxNewtonIters; ++it) {
    ys = base + d_ * z;
    ctx.rhs(ts, ys, fwork_);
    if (!fwork_.allFinite()) return Newton::NonFinite;
    // The stage residual, the right-hand side for the correction dz_.
    fwork_ = h * fwork_ - z;
    ctx.solve(lu_, fwork_, dz_);
    z += dz_;
    dy_ = d_ * dz_;
    ys += dy_;
    const double nrm = ctx.iterNorm(dy_, yref, ys);
    if (!std::isfinite(nrm)) return Newton::NonFinite;
    // corrections at roundoff level: nothing left to gain
    if (nrm * ctx.rtol() <= 100.0 * kEps) return Newton::Converged;
    if (it == 0) {
      // The later corrections are summed as a geometric series: nrm 0.8 at rate 0.2 leaves 0.8 *
      // 0.2 / 0.8 = 0.2, within 0.25. Stored rates never exceed kMaxRate, so the divisor stays
      // positive.
      if (carry_rate_ && rate_ >= 0.0 && nrm * rate_ / (1.0 - rate_) <= kNewtonTol) {
        return Newton::Converged;
      }
    } else {
      const double rate = nrm / old;
      if (rate > kMaxRate) return Newton::Failed;
      rate_ = rate;
      const double left = nrm * rate / (1.0 - rate);
      if (left <= kNewtonTol) return Newton::Converged;
      // cannot reach the tolerance in the iterations left
      double reach = left;
      for (int k = it + 1; k < kMaxNewtonIters; ++k) reach *= rate;
      if (reach > kNewtonTol) return Newton::Failed;
    }
    old = nrm;
  }
  return Newton::Failed;
}

bool SimplifiedNewton::retryAfterFailure(double h) {
  if (lu_h_ != h) {
    // the matrix was factored for another step: factor it for this one
    lu_h_ = 0.0;
    return true;
  }
  if (!jac_current_) {
    // slow convergence with an old Jacobian: refresh it and try again
    have_jac_ = false;
    return true;
  }
  // Fresh factors and a current Jacobian both failed at this h, which ends the caller's retry
  // loop.
  return false;
}

Attempt nonFiniteRates() { return failed(true, false, "the rates are not finite"); }

Attempt singularIterationMatrix() {
  return failed(false, true, "the iteration matrix is singular");
}

Attempt newtonNotConverged() {
  return failed(false, true, "the simplified Newton iteration did not converge");
}

}  // namespace solvers::core
