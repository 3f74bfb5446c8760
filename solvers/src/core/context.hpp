// What the driver hands a method: the counted right-hand side, the tolerances
// in force, and the shared helpers (error norm, finite-difference Jacobian,
// dense LU). Counting happens here and nowhere else.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <vector>

#include "solvers/ivp.hpp"

namespace solvers::core {

// A dense LU factorisation P M = L U of an iteration matrix with row
// pivoting, with a singularity test. lu holds L below the diagonal (its unit
// diagonal implied) and U on and above it; at elimination step k row k was
// exchanged with row piv[k]. The rows where the factors are not zero are
// kept as well, so that a solve with the factors of a sparse model's matrix
// skips the zeros.
struct DenseLu {
  Mat lu;
  Eigen::VectorXi piv;
  bool singular = false;
  // L below the diagonal: the nonzero rows of column k are
  // lrows[lbegin[k] .. lbegin[k + 1])
  std::vector<int> lrows, lbegin;
  // U above the diagonal: the nonzero rows of column j are
  // urows[j n .. j n + ucount[j])
  std::vector<int> urows, ucount;
  // 1 / U(k, k), or 0 where that is not a normal number's reciprocal
  std::vector<double> rdiag;

  // Factors on the context's elimination plan (its pivots were good
  // enough): then vals holds them at the plan's entries, and lu, piv,
  // lrows... are not used.
  bool planned = false;
  std::vector<double> vals;
};

// The elimination of a matrix whose nonzeros lie in a fixed pattern (that
// of I and the Jacobian), worked out once: a pivot order that keeps the
// fill small (minimum degree), the entries of L and U with their fill, and
// for each step the entries it updates. A factorisation on it searches no
// columns and touches no zeros. Used for the small sparse systems of a
// model with a known Jacobian pattern.
// Systems up to this size with a sparsity pattern get an elimination plan.
inline constexpr int kMaxPlannedSize = 64;
// A diagonal pivot of the plan must be at least this share of the largest
// entry below it in its column.
inline constexpr double kPivotThreshold = 0.1;

struct EliminationPlan {
  int n = 0;
  // pivot k is row and column perm[k] of the matrix; rows and columns
  // below are in pivot order
  std::vector<int> perm;
  // entry e of the factors, at (row, col) in pivot order, comes from
  // index[e] = perm[row] + perm[col] n of the column-major n x n matrix;
  // diag[k] is the entry of (k, k)
  std::vector<int> index, diag;
  // L below the diagonal by columns: column k holds the entries
  // lent[lbeg[k] .. lbeg[k + 1])
  std::vector<int> lbeg, lent;
  // step k updates entry t by t -= l u for the triples (t, l, u) of
  // upd[3 tbeg[k] .. 3 tbeg[k + 1])
  std::vector<int> tbeg, upd;
  // L and U by rows (left of, right of the diagonal): row i holds the
  // entries lrent[lrbeg[i] ..) in columns lrcol[..], urent[urbeg[i] ..) in
  // columns urcol[..]
  std::vector<int> lrbeg, lrent, lrcol, urbeg, urent, urcol;
  bool empty() const { return n == 0; }
};

// Whether every entry of x is finite: x * 0 is 0 for a finite x and NaN
// otherwise, and one NaN makes a sum NaN. Eight independent sums, where
// Eigen's allFinite() tests the entries one at a time.
// Inline: the explicit pairs test every stage with it.
inline bool allEntriesFinite(const double* x, Eigen::Index size) {
  double s[8] = {};
  Eigen::Index i = 0;
  for (; i + 8 <= size; i += 8) {
    for (int k = 0; k < 8; ++k) s[k] += x[i + k] * 0.0;
  }
  for (; i < size; ++i) s[0] += x[i] * 0.0;
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])) == 0.0;
}
inline bool allEntriesFinite(const Vec& x) { return allEntriesFinite(x.data(), x.size()); }
inline bool allEntriesFinite(const Mat& x) { return allEntriesFinite(x.data(), x.size()); }

class StepContext {
 public:
  StepContext(const Rhs& f, const IvpOptions& opt, int n, double dir, IvpStats& stats);

  int n() const { return n_; }
  double dir() const { return dir_; }  // +1 forward, -1 backward
  double rtol() const { return rtol_; }
  const Vec& atol() const { return atol_; }
  const IvpOptions& options() const { return opt_; }
  IvpStats& stats() { return stats_; }

  // f(t, y) into out; counted in rhs_evals. At the end of the step being
  // tried, when that end is a time where f may jump (the span's end or a
  // stop time), f is taken from the left: evaluated at the double next to
  // it on the side the step comes from. f may depend on t through values
  // that switch there; the step belongs to the regime before the switch.
  void rhs(double t, const Vec& y, Vec& out) {
    ++stats_.rhs_evals;
    f_(evalTime(t), y, out);
  }
  // The step being tried ends at t_end on a switch (see rhs); or not.
  void setSidedEnd(double t_end);
  void clearSidedEnd() { sided_ = false; }
  // The time at which f is evaluated for the time t.
  double evalTime(double t) const { return sided_ && t == sided_t_ ? sided_eval_ : t; }

  // Weighted max norm of the published suite, relative to rtol:
  //   max_i |e_i| / max(|y_i|, |ynew_i|, atol_i / rtol) / rtol
  // so that a value <= 1 passes the error test; over the components the
  // error test covers (errorComponents()).
  // Inline: the explicit pairs call it once per attempt.
  double errNorm(const Vec& e, const Vec& y, const Vec& ynew) const { return norm(e, y, ynew, err_n_); }
  // The same norm over every component: the corrector's convergence test.
  double iterNorm(const Vec& e, const Vec& y, const Vec& ynew) const { return norm(e, y, ynew, n_); }
  // The leading components the local error test covers.
  int errorComponents() const { return err_n_; }

  double norm(const Vec& e, const Vec& y, const Vec& ynew, int m) const {
    double err = 0.0;
    for (int i = 0; i < m; ++i) {
      const double r = weighted(i, e, y, ynew);
      // a NaN component makes the norm NaN: max() would lose it
      if (std::isnan(r)) return r;
      if (r > err) err = r;
    }
    return err / rtol_;
  }

  // df/dy at (t, y) with fy = f(t, y) given: the options' closed-form
  // Jacobian when they carry one (J zeroed first), else finite differences.
  // Columns are grouped by the sparsity pattern when the options carry one;
  // then only the pattern's entries are written, and J must hold zeros
  // elsewhere (a J of another size is set to zero first).
  // Counts jac_evals once and rhs_evals_fd per evaluation. Returns whether
  // every entry written is finite.
  bool jacobian(double t, const Vec& y, const Vec& fy, Mat& J);

  // LU of M (counted in lu_decomps); singular is set when a pivot is zero or
  // the factors are not finite.
  void factor(const Mat& M, DenseLu& out);
  // The same for M = I - c J, formed in the factor storage (the iteration
  // matrix of every implicit method here; no copy of it is needed).
  void factorIdentityMinus(double c, const Mat& J, DenseLu& out);
  // x = M^-1 b with a factorisation from factor() (counted in lu_solves).
  void solve(const DenseLu& lu, const Vec& b, Vec& x);

 private:
  // |e_i| / max(|y_i|, |ynew_i|, atol_i / rtol): the weighted component
  // the error norm is made of
  double weighted(int i, const Vec& e, const Vec& y, const Vec& ynew) const {
    const double scale = std::max({std::abs(y[i]), std::abs(ynew[i]), floor_[i]});
    return std::abs(e[i]) / scale;
  }
  void buildColumnGroups();
  void buildEliminationPlan();
  void eliminate(DenseLu& out);
  // The plan's factorisation of the values in out.vals; false (out
  // untouched beyond vals) when a column needs a row exchange.
  bool eliminatePlanned(DenseLu& out);
  void solvePlanned(const DenseLu& lu, const Vec& b, Vec& x);

  const Rhs& f_;
  const IvpOptions& opt_;
  int n_;
  int err_n_;  // components of the error test
  double dir_;
  IvpStats& stats_;
  double rtol_;
  Vec atol_;
  Vec floor_;  // atol_i / rtol, the least scale of component i
  // column groups for the FD Jacobian: groups_[g] lists structurally
  // independent columns; rows_of_[j] the rows column j can touch
  std::vector<std::vector<int>> groups_;
  std::vector<std::vector<int>> rows_of_;
  EliminationPlan plan_;
  Vec ydel_, fdel_, pwork_;
  bool sided_ = false;
  double sided_t_ = 0.0, sided_eval_ = 0.0;
};

}  // namespace solvers::core
