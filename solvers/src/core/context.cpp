#include "core/context.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace solvers::core {

namespace {
constexpr double kEps = std::numeric_limits<double>::epsilon();
// RelTol below this cannot be met in double precision; it is raised to it.
constexpr double kMinRelTol = 100 * kEps;
}  // namespace

StepContext::StepContext(const Rhs& f, const IvpOptions& opt, int n, double dir, IvpStats& stats)
    : f_(f), opt_(opt), n_(n), dir_(dir), stats_(stats) {
  rtol_ = std::max(opt.rel_tol, kMinRelTol);
  atol_.resize(n);
  for (int i = 0; i < n; ++i) {
    atol_[i] = opt.abs_tol.size() == 1 ? opt.abs_tol[0] : opt.abs_tol[static_cast<std::size_t>(i)];
  }
  ydel_.resize(n);
  fdel_.resize(n);
  buildColumnGroups();
}

void StepContext::rhs(double t, const Vec& y, Vec& out) {
  ++stats_.rhs_evals;
  f_(t, y, out);
}

double StepContext::errNorm(const Vec& e, const Vec& y, const Vec& ynew) const {
  double err = 0.0;
  for (int i = 0; i < n_; ++i) {
    const double scale = std::max({std::abs(y[i]), std::abs(ynew[i]), atol_[i] / rtol_});
    const double r = std::abs(e[i]) / scale;
    // NaN compares false: keep it visible instead of losing it in max()
    if (!(r <= err)) err = r;
  }
  return err / rtol_;
}

void StepContext::buildColumnGroups() {
  groups_.clear();
  rows_of_.assign(static_cast<std::size_t>(n_), {});
  const auto& pat = opt_.jac_pattern;
  const bool have = static_cast<int>(pat.size()) == n_;
  for (int j = 0; j < n_; ++j) {
    for (int i = 0; i < n_; ++i) {
      if (!have || (static_cast<int>(pat[i].size()) == n_ && pat[i][j])) rows_of_[j].push_back(i);
    }
  }
  if (!have) {
    for (int j = 0; j < n_; ++j) groups_.push_back({j});
    return;
  }
  // greedy Curtis-Powell-Reid grouping: columns that share no row go together
  std::vector<std::vector<bool>> used;  // used[g][i]: row i touched by group g
  for (int j = 0; j < n_; ++j) {
    std::size_t g = 0;
    for (; g < groups_.size(); ++g) {
      bool clash = false;
      for (int i : rows_of_[j]) clash = clash || used[g][i];
      if (!clash) break;
    }
    if (g == groups_.size()) {
      groups_.emplace_back();
      used.emplace_back(static_cast<std::size_t>(n_), false);
    }
    groups_[g].push_back(j);
    for (int i : rows_of_[j]) used[g][i] = true;
  }
}

void StepContext::jacobian(double t, const Vec& y, const Vec& fy, Mat& J) {
  ++stats_.jac_evals;
  J.setZero(n_, n_);
  const double sqrt_eps = std::sqrt(kEps);
  for (const auto& group : groups_) {
    ydel_ = y;
    for (int j : group) {
      const double thresh = atol_[j] / rtol_;
      const double s = y[j] >= 0 ? 1.0 : -1.0;
      double del = sqrt_eps * std::max(std::abs(y[j]), thresh) * s;
      // use the increment that is exactly representable as (y + del) - y
      del = (y[j] + del) - y[j];
      if (del == 0.0) del = s * std::max(thresh, sqrt_eps);
      ydel_[j] = y[j] + del;
    }
    ++stats_.rhs_evals_fd;
    f_(t, ydel_, fdel_);
    for (int j : group) {
      const double del = ydel_[j] - y[j];
      for (int i : rows_of_[j]) J(i, j) = (fdel_[i] - fy[i]) / del;
    }
  }
}

// Right-looking elimination, one column at a time, with the largest entry
// of the column as pivot (partial pivoting). The systems here are small
// (the model has 17 states): a blocked factorisation spends more in its
// panel and update machinery than in arithmetic at that size.
void StepContext::factor(const Mat& M, DenseLu& out) {
  ++stats_.lu_decomps;
  const Eigen::Index n = M.rows();
  Mat& a = out.lu;
  a = M;  // sized at the first factorisation, reused after that
  out.piv.resize(n);
  for (Eigen::Index k = 0; k < n; ++k) {
    Eigen::Index p = 0;
    a.col(k).tail(n - k).cwiseAbs().maxCoeff(&p);
    p += k;
    out.piv[k] = static_cast<int>(p);
    if (p != k) a.row(k).swap(a.row(p));
    const Eigen::Index r = n - k - 1;
    const double pivot = a(k, k);
    // a zero pivot means a zero column below it: nothing to eliminate
    if (pivot != 0.0) a.col(k).tail(r) /= pivot;
    // a zero in the pivot row leaves its column as it is: the iteration
    // matrices of sparse models are mostly zeros, and most updates go
    for (Eigen::Index j = k + 1; j < n; ++j) {
      const double m = a(k, j);
      if (m != 0.0) a.col(j).tail(r) -= m * a.col(k).tail(r);
    }
  }
  // every factor is tested: the skipped updates above do not carry a
  // non-finite entry onto the diagonal
  out.singular = !allEntriesFinite(a);
  double umax = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) umax = std::max(umax, std::abs(a(i, i)));
  for (Eigen::Index i = 0; i < n; ++i) {
    const double d = std::abs(a(i, i));
    if (d == 0.0 || d <= umax * kEps) out.singular = true;
  }
}

void StepContext::solve(const DenseLu& lu, const Vec& b, Vec& x) {
  ++stats_.lu_solves;
  const Mat& a = lu.lu;
  const Eigen::Index n = a.rows();
  x = b;
  for (Eigen::Index k = 0; k < n; ++k) {
    if (lu.piv[k] != k) std::swap(x[k], x[lu.piv[k]]);
  }
  // L z = P b, then U x = z, both by columns (the factors are column-major)
  for (Eigen::Index k = 0; k + 1 < n; ++k) x.tail(n - k - 1) -= x[k] * a.col(k).tail(n - k - 1);
  for (Eigen::Index k = n - 1; k >= 0; --k) {
    x[k] /= a(k, k);
    x.head(k) -= x[k] * a.col(k).head(k);
  }
}

}  // namespace solvers::core
