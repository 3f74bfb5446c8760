/*
 * Sets up the collocation equations of a boundary value problem, their Jacobian in blocks and an
 * error measure per interval. evaluate() fills the residual vector, boundary rows first, and keeps
 * the slopes at the interval ends and midpoints in fL_, fR_ and fM_, with the midpoint states in
 * yM_. jacobian(), solutionAt() and residuals() read those stored values, so evaluate() has to run
 * before them with the same mesh, Y and p. User callbacks for the right-hand side and boundary
 * conditions go through callF() and callBc(), which count evaluations and check the size of the
 * result.
 */
#include "bvp/collocation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace solvers::bvp {

namespace {

// Inner nodes of 5-point Lobatto quadrature on [0, 1] and their weight
// (49/90 on [-1, 1], so 49/180 on [0, 1]).
const double kLobattoOffset = 0.5 * std::sqrt(3.0 / 7.0);
constexpr double kLobattoInnerWeight = 49.0 / 180.0;
const double kSqrtEps = std::sqrt(std::numeric_limits<double>::epsilon());

}  // namespace

CollocationSystem::CollocationSystem(const ParamRhs& f, const ParamBoundaryResidual& bc,
                                     const BoundaryJacobian& bcjac, int n, int q, const SparsityPattern& pattern,
                                     double fd_threshold, BvpStats& stats)
    : f_(f),
      bc_(bc),
      bcjac_(bcjac),
      n_(n),
      q_(q),
      groups_(groupColumns(pattern, n)),
      fd_threshold_(fd_threshold),
      stats_(stats),
      yv_(n),
      fv_(n),
      work_(n),
      fwork_(n),
      bcres_(n + q),
      JL_(n, n),
      JM_(n, n),
      JR_(n, n),
      JLp_(n, q),
      JMp_(n, q),
      JRp_(n, q),
      dya_(n, n),
      dyb_(n, n) {
  // The lambda captures this and reads p_, which odeJacobian() sets before use. p_ points at the
  // caller's vector, so fdRhs_ must not be called after that vector is gone.
  fdRhs_ = [this](double t, const Vec& y, Vec& dydt) { callF(t, y, *p_, dydt, stats_.rhs_evals_fd); };
}

void CollocationSystem::callF(double t, const Vec& y, const Vec& p, Vec& dydt, long& counter) {
  ++counter;
  f_(t, y, p, dydt);
  if (dydt.size() != n_) {
    throw SizeMismatch("The right-hand side returned " + std::to_string(dydt.size()) + " values for " +
                       std::to_string(n_) + " components.");
  }
}

void CollocationSystem::callBc(const Vec& ya, const Vec& yb, const Vec& p, Vec& res) {
  // Sized and zeroed beforehand, so a callback can assign entries by index; the check below
  // catches one that resizes the vector.
  res.setZero(n_ + q_);
  ++stats_.bc_evals;
  bc_(ya, yb, p, res);
  if (res.size() != n_ + q_) {
    throw SizeMismatch("The boundary conditions returned " + std::to_string(res.size()) + " values for " +
                       std::to_string(n_ + q_) + " unknowns at the boundary.");
  }
}

// f0 must be f(t, y, p), the base of the differences, and must not be fwork_, which is overwritten
// here.
void CollocationSystem::odeJacobian(double t, const Vec& y, const Vec& p, const Vec& f0, Mat& J, Mat& Jp) {
  ++stats_.jac_evals;
  p_ = &p;
  if (stateJac_) {
    J.setZero();
    stateJac_(t, y, p, f0, J);
  } else {
    fdJacobian(fdRhs_, t, y, f0, groups_, fd_threshold_, J, work_, fwork_);
  }
  if (q_ > 0 && paramJac_) {
    paramJac_(t, y, p, f0, Jp);
    return;
  }
  // df/dp: forward differences, one evaluation per parameter
  pwork_ = p;
  for (int j = 0; j < q_; ++j) {
    // The threshold keeps the step nonzero when p[j] is 0.
    const double d0 = kSqrtEps * std::max(std::abs(p[j]), fd_threshold_);
    pwork_[j] = p[j] + d0;
    // Dividing by the step actually taken after rounding, not by d0, keeps the rounding of p[j] +
    // d0 out of the quotient.
    const double d = pwork_[j] - p[j];
    callF(t, y, pwork_, fwork_, stats_.rhs_evals_fd);
    Jp.col(j) = (fwork_ - f0) / d;
    pwork_[j] = p[j];
  }
}

bool CollocationSystem::evaluate(const Mesh& mesh, const Mat& Y, const Vec& p, Vec& F) {
  const int N = mesh.intervals(), n = n_, g = n_ + q_;
  fL_.resize(n, N);
  fR_.resize(n, N);
  yM_.resize(n, N);
  fM_.resize(n, N);
  F.resize(static_cast<Eigen::Index>(n) * N + g);

  // Going left to right, fL_.col(i) is ready before it is copied as the right slope of interval i
  // - 1. A shared node thus costs one evaluation, an unshared one two. mesh.shared(N) must be
  // false, as fL_ has no column N.
  for (int i = 0; i <= N; ++i) {
    yv_ = Y.col(i);
    if (i < N) {
      callF(mesh.x[i], yv_, p, fv_, stats_.rhs_evals);
      fL_.col(i) = fv_;
    }
    if (i > 0) {
      if (mesh.shared(i)) {
        fR_.col(i - 1) = fL_.col(i);
      } else {
        callF(mesh.rightTime(i - 1), yv_, p, fv_, stats_.rhs_evals);
        fR_.col(i - 1) = fv_;
      }
    }
  }
  for (int i = 0; i < N; ++i) {
    const double h = mesh.h(i);
    // The cubic Hermite interpolant at the midpoint, then Simpson's rule, with the residual
    // divided by h. For y' = 1, h = 0.5 and end values 0 and 0.5: yM = 0.25 and the residual is
    // 0.5/0.5 - 6/6 = 0.
    yM_.col(i) = 0.5 * (Y.col(i) + Y.col(i + 1)) - (h / 8) * (fR_.col(i) - fL_.col(i));
    yv_ = yM_.col(i);
    callF(mesh.x[i] + h / 2, yv_, p, fv_, stats_.rhs_evals);
    fM_.col(i) = fv_;
    F.segment(g + static_cast<Eigen::Index>(n) * i, n) =
        (Y.col(i + 1) - Y.col(i)) / h - (fL_.col(i) + 4 * fM_.col(i) + fR_.col(i)) / 6;
  }

  const Vec ya = Y.col(0), yb = Y.col(N);
  callBc(ya, yb, p, bcres_);
  F.head(g) = bcres_;
  return F.allFinite();
}

void CollocationSystem::jacobian(const Mesh& mesh, const Mat& Y, const Vec& p, BlockJacobian& J,
                                 MidpointJacobian midpoint) {
  const int N = mesh.intervals(), n = n_, q = q_;
  if (J.n != n || J.q != q || J.N != N) J.resize(n, q, N);

  // boundary rows
  const Vec ya = Y.col(0), yb = Y.col(N);
  // The supplied Jacobian has no columns for p, so with parameters the boundary rows are
  // differenced instead.
  if (bcjac_ && q == 0) {
    dya_.setZero(n, n);
    dyb_.setZero(n, n);
    bcjac_(ya, yb, dya_, dyb_);
    if (dya_.rows() != n || dya_.cols() != n || dyb_.rows() != n || dyb_.cols() != n) {
      throw SizeMismatch("The boundary-condition Jacobians must be " + std::to_string(n) + " x " +
                         std::to_string(n) + ".");
    }
    J.Ga = dya_;
    J.Gb = dyb_;
  } else {
    // forward differences of bc in ya, yb and p
    Vec base(n + q), pert(n + q), ua = ya, ub = yb, up = p;
    callBc(ya, yb, p, base);
    // Sides 0, 1 and 2 perturb ya, yb and p; p's columns follow the n columns of ya in Ga. Each
    // entry is restored before the next one moves.
    for (int side = 0; side < 3; ++side) {
      Vec& u = side == 0 ? ua : side == 1 ? ub : up;
      for (Eigen::Index j = 0; j < u.size(); ++j) {
        const double old = u[j];
        u[j] = old + kSqrtEps * std::max(std::abs(old), fd_threshold_);
        const double d = u[j] - old;
        callBc(ua, ub, up, pert);
        const Vec col = (pert - base) / d;
        if (side == 0) J.Ga.col(j) = col;
        if (side == 1) J.Gb.col(j) = col;
        if (side == 2) J.Ga.col(n + j) = col;
        u[j] = old;
      }
    }
  }

  const Mat I = Mat::Identity(n, n);
  for (int i = 0; i < N; ++i) {
    const double h = mesh.h(i);
    // At an unshared node the time on the left differs from the one on the right, so the previous
    // right-end Jacobian cannot be reused.
    if (i == 0 || !mesh.shared(i)) {
      yv_ = Y.col(i);
      fv_ = fL_.col(i);
      odeJacobian(mesh.x[i], yv_, p, fv_, JL_, JLp_);
    } else {
      // the right end of the interval before, at the same time and state
      JL_.swap(JR_);
      JLp_.swap(JRp_);
    }
    yv_ = Y.col(i + 1);
    fv_ = fR_.col(i);
    odeJacobian(mesh.rightTime(i), yv_, p, fv_, JR_, JRp_);
    // Averaging saves one Jacobian evaluation per interval, at the price of an approximate matrix;
    // the residual from evaluate() is unaffected.
    if (midpoint == MidpointJacobian::Averaged) {
      JM_ = 0.5 * (JL_ + JR_);
      JMp_ = 0.5 * (JLp_ + JRp_);
    } else {
      yv_ = yM_.col(i);
      fv_ = fM_.col(i);
      odeJacobian(mesh.x[i] + h / 2, yv_, p, fv_, JM_, JMp_);
    }

    // d(Phi_i / h) / d y_i and d(Phi_i / h) / d y_{i+1}, with dyM/dy_i = I/2 + h/8 JL
    // and dyM/dy_{i+1} = I/2 - h/8 JR
    Mat& A = J.A[i];
    Mat& B = J.B[i];
    // Expanding -(JL + 4 JM (I/2 + h/8 JL))/6 - I/h gives the three terms of A. In the scalar case
    // with h = 0.5 and all Jacobians 2: A = -1/6 - 1 - 2 = -19/6 and B = 1/6 - 1 + 2 = 7/6.
    productWithPattern(JM_, JL_, groups_, A);
    A *= -h / 12;
    A -= (JL_ + 2 * JM_) / 6;
    A -= I / h;
    productWithPattern(JM_, JR_, groups_, B);
    B *= h / 12;
    B -= (JR_ + 2 * JM_) / 6;
    B += I / h;
    if (q > 0) {
      // d(Phi_i / h) / dp, with dyM/dp = -h/8 (fR_p - fL_p)
      Mat& P = J.P[i];
      P.noalias() = JM_ * (JRp_ - JLp_);
      P *= h / 8;
      P -= JMp_;
      P *= 4;
      P -= JLp_ + JRp_;
      P /= 6;
    }
  }
}

// s is the fraction of interval i, from 0 to 1, and out needs room for n_ values.
void CollocationSystem::solutionAt(const Mesh& mesh, const Mat& Y, int i, double s, double* out) const {
  hermite(s, mesh.h(i), Y.col(i).data(), fL_.col(i).data(), Y.col(i + 1).data(), fR_.col(i).data(), n_, out,
          nullptr);
}

void CollocationSystem::residuals(const Mesh& mesh, const Mat& Y, const Vec& p, double rel_tol,
                                  const Vec& abs_tol, std::vector<double>& rho) {
  const int N = mesh.intervals(), n = n_;
  rho.assign(N, 0.0);
  Vec S(n), dS(n);
  for (int i = 0; i < N; ++i) {
    const double h = mesh.h(i);
    double sum = 0;
    // The other Lobatto nodes are left out: the cubic's slope equals f at both ends, and at the
    // midpoint differs from it by 1.5 times the collocation residual, which vanishes at a
    // solution.
    for (double s : {0.5 - kLobattoOffset, 0.5 + kLobattoOffset}) {
      hermite(s, h, Y.col(i).data(), fL_.col(i).data(), Y.col(i + 1).data(), fR_.col(i).data(), n, S.data(),
              dS.data());
      callF(mesh.x[i] + s * h, S, p, fv_, stats_.rhs_evals);
      double worst = 0;
      for (int c = 0; c < n; ++c) {
        // Relative to |f|, with a floor for small slopes: abs_tol 1e-6 and rel_tol 1e-3 give a
        // floor of 1e-3.
        const double scale = std::max(std::abs(fv_[c]), abs_tol[c] / rel_tol);
        const double r = std::abs(dS[c] - fv_[c]) / scale;
        // A NaN would get lost in std::max, so it becomes infinity and marks the interval as bad.
        worst = std::isfinite(r) ? std::max(worst, r) : std::numeric_limits<double>::infinity();
      }
      // Worst components of 0.1 and 0.2 at the two nodes give rho = sqrt(49/180 * 0.05), about
      // 0.117.
      sum += worst * worst;
    }
    // RMS over the interval: (1/h) * integral, with the nodes' weight h * 49/180
    rho[i] = std::sqrt(kLobattoInnerWeight * sum);
  }
}

}  // namespace solvers::bvp
