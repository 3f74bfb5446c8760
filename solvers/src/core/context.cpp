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


StepContext::StepContext(const Rhs& f, const IvpOptions& opt, int n, double dir, IvpStats& stats)
    : f_(f), opt_(opt), n_(n),
      err_n_(opt.error_components > 0 && opt.error_components < n ? opt.error_components : n),
      dir_(dir), stats_(stats) {
  rtol_ = std::max(opt.rel_tol, kMinRelTol);
  atol_.resize(n);
  for (int i = 0; i < n; ++i) {
    atol_[i] = opt.abs_tol.size() == 1 ? opt.abs_tol[0] : opt.abs_tol[static_cast<std::size_t>(i)];
  }
  floor_ = atol_ / rtol_;
  ydel_.resize(n);
  fdel_.resize(n);
  buildColumnGroups();
  buildEliminationPlan();
}

void StepContext::setSidedEnd(double t_end) {
  sided_ = true;
  sided_t_ = t_end;
  sided_eval_ = std::nextafter(t_end, -dir_ * std::numeric_limits<double>::infinity());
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

namespace {

// Greedy minimum-degree order of the symmetric pattern of `nz` (ties go to
// the lower index): each pivot is the remaining row and column with the
// fewest remaining neighbours, whose elimination joins those neighbours.
std::vector<int> minimumDegreeOrder(const std::vector<std::vector<char>>& nz) {
  const int n = static_cast<int>(nz.size());
  std::vector<std::vector<char>> adj(nz.size(), std::vector<char>(nz.size(), 0));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) adj[i][j] = (i != j && (nz[i][j] || nz[j][i])) ? 1 : 0;
  }
  std::vector<char> done(nz.size(), 0);
  std::vector<int> order;
  for (int step = 0; step < n; ++step) {
    int best = -1, best_degree = n + 1;
    for (int v = 0; v < n; ++v) {
      if (done[v]) continue;
      int degree = 0;
      for (int w = 0; w < n; ++w) degree += (!done[w] && adj[v][w]) ? 1 : 0;
      if (degree < best_degree) {
        best = v;
        best_degree = degree;
      }
    }
    done[best] = 1;
    order.push_back(best);
    for (int a = 0; a < n; ++a) {
      if (done[a] || !adj[best][a]) continue;
      for (int c = 0; c < n; ++c) {
        if (c != a && !done[c] && adj[best][c]) adj[a][c] = 1;
      }
    }
  }
  return order;
}

// The end of a factorisation with pivots diag(0) .. diag(n - 1): their
// reciprocals where those are a normal number's (0 otherwise), and the
// singularity test. The matrix is singular when a factor is not finite, or
// a pivot is zero or below eps times the largest one.
template <class Diag>
void finishFactors(DenseLu& out, int n, bool factors_finite, Diag diag) {
  out.rdiag.resize(static_cast<std::size_t>(n));
  double umax = 0.0;
  for (int k = 0; k < n; ++k) {
    const double d = diag(k);
    out.rdiag[k] = std::abs(d) >= kMinNormal ? 1.0 / d : 0.0;
    umax = std::max(umax, std::abs(d));
  }
  out.singular = !factors_finite;
  for (int k = 0; k < n; ++k) {
    const double d = std::abs(diag(k));
    if (d == 0.0 || d <= umax * kEps) out.singular = true;
  }
}

}  // namespace

void StepContext::buildEliminationPlan() {
  plan_ = {};
  const auto& pat = opt_.jac_pattern;
  // for larger systems, or with little sparsity, the dense elimination is
  // as good: it skips zeros as well
  if (static_cast<int>(pat.size()) != n_ || n_ > kMaxPlannedSize) return;
  for (const auto& r : pat) {
    if (static_cast<int>(r.size()) != n_) return;
  }
  const int n = n_;
  const std::size_t nn = static_cast<std::size_t>(n);
  std::vector<std::vector<char>> given(nn, std::vector<char>(nn, 0));
  for (std::size_t i = 0; i < nn; ++i) {
    for (std::size_t j = 0; j < nn; ++j) given[i][j] = (i == j || pat[i][j]) ? 1 : 0;
  }
  const std::vector<int> perm = minimumDegreeOrder(given);
  // pattern of I and the Jacobian in pivot order, with the fill of elimination
  std::vector<std::vector<char>> nz(nn, std::vector<char>(nn, 0));
  for (std::size_t i = 0; i < nn; ++i) {
    for (std::size_t j = 0; j < nn; ++j) nz[i][j] = given[perm[i]][perm[j]];
  }
  for (std::size_t k = 0; k < nn; ++k) {
    for (std::size_t i = k + 1; i < nn; ++i) {
      if (!nz[i][k]) continue;
      for (std::size_t j = k + 1; j < nn; ++j) {
        if (nz[k][j]) nz[i][j] = 1;
      }
    }
  }
  std::size_t entries = 0;
  for (const auto& r : nz) entries += static_cast<std::size_t>(std::count(r.begin(), r.end(), 1));
  if (2 * entries > nn * nn) return;

  EliminationPlan& pl = plan_;
  pl.perm = perm;
  std::vector<std::vector<int>> id(nn, std::vector<int>(nn, -1));
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      if (!nz[i][j]) continue;
      id[i][j] = static_cast<int>(pl.index.size());
      pl.index.push_back(perm[i] + perm[j] * n);
    }
  }
  pl.diag.resize(nn);
  for (int k = 0; k < n; ++k) pl.diag[k] = id[k][k];
  for (int k = 0; k < n; ++k) {
    pl.lbeg.push_back(static_cast<int>(pl.lent.size()));
    pl.tbeg.push_back(static_cast<int>(pl.upd.size() / 3));
    std::vector<int> rows, cols;
    for (int i = k + 1; i < n; ++i) {
      if (nz[i][k]) rows.push_back(i);
    }
    for (int j = k + 1; j < n; ++j) {
      if (nz[k][j]) cols.push_back(j);
    }
    for (int i : rows) pl.lent.push_back(id[i][k]);
    for (int j : cols) {
      for (int i : rows) pl.upd.insert(pl.upd.end(), {id[i][j], id[i][k], id[k][j]});
    }
  }
  pl.lbeg.push_back(static_cast<int>(pl.lent.size()));
  pl.tbeg.push_back(static_cast<int>(pl.upd.size() / 3));
  // L and U by rows, for the substitutions
  for (int i = 0; i < n; ++i) {
    pl.lrbeg.push_back(static_cast<int>(pl.lrent.size()));
    for (int j = 0; j < i; ++j) {
      if (!nz[i][j]) continue;
      pl.lrent.push_back(id[i][j]);
      pl.lrcol.push_back(j);
    }
  }
  pl.lrbeg.push_back(static_cast<int>(pl.lrent.size()));
  for (int i = 0; i < n; ++i) {
    pl.urbeg.push_back(static_cast<int>(pl.urent.size()));
    for (int j = i + 1; j < n; ++j) {
      if (!nz[i][j]) continue;
      pl.urent.push_back(id[i][j]);
      pl.urcol.push_back(j);
    }
  }
  pl.urbeg.push_back(static_cast<int>(pl.urent.size()));
  pl.n = n;
}

bool StepContext::jacobian(double t, const Vec& y, const Vec& fy, Mat& J) {
  ++stats_.jac_evals;
  // entries outside the pattern are not written: zero from the first call
  // on (a caller that sized J itself zeroed it)
  if (J.rows() != n_ || J.cols() != n_) J.setZero(n_, n_);
  if (opt_.jacobian) {
    J.setZero();
    opt_.jacobian(evalTime(t), y, fy, J);
    return J.allFinite();
  }
  const double sqrt_eps = std::sqrt(kEps);
  double probe = 0.0;  // x * 0 is 0 for a finite x, NaN otherwise
  ydel_ = y;
  for (const auto& group : groups_) {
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
    f_(evalTime(t), ydel_, fdel_);
    for (int j : group) {
      const double del = ydel_[j] - y[j];
      for (int i : rows_of_[j]) {
        const double q = (fdel_[i] - fy[i]) / del;
        J(i, j) = q;
        probe += q * 0.0;
      }
      ydel_[j] = y[j];
    }
  }
  return probe == 0.0;
}

// Right-looking elimination, one column at a time, with the largest entry
// of the column as pivot (partial pivoting). The systems here are small (the
// model has 17 states) and mostly zeros: a blocked factorisation spends more
// in its panel and update machinery than in arithmetic at that size, and
// only the nonzeros of each pivot row and column take part in an update.
// Skipping a zero term changes no value (x - 0 * y == x for finite y; a
// non-finite factor makes the matrix singular below).
void StepContext::factor(const Mat& M, DenseLu& out) {
  ++stats_.lu_decomps;
  if (!plan_.empty() && M.rows() == plan_.n && M.cols() == plan_.n) {
    out.vals.resize(plan_.index.size());
    const double* m = M.data();
    for (std::size_t e = 0; e < out.vals.size(); ++e) out.vals[e] = m[plan_.index[e]];
    if (eliminatePlanned(out)) return;
  }
  out.lu = M;  // sized at the first factorisation, reused after that
  eliminate(out);
}

void StepContext::factorIdentityMinus(double c, const Mat& J, DenseLu& out) {
  ++stats_.lu_decomps;
  if (!plan_.empty() && J.rows() == plan_.n && J.cols() == plan_.n) {
    // the values the dense form below would hold at the plan's entries
    out.vals.resize(plan_.index.size());
    const double* jd = J.data();
    for (std::size_t e = 0; e < out.vals.size(); ++e) out.vals[e] = -c * jd[plan_.index[e]];
    for (int k = 0; k < plan_.n; ++k) out.vals[plan_.diag[k]] += 1.0;
    if (eliminatePlanned(out)) return;
  }
  out.lu.noalias() = -c * J;
  out.lu.diagonal().array() += 1.0;
  eliminate(out);
}

// Elimination in the plan's order with the diagonal entries as pivots, as
// long as each is at least kPivotThreshold times the largest entry below it
// in its column (threshold partial pivoting, as sparse LU codes do: the
// growth of the factors stays bounded, and the order that keeps the fill
// small is kept). Otherwise false: eliminate() then factors the matrix with
// row exchanges.
bool StepContext::eliminatePlanned(DenseLu& out) {
  const EliminationPlan& pl = plan_;
  const int n = pl.n;
  double* v = out.vals.data();
  const int* lent = pl.lent.data();
  for (int k = 0; k < n; ++k) {
    const int l0 = pl.lbeg[k], l1 = pl.lbeg[k + 1];
    double biggest = 0.0;
    for (int a = l0; a < l1; ++a) biggest = std::max(biggest, std::abs(v[lent[a]]));
    const double pivot = v[pl.diag[k]];
    // NaN compares false: the factors are then not finite, and singular
    if (std::abs(pivot) < kPivotThreshold * biggest) return false;
    if (std::abs(pivot) >= kMinNormal) {
      const double rpivot = 1.0 / pivot;
      for (int a = l0; a < l1; ++a) v[lent[a]] *= rpivot;
    } else {
      for (int a = l0; a < l1; ++a) v[lent[a]] /= pivot;
    }
    const int* u = pl.upd.data() + 3 * pl.tbeg[k];
    const int* uend = pl.upd.data() + 3 * pl.tbeg[k + 1];
    for (; u != uend; u += 3) v[u[0]] -= v[u[1]] * v[u[2]];
  }
  out.planned = true;
  finishFactors(out, n, allEntriesFinite(v, static_cast<Eigen::Index>(out.vals.size())),
                [&](int k) { return v[pl.diag[k]]; });
  return true;
}

void StepContext::eliminate(DenseLu& out) {
  out.planned = false;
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

  // every factor is tested: the skipped updates above do not carry a
  // non-finite entry onto the diagonal
  finishFactors(out, n, allEntriesFinite(out.lu), [&](int k) { return a[k + k * nn]; });
}

// L z = P b, then U x = z, by columns of the factors, over their nonzeros.
void StepContext::solve(const DenseLu& lu, const Vec& b, Vec& x) {
  ++stats_.lu_solves;
  if (lu.planned) {
    solvePlanned(lu, b, x);
    return;
  }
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

// The substitutions over the factors of the plan, row by row: each value
// is its right-hand side less a sum over the values already found.
void StepContext::solvePlanned(const DenseLu& lu, const Vec& b, Vec& x) {
  const EliminationPlan& pl = plan_;
  const int n = pl.n;
  const double* vals = lu.vals.data();
  pwork_.resize(n);
  double* v = pwork_.data();
  const int* perm = pl.perm.data();
  const int* ent = pl.lrent.data();
  const int* col = pl.lrcol.data();
  for (int k = 0; k < n; ++k) {
    double s = b[perm[k]];
    for (int a = pl.lrbeg[k]; a < pl.lrbeg[k + 1]; ++a) s -= vals[ent[a]] * v[col[a]];
    v[k] = s;
  }
  x.resize(n);
  ent = pl.urent.data();
  col = pl.urcol.data();
  for (int k = n - 1; k >= 0; --k) {
    double s = v[k];
    for (int a = pl.urbeg[k]; a < pl.urbeg[k + 1]; ++a) s -= vals[ent[a]] * v[col[a]];
    s = lu.rdiag[k] != 0.0 ? s * lu.rdiag[k] : s / vals[pl.diag[k]];
    v[k] = s;
    x[perm[k]] = s;
  }
}

}  // namespace solvers::core
