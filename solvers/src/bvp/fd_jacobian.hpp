// Finite-difference Jacobians of f(t, .) for the collocation solver, with
// columns grouped so that one evaluation of f serves every column of a group
// (columns share a group when no row of df/dy reads two of them).
#pragma once

#include <vector>

#include "solvers/ivp.hpp"

namespace solvers::bvp {

struct ColumnGroups {
  std::vector<std::vector<int>> groups;  // columns perturbed together
  std::vector<std::vector<int>> rows;    // rows that column j may change
  bool dense = true;                     // no usable pattern: every row of every column
};

// out = M * S for a dense M and an S whose nonzeros lie in the rows cg.rows
// of each column (out: M.rows() x S.cols(); a plain product when cg.dense).
void productWithPattern(const Mat& M, const Mat& S, const ColumnGroups& cg, Mat& out);

// Groups from the sparsity pattern; an empty pattern (or one of the wrong
// size) means a dense Jacobian: one column per group, every row.
ColumnGroups groupColumns(const SparsityPattern& pattern, int n);

// Forward differences: J(i, j) = (f(t, y + d_j e_j)_i - f0_i) / d_j with
// d_j = sqrt(eps) * max(|y_j|, threshold). `J` must be n x n; it is
// overwritten. `work` and `fwork` are scratch vectors of size n. Returns the
// number of f evaluations. Entries outside the pattern are 0.
int fdJacobian(const Rhs& f, double t, const Vec& y, const Vec& f0, const ColumnGroups& cg,
               double threshold, Mat& J, Vec& work, Vec& fwork);

}  // namespace solvers::bvp
