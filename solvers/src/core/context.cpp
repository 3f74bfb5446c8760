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
// Reciprocals of pivots are multiplied (LAPACK's rule) where they are finite:
// the divisions of the elimination and of the back substitution would
// otherwise lie on the critical path of every solve. Below the smallest
// normal number 1/pivot may overflow, and the division stays.
constexpr double kMinNormal = std::numeric_limits<double>::min();
}  // namespace

bool allEntriesFinite(const double* x, Eigen::Index size) {
  double s[8] = {};
  Eigen::Index i = 0;
  for (; i + 8 <= size; i += 8) {
    for (int k = 0; k < 8; ++k) s[k] += x[i + k] * 0.0;
  }
  for (; i < size; ++i) s[0] += x[i] * 0.0;
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])) == 0.0;
}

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
// of the column as pivot (partial pivoting). The systems here are small (the
// model has 17 states) and mostly zeros: a blocked factorisation spends more
// in its panel and update machinery than in arithmetic at that size, and
// only the nonzeros of each pivot row and column take part in an update.
// Skipping a zero term changes no value (x - 0 * y == x for finite y; a
// non-finite factor makes the matrix singular below).
void StepContext::factor(const Mat& M, DenseLu& out) {
  out.lu = M;  // sized at the first factorisation, reused after that
  eliminate(out);
}

void StepContext::factorIdentityMinus(double c, const Mat& J, DenseLu& out) {
  out.lu.noalias() = -c * J;
  out.lu.diagonal().array() += 1.0;
  eliminate(out);
}

void StepContext::eliminate(DenseLu& out) {
  ++stats_.lu_decomps;
  const int n = static_cast<int>(out.lu.rows());
  const std::size_t nn = static_cast<std::size_t>(n);
  out.piv.resize(n);
  out.lrows.resize(nn * nn);
  out.lbegin.resize(nn + 1);
  out.urows.resize(nn * nn);
  out.ucount.assign(nn, 0);
  double* a = out.lu.data();  // column-major, leading dimension n
  int* lrows = out.lrows.data();
  int next = 0;  // entries of lrows in use
  for (int k = 0; k < n; ++k) {
    double* ck = a + k * nn;
    // the pivot, and the rows below the diagonal that are not zero
    int* below = lrows + next;
    int count = 0;
    int p = k;
    double biggest = std::abs(ck[k]);
    for (int i = k + 1; i < n; ++i) {
      if (ck[i] != 0.0) {
        below[count++] = i;
        if (std::abs(ck[i]) > biggest) {
          biggest = std::abs(ck[i]);
          p = i;
        }
      }
    }
    out.piv[k] = p;
    if (p != k) {
      for (std::size_t j = 0; j < nn; ++j) std::swap(a[k + j * nn], a[p + j * nn]);
      // row p now holds the old diagonal entry
      if (ck[p] == 0.0) {
        for (int c = 0; c < count; ++c) {
          if (below[c] == p) below[c--] = below[--count];
        }
      }
      // the columns of L before k have their rows k and p exchanged too
      for (int c = 0; c < out.lbegin[k]; ++c) {
        if (lrows[c] == k) {
          lrows[c] = p;
        } else if (lrows[c] == p) {
          lrows[c] = k;
        }
      }
    }
    const double pivot = ck[k];
    // a zero pivot means a zero column below it: nothing to eliminate
    if (pivot == 0.0) count = 0;
    if (std::abs(pivot) >= kMinNormal) {
      const double rpivot = 1.0 / pivot;
      for (int c = 0; c < count; ++c) ck[below[c]] *= rpivot;
    } else {
      for (int c = 0; c < count; ++c) ck[below[c]] /= pivot;
    }
    out.lbegin[k] = next;
    next += count;
    out.lbegin[k + 1] = next;
    // row k of U is final: its nonzeros update their columns and are noted
    for (int j = k + 1; j < n; ++j) {
      double* cj = a + j * nn;
      const double m = cj[k];
      if (m == 0.0) continue;
      out.urows[j * nn + static_cast<std::size_t>(out.ucount[j]++)] = k;
      for (int c = 0; c < count; ++c) cj[below[c]] -= m * ck[below[c]];
    }
  }

  out.rdiag.resize(nn);
  for (int k = 0; k < n; ++k) {
    const double d = a[k + k * nn];
    out.rdiag[k] = std::abs(d) >= kMinNormal ? 1.0 / d : 0.0;
  }
  const Mat& lu = out.lu;
  // every factor is tested: the skipped updates above do not carry a
  // non-finite entry onto the diagonal
  out.singular = !allEntriesFinite(lu);
  double umax = 0.0;
  for (int i = 0; i < n; ++i) umax = std::max(umax, std::abs(lu(i, i)));
  for (int i = 0; i < n; ++i) {
    const double d = std::abs(lu(i, i));
    if (d == 0.0 || d <= umax * kEps) out.singular = true;
  }
}

// L z = P b, then U x = z, by columns of the factors, over their nonzeros.
void StepContext::solve(const DenseLu& lu, const Vec& b, Vec& x) {
  ++stats_.lu_solves;
  const int n = static_cast<int>(lu.lu.rows());
  const std::size_t nn = static_cast<std::size_t>(n);
  const double* a = lu.lu.data();
  x = b;
  double* v = x.data();
  for (int k = 0; k < n; ++k) {
    if (lu.piv[k] != k) std::swap(v[k], v[lu.piv[k]]);
  }
  const int* lrows = lu.lrows.data();
  for (int k = 0; k < n; ++k) {
    const double vk = v[k];
    const double* ck = a + k * nn;
    for (int c = lu.lbegin[k]; c < lu.lbegin[k + 1]; ++c) v[lrows[c]] -= vk * ck[lrows[c]];
  }
  for (int k = n - 1; k >= 0; --k) {
    const double* ck = a + k * nn;
    v[k] = lu.rdiag[k] != 0.0 ? v[k] * lu.rdiag[k] : v[k] / ck[k];
    const double vk = v[k];
    const int* urows = lu.urows.data() + k * nn;
    for (int c = 0; c < lu.ucount[k]; ++c) v[urows[c]] -= vk * ck[urows[c]];
  }
}

}  // namespace solvers::core
