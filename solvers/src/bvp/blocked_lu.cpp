#include "bvp/blocked_lu.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace solvers::bvp {

namespace {

// The shape with blocks of a compile-time size (17 components, one unknown
// parameter: the period of the clock's cycle); any other shape runs the same
// code on dynamic blocks.
constexpr int kFixedComponents = 17;
constexpr int kFixedParams = 1;

constexpr int twice(int nc) { return nc == Eigen::Dynamic ? Eigen::Dynamic : 2 * nc; }
// the columns of a step other than the panel's: (y_0, p | y_{k+1})
constexpr int others(int nc, int qc) {
  return nc == Eigen::Dynamic || qc == Eigen::Dynamic ? Eigen::Dynamic : 2 * nc + qc;
}

// Room for `need` numbers, kept when it suffices; not initialised (every
// entry is written before it is read). Grown with headroom: the next mesh
// is often a little larger, and fresh memory costs a page fault per 4 kB
// at first touch (pages never touched cost nothing).
constexpr double kHeadroom = 1.5;
double* room(std::unique_ptr<double[]>& buf, std::size_t& cap, std::size_t need) {
  if (need > cap) {
    cap = static_cast<std::size_t>(kHeadroom * static_cast<double>(need));
    buf.reset(new double[cap]);
  }
  return buf.get();
}

}  // namespace

template <int NC, int QC>
bool BlockedLu::factorN(const BlockJacobian& J) {
  constexpr int R = twice(NC);
  using PanelMat = Eigen::Matrix<double, R, NC>;
  using StepMat = Eigen::Matrix<double, R, others(NC, QC)>;
  using HalfMat = Eigen::Matrix<double, NC, others(NC, QC)>;
  const int n = J.n, q = J.q, N = J.N, g = n + q, m = g + n, rows = 2 * n, steps = N - 1;
  const std::size_t ps = static_cast<std::size_t>(rows) * n, ts = static_cast<std::size_t>(n) * m;
  panel_ = room(panelBuf_, panelCap_, ps * static_cast<std::size_t>(steps));
  top_ = room(topBuf_, topCap_, ts * static_cast<std::size_t>(steps));
  swaps_.resize(static_cast<std::size_t>(n) * steps);
  work_.resize(static_cast<std::size_t>(rows) * m);
  carried_.resize(ts);

  // the rows left after eliminating y_1 .. y_{k-1}, [C | D] in (g | y_k)
  Eigen::Map<HalfMat> carried(carried_.data(), n, m);
  carried.leftCols(n) = J.A[0];
  carried.middleCols(n, q) = J.P[0];
  carried.rightCols(n) = J.B[0];
  Eigen::Map<StepMat> W(work_.data(), rows, m);
  for (int k = 1; k <= steps; ++k) {
    Eigen::Map<PanelMat> L(panel_ + ps * static_cast<std::size_t>(k - 1), rows, n);
    L.template topRows<NC>(n) = carried.template rightCols<NC>(n);
    L.template bottomRows<NC>(n) = J.A[k];
    // the step's other columns (g | y_{k+1})
    auto Wtop = W.template topRows<NC>(n);
    auto Wbot = W.template bottomRows<NC>(n);
    Wtop.leftCols(g) = carried.leftCols(g);
    Wtop.rightCols(n).setZero();
    Wbot.leftCols(n).setZero();
    Wbot.middleCols(n, q) = J.P[k];
    Wbot.rightCols(n) = J.B[k];

    // unblocked elimination with partial pivoting of the 2n x n panel
    int* sw = swaps_.data() + static_cast<std::size_t>(n) * (k - 1);
    for (int j = 0; j < n; ++j) {
      int p = j;
      double big = std::abs(L(j, j));
      for (int i = j + 1; i < rows; ++i) {
        if (std::abs(L(i, j)) > big) {
          big = std::abs(L(i, j));
          p = i;
        }
      }
      if (!(big > 0) || !std::isfinite(big)) return false;  // zero column (or not finite): singular
      sw[j] = p;
      if (p != j) L.row(j).swap(L.row(p));
      const int below = rows - j - 1;
      L.col(j).tail(below) /= L(j, j);
      L.bottomRightCorner(below, n - j - 1).noalias() -= L.col(j).tail(below) * L.row(j).tail(n - j - 1);
    }
    // the same row operations on the other columns: the exchanges, L11^{-1}
    // on the pivot rows, the Schur update of the others
    for (int j = 0; j < n; ++j)
      if (sw[j] != j) W.row(j).swap(W.row(sw[j]));
    L.template topRows<NC>(n).template triangularView<Eigen::UnitLower>().solveInPlace(Wtop);
    Wbot.noalias() -= L.template bottomRows<NC>(n) * Wtop;
    Eigen::Map<HalfMat>(top_ + ts * static_cast<std::size_t>(k - 1), n, m) = Wtop;
    carried = Wbot;
  }

  // the last n condensed rows and the boundary rows, in (g, y_N)
  K_.resize(n + g, n + g);
  K_.topRows(n) = carried;
  K_.bottomLeftCorner(g, g) = J.Ga;
  K_.bottomRightCorner(g, n) = J.Gb;
  last_.compute(K_);
  const auto& lu = last_.matrixLU();
  for (Eigen::Index i = 0; i < lu.rows(); ++i)
    if (!(lu(i, i) != 0) || !std::isfinite(lu(i, i))) return false;
  return true;
}

template <int NC, int QC>
void BlockedLu::solveN(const Vec& b, Vec& x) {
  constexpr int R = twice(NC);
  using PanelMat = Eigen::Matrix<double, R, NC>;
  using HalfMat = Eigen::Matrix<double, NC, others(NC, QC)>;
  const int n = n_, q = q_, N = N_, g = g_, m = g + n, rows = 2 * n;
  const std::size_t ps = static_cast<std::size_t>(rows) * n, ts = static_cast<std::size_t>(n) * m;
  const Eigen::Index pq = static_cast<Eigen::Index>(n) * (N + 1);
  x.resize(pq + q);
  c_.resize(static_cast<Eigen::Index>(n) * std::max(N - 1, 0));
  Eigen::Matrix<double, R, 1> w(rows);
  Eigen::Matrix<double, NC, 1> s = b.template segment<NC>(g, n);
  // forward: the row operations of each step on the right-hand side
  for (int k = 1; k < N; ++k) {
    const Eigen::Map<const PanelMat> L(panel_ + ps * static_cast<std::size_t>(k - 1), rows, n);
    w.template head<NC>(n) = s;
    w.template segment<NC>(n, n) = b.template segment<NC>(g + static_cast<Eigen::Index>(n) * k, n);
    const int* sw = swaps_.data() + static_cast<std::size_t>(n) * (k - 1);
    for (int j = 0; j < n; ++j)
      if (sw[j] != j) std::swap(w[j], w[sw[j]]);
    L.template topRows<NC>(n).template triangularView<Eigen::UnitLower>().solveInPlace(w.template head<NC>(n));
    w.template segment<NC>(n, n).noalias() -= L.template bottomRows<NC>(n) * w.template head<NC>(n);
    c_.template segment<NC>(static_cast<Eigen::Index>(n) * (k - 1), n) = w.template head<NC>(n);
    s = w.template segment<NC>(n, n);
  }
  r_.resize(n + g);
  r_.head(n) = s;
  r_.tail(g) = b.head(g);
  gy_ = last_.solve(r_);
  x.head(n) = gy_.head(n);
  x.tail(q) = gy_.segment(n, q);
  x.segment(static_cast<Eigen::Index>(n) * N, n) = gy_.tail(n);
  // back substitution: y_k from the pivot rows of step k
  Eigen::Matrix<double, NC, 1> yk(n);
  for (int k = N - 1; k >= 1; --k) {
    const Eigen::Map<const PanelMat> L(panel_ + ps * static_cast<std::size_t>(k - 1), rows, n);
    const Eigen::Map<const HalfMat> T(top_ + ts * static_cast<std::size_t>(k - 1), n, m);
    yk = c_.template segment<NC>(static_cast<Eigen::Index>(n) * (k - 1), n);
    yk.noalias() -= T.leftCols(g) * gy_.head(g);
    yk.noalias() -= T.template rightCols<NC>(n) * x.template segment<NC>(static_cast<Eigen::Index>(n) * (k + 1), n);
    L.template topRows<NC>(n).template triangularView<Eigen::Upper>().solveInPlace(yk);
    x.template segment<NC>(static_cast<Eigen::Index>(n) * k, n) = yk;
  }
}

// The adjoint of solveN: its steps in reverse order, each transposed.
template <int NC, int QC>
void BlockedLu::solveTransposedN(const Vec& b, Vec& x) {
  constexpr int R = twice(NC);
  using PanelMat = Eigen::Matrix<double, R, NC>;
  using HalfMat = Eigen::Matrix<double, NC, others(NC, QC)>;
  const int n = n_, q = q_, N = N_, g = g_, m = g + n, rows = 2 * n;
  const std::size_t ps = static_cast<std::size_t>(rows) * n, ts = static_cast<std::size_t>(n) * m;
  const Eigen::Index pq = static_cast<Eigen::Index>(n) * (N + 1);
  x.resize(pq + q);
  c_.resize(static_cast<Eigen::Index>(n) * std::max(N - 1, 0));
  ybar_ = b.head(pq);
  gbar_.resize(g);
  gbar_.head(n) = b.head(n);
  gbar_.tail(q) = b.tail(q);
  Eigen::Matrix<double, NC, 1> t(n);
  for (int k = 1; k < N; ++k) {
    const Eigen::Map<const PanelMat> L(panel_ + ps * static_cast<std::size_t>(k - 1), rows, n);
    const Eigen::Map<const HalfMat> T(top_ + ts * static_cast<std::size_t>(k - 1), n, m);
    t = ybar_.template segment<NC>(static_cast<Eigen::Index>(n) * k, n);
    L.template topRows<NC>(n).template triangularView<Eigen::Upper>().transpose().solveInPlace(t);
    c_.template segment<NC>(static_cast<Eigen::Index>(n) * (k - 1), n) = t;
    gbar_.noalias() -= T.leftCols(g).transpose() * t;
    ybar_.template segment<NC>(static_cast<Eigen::Index>(n) * (k + 1), n).noalias() -=
        T.template rightCols<NC>(n).transpose() * t;
  }
  r_.resize(n + g);
  r_.head(g) = gbar_;
  r_.tail(n) = ybar_.segment(static_cast<Eigen::Index>(n) * N, n);
  gy_ = last_.transpose().solve(r_);
  x.head(g) = gy_.tail(g);
  Eigen::Matrix<double, R, 1> w(rows);
  Eigen::Matrix<double, NC, 1> s = gy_.template head<NC>(n);
  for (int k = N - 1; k >= 1; --k) {
    const Eigen::Map<const PanelMat> L(panel_ + ps * static_cast<std::size_t>(k - 1), rows, n);
    w.template head<NC>(n) = c_.template segment<NC>(static_cast<Eigen::Index>(n) * (k - 1), n);
    w.template segment<NC>(n, n) = s;
    w.template head<NC>(n).noalias() -= L.template bottomRows<NC>(n).transpose() * w.template segment<NC>(n, n);
    L.template topRows<NC>(n).template triangularView<Eigen::UnitLower>().transpose().solveInPlace(
        w.template head<NC>(n));
    const int* sw = swaps_.data() + static_cast<std::size_t>(n) * (k - 1);
    for (int j = n - 1; j >= 0; --j)
      if (sw[j] != j) std::swap(w[j], w[sw[j]]);
    s = w.template head<NC>(n);
    x.template segment<NC>(g + static_cast<Eigen::Index>(n) * k, n) = w.template segment<NC>(n, n);
  }
  x.segment(g, n) = s;
}

bool BlockedLu::factor(const BlockJacobian& J) {
  n_ = J.n;
  q_ = J.q;
  N_ = J.N;
  g_ = J.n + J.q;
  fixed_ = n_ == kFixedComponents && q_ == kFixedParams;
  return fixed_ ? factorN<kFixedComponents, kFixedParams>(J) : factorN<Eigen::Dynamic, Eigen::Dynamic>(J);
}

void BlockedLu::solve(const Vec& b, Vec& x) {
  if (fixed_) {
    solveN<kFixedComponents, kFixedParams>(b, x);
  } else {
    solveN<Eigen::Dynamic, Eigen::Dynamic>(b, x);
  }
}

void BlockedLu::solveTransposed(const Vec& b, Vec& x) {
  if (fixed_) {
    solveTransposedN<kFixedComponents, kFixedParams>(b, x);
  } else {
    solveTransposedN<Eigen::Dynamic, Eigen::Dynamic>(b, x);
  }
}

}  // namespace solvers::bvp
