#include "bvp/block_lu.hpp"

#include <algorithm>
#include <cmath>

namespace solvers::bvp {

void BlockJacobian::resize(int n_, int q_, int N_) {
  n = n_;
  q = q_;
  N = N_;
  A.resize(N);
  B.resize(N);
  P.resize(N);
  for (int i = 0; i < N; ++i) {
    A[i].resize(n, n);
    B[i].resize(n, n);
    P[i].setZero(n, q);
  }
  Ga.setZero(n + q, n + q);
  Gb.setZero(n + q, n);
}

double BlockJacobian::oneNorm() const {
  Vec sums = Vec::Zero(size());
  sums.head(n) += Ga.leftCols(n).cwiseAbs().colwise().sum().transpose();
  sums.segment(static_cast<Eigen::Index>(n) * N, n) += Gb.cwiseAbs().colwise().sum().transpose();
  if (q > 0) sums.tail(q) += Ga.rightCols(q).cwiseAbs().colwise().sum().transpose();
  for (int i = 0; i < N; ++i) {
    sums.segment(static_cast<Eigen::Index>(n) * i, n) += A[i].cwiseAbs().colwise().sum().transpose();
    sums.segment(static_cast<Eigen::Index>(n) * (i + 1), n) += B[i].cwiseAbs().colwise().sum().transpose();
    if (q > 0) sums.tail(q) += P[i].cwiseAbs().colwise().sum().transpose();
  }
  return sums.maxCoeff();
}

Mat BlockJacobian::toDense() const {
  const Eigen::Index m = size(), pq = static_cast<Eigen::Index>(n) * (N + 1);
  Mat J = Mat::Zero(m, m);
  J.block(0, 0, n + q, n) = Ga.leftCols(n);
  J.block(0, pq, n + q, q) = Ga.rightCols(q);
  J.block(0, static_cast<Eigen::Index>(n) * N, n + q, n) = Gb;
  for (int i = 0; i < N; ++i) {
    const Eigen::Index r = n + q + static_cast<Eigen::Index>(n) * i;
    J.block(r, static_cast<Eigen::Index>(n) * i, n, n) = A[i];
    J.block(r, static_cast<Eigen::Index>(n) * (i + 1), n, n) = B[i];
    J.block(r, pq, n, q) = P[i];
  }
  return J;
}

namespace {

// Columns c = c0 .. cols-1 of W (rows x cols, stride wd): for j = j0 .. n-1,
// W(j+1 .. rows, c) -= L(j+1 .. rows, j) * W(j, c), skipping zero multipliers.
void eliminate(const double* L, long ld, int j0, int n, int rows, double* W, long wd, long c0, long cols) {
  for (long c = c0; c < cols; ++c) {
    double* w = W + c * wd;
    for (int j = j0; j < n; ++j) {
      const double wj = w[j];
      if (wj == 0.0) continue;
      const double* l = L + j * ld;
      for (int i = j + 1; i < rows; ++i) w[i] -= l[i] * wj;
    }
  }
}

}  // namespace

bool BlockLu::factor(const BlockJacobian& J) {
  const int n = J.n, q = J.q, N = J.N, g = n + q;
  n_ = n;
  q_ = q;
  N_ = N;
  g_ = g;
  const int steps = N - 1, rows = 2 * n;
  panel_.resize(steps);
  top_.resize(steps);
  swaps_.resize(steps);

  // the rows left after eliminating y_1 .. y_{k-1}: C g + D y_k
  Mat C(n, g), D(n, n);
  C.leftCols(n) = J.A[0];
  C.rightCols(q) = J.P[0];
  D = J.B[0];
  for (int k = 1; k <= steps; ++k) {
    // the panel: the column of y_k in the n carried rows and in interval k
    Mat& L = panel_[k - 1];
    L.resize(rows, n);
    L.topRows(n) = D;
    L.bottomRows(n) = J.A[k];
    // the rest, columns g = (y_0, p) | y_{k+1}
    W_.resize(rows, g + n);
    W_.topLeftCorner(n, g) = C;
    W_.topRightCorner(n, n).setZero();
    W_.block(n, 0, n, n).setZero();
    W_.block(n, n, n, q) = J.P[k];
    W_.bottomRightCorner(n, n) = J.B[k];
    // unblocked elimination with partial pivoting of the 2n x n panel
    Eigen::VectorXi& sw = swaps_[k - 1];
    sw.resize(n);
    const Eigen::Index lds = L.outerStride();
    for (int j = 0; j < n; ++j) {
      double* lj = L.data() + j * lds;
      int p = j;
      double big = std::abs(lj[j]);
      for (int i = j + 1; i < rows; ++i) {
        if (std::abs(lj[i]) > big) {
          big = std::abs(lj[i]);
          p = i;
        }
      }
      if (!(big > 0)) return false;  // zero column (or NaN): singular
      sw[j] = p;
      if (p != j)
        for (int c = 0; c < n; ++c) std::swap(L.data()[c * lds + j], L.data()[c * lds + p]);
      const double pivot = lj[j];
      for (int i = j + 1; i < rows; ++i) lj[i] /= pivot;
      // the rest of the panel: columns j+1 .. n-1, multipliers of column j
      eliminate(L.data(), lds, j, j + 1, rows, L.data(), lds, j + 1, n);
    }
    // the same row operations on the rest: exchanges, then the inverse of
    // the step's unit lower 2n x 2n factor (L11^{-1} on the pivot rows, the
    // Schur update of the others)
    for (int j = 0; j < n; ++j)
      if (sw[j] != j) W_.row(j).swap(W_.row(sw[j]));
    // (column by column, skipping the zeros of the carried rows in the
    // columns of y_{k+1} and of the interval rows in those of y_0)
    eliminate(L.data(), L.outerStride(), 0, n, rows, W_.data(), W_.outerStride(), 0, W_.cols());
    top_[k - 1] = W_.topRows(n);
    C = W_.bottomLeftCorner(n, g);
    D = W_.bottomRightCorner(n, n);
  }

  // the last n condensed rows and the boundary rows, in (g, y_N)
  Mat K(n + g, n + g);
  K.topLeftCorner(n, g) = C;
  K.topRightCorner(n, n) = D;
  K.bottomLeftCorner(g, g) = J.Ga;
  K.bottomRightCorner(g, n) = J.Gb;
  last_.compute(K);
  const auto& lu = last_.matrixLU();
  for (Eigen::Index i = 0; i < lu.rows(); ++i)
    if (!(lu(i, i) != 0) || !std::isfinite(lu(i, i))) return false;
  return true;
}

void BlockLu::solve(const Vec& b, Vec& x) {
  const int n = n_, q = q_, N = N_, g = g_, rows = 2 * n;
  const Eigen::Index pq = static_cast<Eigen::Index>(n) * (N + 1);
  x.resize(pq + q);
  w_.resize(rows);
  c_.resize(static_cast<Eigen::Index>(n) * std::max(N - 1, 0));
  // forward: the row operations of each step on the right-hand side
  s_ = b.segment(g, n);
  for (int k = 1; k < N; ++k) {
    w_.head(n) = s_;
    w_.tail(n) = b.segment(g + static_cast<Eigen::Index>(n) * k, n);
    const Eigen::VectorXi& sw = swaps_[k - 1];
    for (int j = 0; j < n; ++j)
      if (sw[j] != j) std::swap(w_[j], w_[sw[j]]);
    const Mat& L = panel_[k - 1];
    L.topRows(n).triangularView<Eigen::UnitLower>().solveInPlace(w_.head(n));
    w_.tail(n).noalias() -= L.bottomRows(n) * w_.head(n);
    c_.segment(static_cast<Eigen::Index>(n) * (k - 1), n) = w_.head(n);
    s_ = w_.tail(n);
  }
  Vec r(n + g);
  r.head(n) = s_;
  r.tail(g) = b.head(g);
  gy_ = last_.solve(r);
  x.head(n) = gy_.head(n);
  x.tail(q) = gy_.segment(n, q);
  x.segment(static_cast<Eigen::Index>(n) * N, n) = gy_.tail(n);
  // back substitution: y_k from the pivot rows of step k
  for (int k = N - 1; k >= 1; --k) {
    const Mat& T = top_[k - 1];
    auto yk = x.segment(static_cast<Eigen::Index>(n) * k, n);
    yk = c_.segment(static_cast<Eigen::Index>(n) * (k - 1), n);
    yk.noalias() -= T.leftCols(g) * gy_.head(g);
    yk.noalias() -= T.rightCols(n) * x.segment(static_cast<Eigen::Index>(n) * (k + 1), n);
    panel_[k - 1].topRows(n).triangularView<Eigen::Upper>().solveInPlace(yk);
  }
}

// The adjoint of solve(): its steps in reverse order, each transposed.
void BlockLu::solveTransposed(const Vec& b, Vec& x) {
  const int n = n_, q = q_, N = N_, g = g_, rows = 2 * n;
  const Eigen::Index pq = static_cast<Eigen::Index>(n) * (N + 1);
  x.resize(pq + q);
  w_.resize(rows);
  c_.resize(static_cast<Eigen::Index>(n) * std::max(N - 1, 0));
  Vec ybar = b.head(pq);
  Vec gbar(g);
  gbar.head(n) = b.head(n);
  gbar.tail(q) = b.tail(q);
  for (int k = 1; k < N; ++k) {
    const Mat& T = top_[k - 1];
    auto t = c_.segment(static_cast<Eigen::Index>(n) * (k - 1), n);
    t = ybar.segment(static_cast<Eigen::Index>(n) * k, n);
    panel_[k - 1].topRows(n).triangularView<Eigen::Upper>().transpose().solveInPlace(t);
    gbar.noalias() -= T.leftCols(g).transpose() * t;
    ybar.segment(static_cast<Eigen::Index>(n) * (k + 1), n).noalias() -= T.rightCols(n).transpose() * t;
  }
  Vec r(n + g);
  r.head(g) = gbar;
  r.tail(n) = ybar.segment(static_cast<Eigen::Index>(n) * N, n);
  const Vec sb = last_.transpose().solve(r);
  x.head(g) = sb.tail(g);
  s_ = sb.head(n);
  for (int k = N - 1; k >= 1; --k) {
    w_.head(n) = c_.segment(static_cast<Eigen::Index>(n) * (k - 1), n);
    w_.tail(n) = s_;
    const Mat& L = panel_[k - 1];
    w_.head(n).noalias() -= L.bottomRows(n).transpose() * w_.tail(n);
    L.topRows(n).triangularView<Eigen::UnitLower>().transpose().solveInPlace(w_.head(n));
    const Eigen::VectorXi& sw = swaps_[k - 1];
    for (int j = n - 1; j >= 0; --j)
      if (sw[j] != j) std::swap(w_[j], w_[sw[j]]);
    s_ = w_.head(n);
    x.segment(g + static_cast<Eigen::Index>(n) * k, n) = w_.tail(n);
  }
  x.segment(g, n) = s_;
}

}  // namespace solvers::bvp
