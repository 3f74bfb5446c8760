/*
 * Builds a Jacobian by forward differences, using fewer calls of f than columns where the sparsity
 * pattern allows. groupColumns() puts columns without a common row together, fdJacobian() perturbs
 * such a group in one call, and productWithPattern() reuses the row lists to skip zeros.
 */
#include "bvp/fd_jacobian.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace solvers::bvp {

ColumnGroups groupColumns(const SparsityPattern& pattern, int n) {
  ColumnGroups cg;
  cg.rows.assign(n, {});
  bool usable = static_cast<int>(pattern.size()) == n;
  for (const auto& row : pattern) usable = usable && static_cast<int>(row.size()) == n;
  // An empty or wrongly sized pattern falls back to one group per column with all rows listed.
  if (!usable) {
    for (int j = 0; j < n; ++j) {
      cg.groups.push_back({j});
      for (int i = 0; i < n; ++i) cg.rows[j].push_back(i);
    }
    return cg;
  }
  cg.dense = false;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      if (pattern[i][j]) cg.rows[j].push_back(i);
  // greedy: each column joins the first group whose rows it does not touch
  std::vector<std::vector<char>> rowsTaken;
  // A tridiagonal pattern with n = 4 gives {0, 3}, {1}, {2}: three calls instead of four.
  for (int j = 0; j < n; ++j) {
    std::size_t g = 0;
    for (; g < cg.groups.size(); ++g) {
      const bool clash = std::any_of(cg.rows[j].begin(), cg.rows[j].end(),
                                     [&](int i) { return rowsTaken[g][i] != 0; });
      if (!clash) break;
    }
    if (g == cg.groups.size()) {
      cg.groups.emplace_back();
      rowsTaken.emplace_back(n, 0);
    }
    cg.groups[g].push_back(j);
    for (int i : cg.rows[j]) rowsTaken[g][i] = 1;
  }
  return cg;
}

void productWithPattern(const Mat& M, const Mat& S, const ColumnGroups& cg, Mat& out) {
  if (cg.dense) {
    out.noalias() = M * S;
    return;
  }
  out.setZero(M.rows(), S.cols());
  const Eigen::Index m = M.rows();
  for (Eigen::Index j = 0; j < S.cols(); ++j) {
    double* o = out.data() + j * out.outerStride();
    for (int k : cg.rows[j]) {
      const double s = S(k, j);
      const double* mk = M.data() + static_cast<Eigen::Index>(k) * M.outerStride();
      for (Eigen::Index i = 0; i < m; ++i) o[i] += s * mk[i];
    }
  }
}

int fdJacobian(const Rhs& f, double t, const Vec& y, const Vec& f0, const ColumnGroups& cg,
               double threshold, Mat& J, Vec& work, Vec& fwork) {
  static const double kSqrtEps = std::sqrt(std::numeric_limits<double>::epsilon());
  // Keeps the size, so J must arrive as n x n; entries outside the pattern stay 0.
  J.setZero();
  work = y;
  for (const auto& group : cg.groups) {
    for (int j : group) {
      const double d = kSqrtEps * std::max(std::abs(y[j]), threshold);
      // the increment actually represented in y + d
      work[j] = y[j] + d;
    }
    // f0 must be f at the unperturbed y. A dependence absent from the pattern would be lost or
    // credited to another column of the group.
    f(t, work, fwork);
    for (int j : group) {
      const double d = work[j] - y[j];
      for (int i : cg.rows[j]) J(i, j) = (fwork[i] - f0[i]) / d;
      work[j] = y[j];
    }
  }
  return static_cast<int>(cg.groups.size());
}

}  // namespace solvers::bvp
