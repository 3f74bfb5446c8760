// The structured LUs of the collocation Jacobian (the column-by-column
// elimination and the blocked one) against a dense LU of the same matrix
// written out: solves with J and with J^T, over shapes that reach every
// branch (one interval, no parameters, parameters, pivoting forced by small
// diagonal entries, the fixed-size blocks of 17 components), and the
// singular cases.
#include <gtest/gtest.h>

#include <Eigen/LU>
#include <random>

#include "bvp/block_lu.hpp"
#include "bvp/blocked_lu.hpp"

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

// Both factorisations behind one face, so that every case runs on each.
struct AnyLu {
  bool blocked;
  BlockLu plain;
  BlockedLu fast;
  bool factor(const BlockJacobian& J) { return blocked ? fast.factor(J) : plain.factor(J); }
  void solve(const Vec& b, Vec& x) { blocked ? fast.solve(b, x) : plain.solve(b, x); }
  void solveTransposed(const Vec& b, Vec& x) { blocked ? fast.solveTransposed(b, x) : plain.solveTransposed(b, x); }
};

class BlockLuShapes : public ::testing::TestWithParam<std::tuple<Shape, bool>> {};

TEST_P(BlockLuShapes, SolvesAndTransposedSolvesMatchTheDenseLu) {
  const auto [s, blocked] = GetParam();
  AnyLu lu{blocked, {}, {}};
  // one object for all seeds: a factorisation must not depend on the one before
  for (unsigned seed : {1u, 2u, 3u}) {
    const BlockJacobian J = randomJacobian(s, seed);
    const Mat D = J.toDense();
    ASSERT_EQ(D.rows(), J.size());
    const Eigen::PartialPivLU<Mat> dense(D);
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
                         ::testing::Combine(::testing::Values(Shape{1, 0, 1, false}, Shape{3, 0, 1, false},
                                                              Shape{3, 0, 2, false}, Shape{4, 0, 7, false},
                                                              Shape{4, 1, 7, false}, Shape{2, 3, 5, false},
                                                              Shape{5, 2, 6, true}, Shape{1, 1, 9, false},
                                                              Shape{17, 1, 1, false}, Shape{17, 1, 12, false},
                                                              Shape{17, 0, 6, true}),
                                            ::testing::Bool()));

TEST(BlockLu, BlockedAgreesWithTheEliminationToRounding) {
  // the two orders of summation: the same solution up to rounding
  for (const Shape& s : {Shape{17, 1, 40, false}, Shape{3, 1, 40, false}}) {
    const BlockJacobian J = randomJacobian(s, 11);
    BlockLu plain;
    BlockedLu fast;
    ASSERT_TRUE(plain.factor(J));
    ASSERT_TRUE(fast.factor(J));
    const Vec b = Vec::LinSpaced(J.size(), -1, 2);
    Vec x1, x2;
    plain.solve(b, x1);
    fast.solve(b, x2);
    EXPECT_LE((x1 - x2).norm(), 1e-10 * x1.norm()) << "n = " << s.n;
  }
}

class BlockLuSingular : public ::testing::TestWithParam<bool> {};

TEST_P(BlockLuSingular, ZeroBlockColumnIsSingular) {
  // y_2 appears in no equation: a zero column
  BlockJacobian J = randomJacobian({3, 0, 4, false}, 7);
  J.B[1].setZero();
  J.A[2].setZero();
  AnyLu lu{GetParam(), {}, {}};
  EXPECT_FALSE(lu.factor(J));
}

TEST_P(BlockLuSingular, DependentBoundaryRowsAreSingular) {
  // y' = 0 with y(a) = y(b): every interval says y_{i+1} = y_i, the boundary rows repeat it
  BlockJacobian J;
  J.resize(2, 0, 3);
  for (int i = 0; i < 3; ++i) {
    J.A[i] = -Mat::Identity(2, 2);
    J.B[i] = Mat::Identity(2, 2);
  }
  J.Ga = Mat::Identity(2, 2);
  J.Gb = -Mat::Identity(2, 2);
  AnyLu lu{GetParam(), {}, {}};
  EXPECT_FALSE(lu.factor(J));
}

TEST_P(BlockLuSingular, NotFiniteEntryIsRefused) {
  BlockJacobian J = randomJacobian({17, 1, 5, false}, 3);
  J.A[2].setConstant(NAN);
  AnyLu lu{GetParam(), {}, {}};
  EXPECT_FALSE(lu.factor(J));
}

INSTANTIATE_TEST_SUITE_P(BothFactorisations, BlockLuSingular, ::testing::Bool());

}  // namespace
}  // namespace solvers::bvp

// ---- the collocation Jacobian against differences of the residual -----------

#include "bvp/collocation.hpp"

namespace solvers::bvp {
namespace {

TEST(CollocationJacobian, BlocksMatchCentralDifferencesOfTheResidual) {
  // a nonlinear system with two parameters in f and in bc, on an uneven mesh
  // with an interface (its two sides evaluated apart)
  const ParamRhs f = [](double t, const Vec& y, const Vec& p, Vec& d) {
    d[0] = p[0] * y[1] + std::sin(y[0]) * (t < 0.5 ? 1.0 : 2.0);
    d[1] = -p[1] * y[0] * y[1] + p[0] * p[1] + y[2];
    d[2] = std::cos(p[0] * y[1]) - y[2] * y[0];
  };
  const ParamBoundaryResidual bc = [](const Vec& ya, const Vec& yb, const Vec& p, Vec& r) {
    r[0] = ya[0] - yb[1] * p[1];
    r[1] = ya[1] * ya[2] - yb[0];
    r[2] = yb[2] - p[0] * p[0];
    r[3] = ya[0] + yb[1];
    r[4] = p[0] + p[1] * ya[2];
  };
  Mesh mesh;
  mesh.x = {0.0, 0.2, 0.5, 0.55, 0.9, 1.0};
  mesh.fixed = {0, 0, 1, 0, 0, 0};
  Mat Y(3, 6);
  for (int i = 0; i < 6; ++i) Y.col(i) << 0.3 + 0.1 * i, -0.2 + 0.05 * i * i, 0.7 - 0.1 * i;
  Vec p(2);
  p << 1.3, 0.6;
  BvpStats stats;
  const BoundaryJacobian none;
  const SparsityPattern dense;
  CollocationSystem sys(f, bc, none, 3, 2, dense, 1e-3, stats);
  Vec F;
  ASSERT_TRUE(sys.evaluate(mesh, Y, p, F));
  BlockJacobian J;
  sys.jacobian(mesh, Y, p, J);
  const Mat D = J.toDense();
  ASSERT_EQ(D.rows(), F.size());
  // central differences in every unknown
  const Eigen::Index m = D.cols();
  Mat ref(m, m);
  const double d = 1e-6;
  for (Eigen::Index c = 0; c < m; ++c) {
    Mat Yp = Y, Ym = Y;
    Vec pp = p, pm = p;
    if (c < Y.size()) {
      Yp.data()[c] += d;
      Ym.data()[c] -= d;
    } else {
      pp[c - Y.size()] += d;
      pm[c - Y.size()] -= d;
    }
    Vec Fp, Fm;
    sys.evaluate(mesh, Yp, pp, Fp);
    sys.evaluate(mesh, Ym, pm, Fm);
    ref.col(c) = (Fp - Fm) / (2 * d);
  }
  // forward-difference ODE Jacobians: agreement to about sqrt(eps) of the scale
  EXPECT_LE((D - ref).cwiseAbs().maxCoeff(), 1e-6 * ref.cwiseAbs().maxCoeff())
      << "largest difference at " << ((D - ref).cwiseAbs().maxCoeff());
}

}  // namespace
}  // namespace solvers::bvp
