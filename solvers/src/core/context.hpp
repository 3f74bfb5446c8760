// What the driver hands a method: the counted right-hand side, the tolerances
// in force, and the shared helpers (error norm, finite-difference Jacobian,
// dense LU). Counting happens here and nowhere else.
#pragma once

#include <Eigen/Core>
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
};

// Whether every entry of x is finite: x * 0 is 0 for a finite x and NaN
// otherwise, and one NaN makes a sum NaN. Eight independent sums, where
// Eigen's allFinite() tests the entries one at a time.
bool allEntriesFinite(const double* x, Eigen::Index size);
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

  // f(t, y) into out; counted in rhs_evals.
  void rhs(double t, const Vec& y, Vec& out);

  // Weighted max norm of the published suite, relative to rtol:
  //   max_i |e_i| / max(|y_i|, |ynew_i|, atol_i / rtol) / rtol
  // so that a value <= 1 passes the error test.
  double errNorm(const Vec& e, const Vec& y, const Vec& ynew) const;

  // Finite-difference Jacobian df/dy at (t, y) with fy = f(t, y) given.
  // Columns are grouped by the sparsity pattern when the options carry one.
  // Counts jac_evals once and rhs_evals_fd per evaluation.
  void jacobian(double t, const Vec& y, const Vec& fy, Mat& J);

  // LU of M (counted in lu_decomps); singular is set when a pivot is zero or
  // the factors are not finite.
  void factor(const Mat& M, DenseLu& out);
  // The same for M = I - c J, formed in the factor storage (the iteration
  // matrix of every implicit method here; no copy of it is needed).
  void factorIdentityMinus(double c, const Mat& J, DenseLu& out);
  // x = M^-1 b with a factorisation from factor() (counted in lu_solves).
  void solve(const DenseLu& lu, const Vec& b, Vec& x);

 private:
  void buildColumnGroups();
  void eliminate(DenseLu& out);

  const Rhs& f_;
  const IvpOptions& opt_;
  int n_;
  double dir_;
  IvpStats& stats_;
  double rtol_;
  Vec atol_;
  // column groups for the FD Jacobian: groups_[g] lists structurally
  // independent columns; rows_of_[j] the rows column j can touch
  std::vector<std::vector<int>> groups_;
  std::vector<std::vector<int>> rows_of_;
  Vec ydel_, fdel_;
};

}  // namespace solvers::core
