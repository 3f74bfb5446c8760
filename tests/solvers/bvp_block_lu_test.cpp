// The structured LU of the collocation Jacobian against a dense LU of the
// same matrix written out: solves with J and with J^T, over shapes that reach
// every branch (one interval, no parameters, parameters, pivoting forced by
// small diagonal entries), and the singular cases.
#include <gtest/gtest.h>

#include <Eigen/LU>
#include <random>

#include "bvp/block_lu.hpp"

namespace solvers::bvp {
namespace {

struct Shape {
  int n, q, N;
  bool weakDiagonal;  // A_i, B_i with tiny diagonals: the pivots must come from the lower rows
};

BlockJacobian randomJacobian(const Shape& s, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  BlockJacobian J;
  J.resize(s.n, s.q, s.N);
  auto fill = [&](Mat& M) {
    for (Eigen::Index k = 0; k < M.size(); ++k) M.data()[k] = u(gen);
  };
  for (int i = 0; i < s.N; ++i) {
    fill(J.A[i]);
    fill(J.B[i]);
    fill(J.P[i]);
    if (s.weakDiagonal) {
      J.A[i].diagonal() *= 1e-8;
      J.B[i].diagonal() *= 1e-8;
    }
  }
  fill(J.Ga);
  fill(J.Gb);
  return J;
}

class BlockLuShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(BlockLuShapes, SolvesAndTransposedSolvesMatchTheDenseLu) {
  const Shape s = GetParam();
  for (unsigned seed : {1u, 2u, 3u}) {
    const BlockJacobian J = randomJacobian(s, seed);
    const Mat D = J.toDense();
    ASSERT_EQ(D.rows(), J.size());
    const Eigen::PartialPivLU<Mat> dense(D);
    BlockLu lu;
    ASSERT_TRUE(lu.factor(J));
    std::mt19937 gen(seed + 100);
    std::normal_distribution<double> z;
    Vec b(J.size());
    for (Eigen::Index k = 0; k < b.size(); ++k) b[k] = z(gen);
    Vec x, xt;
    lu.solve(b, x);
    lu.solveTransposed(b, xt);
    const Vec ref = dense.solve(b), reft = dense.transpose().solve(b);
    // relative to the size of the answer, with room for the condition of a random matrix
    EXPECT_LE((x - ref).norm(), 1e-9 * ref.norm()) << "seed " << seed;
    EXPECT_LE((xt - reft).norm(), 1e-9 * reft.norm()) << "seed " << seed;
    // and the residual of the structured solve itself
    EXPECT_LE((D * x - b).norm(), 1e-10 * (D.norm() * x.norm() + b.norm()));
    EXPECT_NEAR(J.oneNorm(), D.cwiseAbs().colwise().sum().maxCoeff(), 1e-12 * J.oneNorm());
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BlockLuShapes,
                         ::testing::Values(Shape{1, 0, 1, false}, Shape{3, 0, 1, false}, Shape{3, 0, 2, false},
                                           Shape{4, 0, 7, false}, Shape{4, 1, 7, false}, Shape{2, 3, 5, false},
                                           Shape{5, 2, 6, true}, Shape{1, 1, 9, false}));

TEST(BlockLu, ZeroBlockColumnIsSingular) {
  // y_2 appears in no equation: a zero column
  BlockJacobian J = randomJacobian({3, 0, 4, false}, 7);
  J.B[1].setZero();
  J.A[2].setZero();
  BlockLu lu;
  EXPECT_FALSE(lu.factor(J));
}

TEST(BlockLu, DependentBoundaryRowsAreSingular) {
  // y' = 0 with y(a) = y(b): every interval says y_{i+1} = y_i, the boundary rows repeat it
  BlockJacobian J;
  J.resize(2, 0, 3);
  for (int i = 0; i < 3; ++i) {
    J.A[i] = -Mat::Identity(2, 2);
    J.B[i] = Mat::Identity(2, 2);
  }
  J.Ga = Mat::Identity(2, 2);
  J.Gb = -Mat::Identity(2, 2);
  BlockLu lu;
  EXPECT_FALSE(lu.factor(J));
}

}  // namespace
}  // namespace solvers::bvp
