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

void addBlock(std::vector<Eigen::Triplet<double>>& trips, int row0, int col0, const Mat& B) {
  for (int c = 0; c < B.cols(); ++c)
    for (int r = 0; r < B.rows(); ++r)
      if (B(r, c) != 0.0) trips.emplace_back(row0 + r, col0 + c, B(r, c));
}

}  // namespace

CollocationSystem::CollocationSystem(const Rhs& f, const BoundaryResidual& bc, const BoundaryJacobian& bcjac,
                                     int n, const SparsityPattern& pattern, double fd_threshold,
                                     BvpStats& stats)
    : f_(f),
      bc_(bc),
      bcjac_(bcjac),
      n_(n),
      groups_(groupColumns(pattern, n)),
      fd_threshold_(fd_threshold),
      stats_(stats),
      yv_(n),
      fv_(n),
      work_(n),
      fwork_(n),
      bcres_(n),
      JL_(n, n),
      JM_(n, n),
      JR_(n, n),
      A_(n, n),
      B_(n, n),
      dya_(n, n),
      dyb_(n, n) {
  fdRhs_ = [this](double t, const Vec& y, Vec& dydt) { callF(t, y, dydt, stats_.rhs_evals_fd); };
}

void CollocationSystem::callF(double t, const Vec& y, Vec& dydt, long& counter) {
  ++counter;
  f_(t, y, dydt);
  if (dydt.size() != n_) {
    throw SizeMismatch("The right-hand side returned " + std::to_string(dydt.size()) + " values for " +
                       std::to_string(n_) + " components.");
  }
}

void CollocationSystem::odeJacobian(double t, const Vec& y, const Vec& f0, Mat& J) {
  ++stats_.jac_evals;
  fdJacobian(fdRhs_, t, y, f0, groups_, fd_threshold_, J, work_, fwork_);
}

bool CollocationSystem::evaluate(const Mesh& mesh, const Mat& Y, Vec& F) {
  const int N = mesh.intervals(), n = n_;
  fL_.resize(n, N);
  fR_.resize(n, N);
  yM_.resize(n, N);
  fM_.resize(n, N);
  F.resize(static_cast<Eigen::Index>(n) * (N + 1));

  for (int p = 0; p <= N; ++p) {
    yv_ = Y.col(p);
    if (p < N) {
      callF(mesh.x[p], yv_, fv_, stats_.rhs_evals);
      fL_.col(p) = fv_;
    }
    if (p > 0) {
      if (mesh.shared(p)) {
        fR_.col(p - 1) = fL_.col(p);
      } else {
        callF(mesh.rightTime(p - 1), yv_, fv_, stats_.rhs_evals);
        fR_.col(p - 1) = fv_;
      }
    }
  }
  for (int i = 0; i < N; ++i) {
    const double h = mesh.h(i);
    yM_.col(i) = 0.5 * (Y.col(i) + Y.col(i + 1)) - (h / 8) * (fR_.col(i) - fL_.col(i));
    yv_ = yM_.col(i);
    callF(mesh.x[i] + h / 2, yv_, fv_, stats_.rhs_evals);
    fM_.col(i) = fv_;
    F.segment(static_cast<Eigen::Index>(n) * (i + 1), n) =
        (Y.col(i + 1) - Y.col(i)) / h - (fL_.col(i) + 4 * fM_.col(i) + fR_.col(i)) / 6;
  }

  const Vec ya = Y.col(0), yb = Y.col(N);
  bcres_.setZero(n);
  ++stats_.bc_evals;
  bc_(ya, yb, bcres_);
  if (bcres_.size() != n) {
    throw SizeMismatch("The boundary conditions returned " + std::to_string(bcres_.size()) + " values for " +
                       std::to_string(n) + " components.");
  }
  F.head(n) = bcres_;
  return F.allFinite();
}

void CollocationSystem::jacobian(const Mesh& mesh, const Mat& Y, Eigen::SparseMatrix<double>& J) {
  const int N = mesh.intervals(), n = n_;
  const Eigen::Index size = static_cast<Eigen::Index>(n) * (N + 1);
  trips_.clear();
  trips_.reserve(static_cast<std::size_t>(2 * n) * n * (N + 1));

  // boundary rows
  const Vec ya = Y.col(0), yb = Y.col(N);
  dya_.setZero(n, n);
  dyb_.setZero(n, n);
  if (bcjac_) {
    bcjac_(ya, yb, dya_, dyb_);
    if (dya_.rows() != n || dya_.cols() != n || dyb_.rows() != n || dyb_.cols() != n) {
      throw SizeMismatch("The boundary-condition Jacobians must be " + std::to_string(n) + " x " +
                         std::to_string(n) + ".");
    }
  } else {
    // forward differences of bc in ya and yb
    static const double kSqrtEps = std::sqrt(std::numeric_limits<double>::epsilon());
    Vec base(n), pert(n), ua = ya, ub = yb;
    ++stats_.bc_evals;
    bc_(ya, yb, base);
    for (int side = 0; side < 2; ++side) {
      Vec& u = side == 0 ? ua : ub;
      Mat& D = side == 0 ? dya_ : dyb_;
      for (int j = 0; j < n; ++j) {
        const double old = u[j];
        u[j] = old + kSqrtEps * std::max(std::abs(old), fd_threshold_);
        const double d = u[j] - old;
        pert.setZero();
        ++stats_.bc_evals;
        bc_(ua, ub, pert);
        if (pert.size() != n) throw SizeMismatch("The boundary conditions changed their size.");
        D.col(j) = (pert - base) / d;
        u[j] = old;
      }
    }
  }
  addBlock(trips_, 0, 0, dya_);
  addBlock(trips_, 0, n * N, dyb_);

  const Mat I = Mat::Identity(n, n);
  for (int i = 0; i < N; ++i) {
    const double h = mesh.h(i);
    if (i == 0 || !mesh.shared(i)) {
      yv_ = Y.col(i);
      fv_ = fL_.col(i);
      odeJacobian(mesh.x[i], yv_, fv_, JL_);
    } else {
      JL_.swap(JR_);  // the right end of the interval before, at the same time and state
    }
    yv_ = yM_.col(i);
    fv_ = fM_.col(i);
    odeJacobian(mesh.x[i] + h / 2, yv_, fv_, JM_);
    yv_ = Y.col(i + 1);
    fv_ = fR_.col(i);
    odeJacobian(mesh.rightTime(i), yv_, fv_, JR_);

    // d(Phi_i / h) / d y_i and d(Phi_i / h) / d y_{i+1}, with dyM/dy_i = I/2 + h/8 JL
    // and dyM/dy_{i+1} = I/2 - h/8 JR
    A_.noalias() = JM_ * JL_;
    A_ *= -h / 12;
    A_ -= (JL_ + 2 * JM_) / 6;
    A_ -= I / h;
    B_.noalias() = JM_ * JR_;
    B_ *= h / 12;
    B_ -= (JR_ + 2 * JM_) / 6;
    B_ += I / h;
    addBlock(trips_, n * (i + 1), n * i, A_);
    addBlock(trips_, n * (i + 1), n * (i + 1), B_);
  }
  J.resize(size, size);
  J.setFromTriplets(trips_.begin(), trips_.end());
}

void CollocationSystem::solutionAt(const Mesh& mesh, const Mat& Y, int i, double s, double* out) const {
  hermite(s, mesh.h(i), Y.col(i).data(), fL_.col(i).data(), Y.col(i + 1).data(), fR_.col(i).data(), n_, out,
          nullptr);
}

void CollocationSystem::residuals(const Mesh& mesh, const Mat& Y, double rel_tol, const Vec& abs_tol,
                                  std::vector<double>& rho) {
  const int N = mesh.intervals(), n = n_;
  rho.assign(N, 0.0);
  Vec S(n), dS(n);
  for (int i = 0; i < N; ++i) {
    const double h = mesh.h(i);
    double sum = 0;
    for (double s : {0.5 - kLobattoOffset, 0.5 + kLobattoOffset}) {
      hermite(s, h, Y.col(i).data(), fL_.col(i).data(), Y.col(i + 1).data(), fR_.col(i).data(), n, S.data(),
              dS.data());
      callF(mesh.x[i] + s * h, S, fv_, stats_.rhs_evals);
      double worst = 0;
      for (int c = 0; c < n; ++c) {
        const double scale = std::max(std::abs(fv_[c]), abs_tol[c] / rel_tol);
        const double r = std::abs(dS[c] - fv_[c]) / scale;
        worst = std::isfinite(r) ? std::max(worst, r) : std::numeric_limits<double>::infinity();
      }
      sum += worst * worst;
    }
    // RMS over the interval: (1/h) * integral, with the nodes' weight h * 49/180
    rho[i] = std::sqrt(kLobattoInnerWeight * sum);
  }
}

}  // namespace solvers::bvp
