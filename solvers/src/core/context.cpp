#include "core/context.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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

void StepContext::factor(const Mat& M, DenseLu& out) {
  ++stats_.lu_decomps;
  out.lu.compute(M);
  const Mat& lu = out.lu.matrixLU();
  out.singular = false;
  double umax = 0.0;
  for (int i = 0; i < n_; ++i) umax = std::max(umax, std::abs(lu(i, i)));
  for (int i = 0; i < n_; ++i) {
    const double d = std::abs(lu(i, i));
    if (!std::isfinite(d) || d == 0.0 || d <= umax * kEps) out.singular = true;
  }
}

void StepContext::solve(const DenseLu& lu, const Vec& b, Vec& x) {
  ++stats_.lu_solves;
  x = lu.lu.solve(b);
}

}  // namespace solvers::core
