// The Jacobian of the collocation system in its block form, and its LU
// factorisation by structured Gaussian elimination with partial pivoting.
//
// Unknowns, in this order: y_0, y_1, ..., y_N (n each), then the q unknown
// parameters p. Equations, in this order: the n + q boundary rows, then the n
// rows of each interval i = 0 .. N-1:
//   boundary:    Ga [y_0; p] + Gb y_N        (Ga: (n+q) x (n+q), Gb: (n+q) x n)
//   interval i:  A_i y_i + B_i y_{i+1} + P_i p   (A_i, B_i: n x n, P_i: n x q)
// Every other block is zero: an almost block diagonal matrix whose boundary
// rows couple the first and the last block column (the periodic condition),
// with the parameters as a dense border.
//
// Factorisation (the stable local condensation of Ascher, Mattheij and
// Russell, "Numerical Solution of Boundary Value Problems for Ordinary
// Differential Equations", SIAM 1995, sec. 7.3; the same row-pivoted
// elimination of one block column at a time as Wright, "Stable parallel
// algorithms for two-point boundary value problems", SIAM J. Sci. Stat.
// Comput. 13, 1992): y_0 and p are kept as "global" unknowns g. After
// eliminating y_1 .. y_{k-1}, n rows remain that read C g + D y_k = s. Stacked
// on the rows of interval k they form a 2n-row panel in (y_k, g, y_{k+1});
// Gaussian elimination with partial pivoting over the 2n rows removes y_k: its
// n pivot rows are kept for the back substitution, the other n rows are the
// next C g + D y_{k+1}. At the end the n remaining rows and the boundary rows
// form one dense (2n + q) square system in (g, y_N), factored with partial
// pivoting. Work and storage grow linearly with N: about 4 n^3 operations
// and 5 n^2 numbers per interval. Nothing depends on the values but the
// pivots, so there is no symbolic phase to repeat: the ordering is fixed by
// the block structure.
#pragma once

#include <Eigen/LU>
#include <vector>

#include "solvers/ivp.hpp"

namespace solvers::bvp {

struct BlockJacobian {
  int n = 0, q = 0, N = 0;  // components, parameters, intervals
  std::vector<Mat> A, B, P;  // N each: n x n, n x n, n x q
  Mat Ga, Gb;                // (n+q) x (n+q), (n+q) x n

  void resize(int n_, int q_, int N_);
  long size() const { return static_cast<long>(n) * (N + 1) + q; }
  // The 1-norm (largest column sum of magnitudes).
  double oneNorm() const;
  // The matrix written out, for tests and small problems.
  Mat toDense() const;
};

class BlockLu {
 public:
  // False when a pivot is exactly zero (the matrix is singular); the
  // factorisation is then unusable.
  bool factor(const BlockJacobian& J);
  // x = J^{-1} b; b in equation order, x in unknown order (see above).
  void solve(const Vec& b, Vec& x);
  // x = J^{-T} b; b in unknown order, x in equation order.
  void solveTransposed(const Vec& b, Vec& x);

 private:
  int n_ = 0, q_ = 0, N_ = 0, g_ = 0;
  // Step k = 1 .. N-1 (index k - 1): the 2n x n eliminated panel (U above, unit
  // L below), its row exchanges, and the pivot rows' coefficients on g and on
  // y_{k+1} (n x (g + n)).
  std::vector<Mat> panel_, top_;
  std::vector<Eigen::VectorXi> swaps_;
  Eigen::PartialPivLU<Mat> last_;  // the final (2n + q) system in (g, y_N)
  Mat W_;                          // 2n x (g + n): the other columns of a step
  Vec w_, s_, c_, gy_;             // scratch of the solves
};

}  // namespace solvers::bvp
