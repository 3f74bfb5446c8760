// The structured LU of block_lu.hpp (the same elimination of one block
// column at a time, Wright 1992 / Ascher, Mattheij and Russell sec. 7.3: the
// same 2n-row panels, the same partial pivoting, the same final dense
// system), with each step done in blocks: the panel's n columns are factored
// unblocked, and the step's other columns follow in two block operations,
// a unit lower triangular solve on the n pivot rows and one matrix product
// for the other n (the Schur update), in place of a column-by-column
// elimination. Blocks have their size fixed at compile time for the
// component counts instantiated (17, the clock's states) and are dynamic
// otherwise. The factors live in contiguous buffers kept from one
// factorisation to the next: nothing is allocated while the mesh does not
// grow.
//
// Rounding: the products sum in another order than BlockLu's elimination, so
// solutions agree with it to rounding (the tests hold both to a dense LU),
// not to the last bit. Callers whose results are compared byte for byte
// keep BlockLu.
#pragma once

#include <Eigen/LU>
#include <memory>
#include <vector>

#include "bvp/block_lu.hpp"

namespace solvers::bvp {

class BlockedLu {
 public:
  // False when a pivot is exactly zero or not finite (the matrix is
  // singular); the factorisation is then unusable.
  bool factor(const BlockJacobian& J);
  // x = J^{-1} b; b in equation order, x in unknown order (block_lu.hpp).
  void solve(const Vec& b, Vec& x);
  // x = J^{-T} b; b in unknown order, x in equation order.
  void solveTransposed(const Vec& b, Vec& x);

 private:
  template <int NC, int QC>
  bool factorN(const BlockJacobian& J);
  template <int NC, int QC>
  void solveN(const Vec& b, Vec& x);
  template <int NC, int QC>
  void solveTransposedN(const Vec& b, Vec& x);

  int n_ = 0, q_ = 0, N_ = 0, g_ = 0;
  bool fixed_ = false;  // the shape of the compile-time blocks
  // step k = 1 .. N-1 (index k - 1): the 2n x n factored panel (U above,
  // unit L below), column-major; the pivot rows' coefficients on (g, y_{k+1})
  // (n x (g + n)); the row exchanges (n)
  std::unique_ptr<double[]> panelBuf_, topBuf_;
  std::size_t panelCap_ = 0, topCap_ = 0;
  double* panel_ = nullptr;
  double* top_ = nullptr;
  std::vector<int> swaps_;
  std::vector<double> work_, carried_;  // a step's other columns; the rows carried to the next
  Eigen::PartialPivLU<Mat> last_;       // the final (2n + q) system in (g, y_N)
  Mat K_;
  Vec c_, r_, gy_, ybar_, gbar_;
};

}  // namespace solvers::bvp
