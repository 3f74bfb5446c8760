// The shared pieces every implicit method steps with: the dense LU of an
// iteration matrix (solutions, row exchanges, the singularity test) and the
// finite-difference Jacobian with grouped columns.
#include <gtest/gtest.h>

#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "solvers/ivp.hpp"

namespace {

using solvers::IvpOptions;
using solvers::IvpStats;
using solvers::Mat;
using solvers::Vec;
using solvers::core::DenseLu;
using solvers::core::StepContext;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const solvers::Rhs kNoRhs = [](double, const Vec&, Vec& d) { d.setZero(); };

// I - h J for a chain-coupled sparse J like the model's: each state feeds
// the next, every third one is fed back from further on
Mat sparseIteration(int n, double h) {
  Mat J = Mat::Zero(n, n);
  for (int i = 0; i < n; ++i) {
    J(i, i) = -1.0 - 0.1 * i;
    if (i > 0) J(i, i - 1) = 0.5 + 0.01 * i;
    if (i % 3 == 0 && i + 4 < n) J(i, i + 4) = -0.7;
  }
  Mat W = -h * J;
  W.diagonal().array() += 1.0;
  return W;
}

Mat randomMatrix(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat M(n, n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) M(i, j) = u(gen);
  return M;
}

struct LuCase {
  const char* name;
  Mat M;
};

// The nonzeros of M as a sparsity pattern: with it the context factors
// on its elimination plan (fill-reducing order, diagonal pivots) wherever
// the pivots allow, else with row exchanges as without a pattern.
solvers::SparsityPattern patternOf(const Mat& M) {
  solvers::SparsityPattern p(static_cast<std::size_t>(M.rows()),
                             std::vector<bool>(static_cast<std::size_t>(M.cols()), false));
  for (int i = 0; i < M.rows(); ++i)
    for (int j = 0; j < M.cols(); ++j) p[i][j] = M(i, j) != 0.0;
  return p;
}

std::vector<LuCase> regularCases() {
  Mat swap2(2, 2);
  swap2 << 0, 1, 1, 0;  // zero leading entry: only a row exchange factors it
  Mat lower3(3, 3);
  lower3 << 1e-3, 2, 3, 4, 5, 6, 7, 8, 10;  // small leading pivot: exchanges in every column
  Mat perm4 = Mat::Zero(4, 4);
  perm4(0, 2) = perm4(1, 0) = perm4(2, 3) = perm4(3, 1) = 1.0;
  // sparse, with pivots that must come from below the diagonal
  Mat exchanges = sparseIteration(17, 1.0);
  exchanges(4, 4) = 0.0;
  exchanges(10, 10) = 1e-9;
  exchanges(16, 3) = 2.0;
  return {{"one_by_one", Mat::Constant(1, 1, -3.5)},
          {"sparse_with_row_exchanges", exchanges},
          {"row_exchange", swap2},
          {"small_leading_pivot", lower3},
          {"permutation", perm4},
          {"sparse_17_short_step", sparseIteration(17, 1e-3)},
          {"sparse_17_long_step", sparseIteration(17, 1e3)},
          {"random_17", randomMatrix(17, 7)},
          {"random_40", randomMatrix(40, 11)}};
}

TEST(DenseLu, SolutionsSatisfyTheSystem) {
  for (const bool with_pattern : {false, true})
  for (const LuCase& c : regularCases()) {
    SCOPED_TRACE(std::string(c.name) + (with_pattern ? " with its pattern" : ""));
    const int n = static_cast<int>(c.M.rows());
    IvpOptions opt;
    if (with_pattern) opt.jac_pattern = patternOf(c.M);
    IvpStats stats;
    StepContext ctx(kNoRhs, opt, n, 1.0, stats);
    DenseLu lu;
    ctx.factor(c.M, lu);
    ASSERT_FALSE(lu.singular);
    // both ways are taken: the plan where its diagonal pivots hold, row
    // exchanges where a pivot is too small (a zero diagonal, 1e-9 against 2)
    const std::string name = c.name;
    if (with_pattern && (name == "sparse_17_short_step" || name == "sparse_17_long_step")) {
      EXPECT_TRUE(lu.planned);
    }
    if (name == "sparse_with_row_exchanges" || !with_pattern) {
      EXPECT_FALSE(lu.planned);
    }
    for (int r = 0; r < 3; ++r) {
      const Vec b = randomMatrix(n, 100 + r).col(0);
      Vec x(n);
      ctx.solve(lu, b, x);
      const Vec ref = c.M.fullPivLu().solve(b);
      EXPECT_LE((c.M * x - b).norm(), 1e-13 * c.M.norm() * x.norm()) << "rhs " << r;
      EXPECT_LE((x - ref).norm(), 1e-10 * ref.norm()) << "rhs " << r;
    }
    EXPECT_EQ(stats.lu_decomps, 1);
    EXPECT_EQ(stats.lu_solves, 3);
  }
}

// On the plan, I - c J from a Jacobian in the pattern has the factors of
// the same matrix formed outside, and a refactorisation after a matrix
// that needed row exchanges is planned again.
TEST(DenseLu, PlannedIdentityMinusMatchesTheFormedMatrix) {
  const Mat J0 = sparseIteration(17, -1.0) - Mat::Identity(17, 17);  // J itself
  IvpOptions opt;
  opt.jac_pattern = patternOf(J0 + Mat::Identity(17, 17));
  IvpStats stats;
  StepContext ctx(kNoRhs, opt, 17, 1.0, stats);
  for (double c : {1e-3, 0.7, 250.0}) {
    Mat M = -c * J0;
    M.diagonal().array() += 1.0;
    DenseLu formed, in_place;
    ctx.factor(M, formed);
    ctx.factorIdentityMinus(c, J0, in_place);
    EXPECT_TRUE(in_place.planned) << "c = " << c;
    EXPECT_EQ(in_place.vals, formed.vals) << "c = " << c;
    const Vec b = Vec::LinSpaced(17, -1.0, 2.0);
    Vec x(17);
    ctx.solve(in_place, b, x);
    EXPECT_LE((M * x - b).norm(), 1e-13 * M.norm() * x.norm());
    // a matrix of the pattern whose first pivots vanish, then this one again
    Mat bad = M;
    bad(0, 0) = bad(4, 4) = 0.0;
    ctx.factor(bad, formed);
    EXPECT_FALSE(formed.planned);
    ctx.factor(M, formed);
    EXPECT_TRUE(formed.planned);
    EXPECT_EQ(formed.vals, in_place.vals);
  }
}

// Entries below the smallest normal number: their reciprocals overflow, so
// the elimination and the solve divide there.
TEST(DenseLu, SubnormalPivotsAreDividedBy) {
  Mat M(2, 2);
  M << 3e-310, 1e-310, 2e-310, 3e-310;
  IvpOptions opt;
  IvpStats stats;
  StepContext ctx(kNoRhs, opt, 2, 1.0, stats);
  DenseLu lu;
  ctx.factor(M, lu);
  ASSERT_FALSE(lu.singular);
  Vec b(2), x(2);
  b << 5e-310, 8e-310;  // M (1, 2)
  ctx.solve(lu, b, x);
  EXPECT_NEAR(x[0], 1.0, 1e-6);
  EXPECT_NEAR(x[1], 2.0, 1e-6);
}

TEST(DenseLu, RefactoringReusesTheFactorsOfAnotherMatrix) {
  IvpOptions opt;
  IvpStats stats;
  StepContext ctx(kNoRhs, opt, 17, 1.0, stats);
  DenseLu lu;
  ctx.factor(randomMatrix(17, 3), lu);
  const Mat W = sparseIteration(17, 10.0);
  ctx.factor(W, lu);
  ASSERT_FALSE(lu.singular);
  const Vec b = Vec::LinSpaced(17, -1.0, 2.0);
  Vec x(17);
  ctx.solve(lu, b, x);
  EXPECT_LE((W * x - b).norm(), 1e-13 * W.norm() * x.norm());
  EXPECT_EQ(stats.lu_decomps, 2);
}

TEST(DenseLu, IdentityMinusFormsTheSameFactorsAsTheMatrix) {
  for (double c : {1e-3, 0.7, 250.0}) {
    const Mat J = randomMatrix(17, 5) + sparseIteration(17, 1.0);
    Mat M = -c * J;
    M.diagonal().array() += 1.0;
    IvpOptions opt;
    IvpStats stats;
    StepContext ctx(kNoRhs, opt, 17, 1.0, stats);
    DenseLu from_matrix, in_place;
    ctx.factor(M, from_matrix);
    ctx.factorIdentityMinus(c, J, in_place);
    EXPECT_EQ(in_place.lu, from_matrix.lu) << "c = " << c;
    EXPECT_EQ(in_place.piv, from_matrix.piv);
    EXPECT_EQ(in_place.singular, from_matrix.singular);
    EXPECT_EQ(stats.lu_decomps, 2);
  }
}

TEST(DenseLu, SingularOrNonFiniteMatricesAreFlagged) {
  Mat equal_rows = randomMatrix(5, 1);
  equal_rows.row(3) = equal_rows.row(1);
  Mat zero_col = randomMatrix(5, 2);
  zero_col.col(2).setZero();
  Mat near = randomMatrix(5, 3);
  near.row(4) = near.row(0) * (1.0 + 1e-17);  // equal rows up to rounding
  // non-finite entries where an update with a zero multiplier would not
  // carry them onto the diagonal
  Mat nan_upper = Mat::Identity(5, 5);
  nan_upper(0, 4) = kNaN;
  Mat inf_lower = Mat::Identity(5, 5);
  inf_lower(4, 0) = kInf;
  Mat nan_diag = sparseIteration(17, 1.0);
  nan_diag(8, 8) = kNaN;
  Mat inf_sparse = sparseIteration(17, 1.0);
  inf_sparse(2, 9) = -kInf;
  const LuCase cases[] = {{"zero", Mat::Zero(4, 4)},         {"equal_rows", equal_rows},
                          {"zero_column", zero_col},         {"rows_equal_to_rounding", near},
                          {"nan_above_diagonal", nan_upper}, {"inf_below_diagonal", inf_lower},
                          {"nan_on_diagonal", nan_diag},     {"inf_off_pattern", inf_sparse}};
  for (const bool with_pattern : {false, true})
  for (const LuCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (with_pattern ? " with its pattern" : ""));
    IvpOptions opt;
    // the pattern of the matrix and of I, so that the identity fits it
    if (with_pattern) opt.jac_pattern = patternOf(c.M + Mat::Identity(c.M.rows(), c.M.cols()));
    IvpStats stats;
    StepContext ctx(kNoRhs, opt, static_cast<int>(c.M.rows()), 1.0, stats);
    DenseLu lu;
    ctx.factor(c.M, lu);
    EXPECT_TRUE(lu.singular);
    // a later regular matrix clears the flag
    ctx.factor(Mat::Identity(c.M.rows(), c.M.cols()), lu);
    EXPECT_FALSE(lu.singular);
  }
}

TEST(AllEntriesFinite, FindsOneNonFiniteEntryAnywhere) {
  for (int n = 0; n <= 19; ++n) {
    Vec x(n);
    for (int i = 0; i < n; ++i) x[i] = i % 3 == 0 ? -0.0 : (i % 3 == 1 ? 1e308 : 4.9e-324);
    EXPECT_TRUE(solvers::core::allEntriesFinite(x)) << "n = " << n;
    for (int at = 0; at < n; ++at) {
      for (double bad : {kInf, -kInf, kNaN}) {
        Vec y = x;
        y[at] = bad;
        EXPECT_FALSE(solvers::core::allEntriesFinite(y)) << "n = " << n << ", at " << at;
      }
    }
  }
  Mat M = Mat::Constant(17, 17, -3.0);
  EXPECT_TRUE(solvers::core::allEntriesFinite(M));
  M(16, 16) = kNaN;
  EXPECT_FALSE(solvers::core::allEntriesFinite(M));
}

// f_i reads y_{i-1}, y_i, y_{i+1}: a tridiagonal Jacobian
void tridiagonal(double t, const Vec& y, Vec& d) {
  const int n = static_cast<int>(y.size());
  for (int i = 0; i < n; ++i) {
    const double left = i > 0 ? y[i - 1] : 0.0;
    const double right = i + 1 < n ? y[i + 1] : 0.0;
    d[i] = std::sin(y[i]) * (1.0 + t) + left * left - 2.0 * right * y[i];
  }
}

Mat exactTridiagonalJacobian(double t, const Vec& y) {
  const int n = static_cast<int>(y.size());
  Mat J = Mat::Zero(n, n);
  for (int i = 0; i < n; ++i) {
    const double right = i + 1 < n ? y[i + 1] : 0.0;
    J(i, i) = std::cos(y[i]) * (1.0 + t) - 2.0 * right;
    if (i > 0) J(i, i - 1) = 2.0 * y[i - 1];
    if (i + 1 < n) J(i, i + 1) = -2.0 * y[i];
  }
  return J;
}

TEST(FdJacobian, GroupedColumnsGiveTheUngroupedJacobianInThreeEvaluations) {
  const int n = 17;
  solvers::SparsityPattern pattern(n, std::vector<bool>(n, false));
  for (int i = 0; i < n; ++i)
    for (int j = std::max(0, i - 1); j <= std::min(n - 1, i + 1); ++j) pattern[i][j] = true;
  IvpOptions grouped_opt;
  grouped_opt.rel_tol = 1e-6;
  grouped_opt.abs_tol = {1e-8};
  grouped_opt.jac_pattern = pattern;
  IvpOptions plain_opt = grouped_opt;
  plain_opt.jac_pattern.clear();

  const Vec y = Vec::LinSpaced(n, -0.8, 1.3);
  const double t = 0.25;
  Vec fy(n);
  tridiagonal(t, y, fy);
  IvpStats gs, ps;
  const solvers::Rhs f = tridiagonal;  // the context keeps a reference
  StepContext grouped(f, grouped_opt, n, 1.0, gs);
  StepContext plain(f, plain_opt, n, 1.0, ps);
  // an unsized J comes out zero off the pattern; a sized one has every
  // entry of the pattern overwritten (only those are written)
  Mat Jg, Jp = Mat::Constant(n, n, 7.0);
  grouped.jacobian(t, y, fy, Jg);
  const Mat first = Jg;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (pattern[i][j]) Jg(i, j) = 7.0;
    }
  grouped.jacobian(t, y, fy, Jg);
  EXPECT_EQ(Jg, first);
  gs = IvpStats{};
  grouped.jacobian(t, y, fy, Jg);
  plain.jacobian(t, y, fy, Jp);

  EXPECT_EQ(gs.rhs_evals_fd, 3);  // columns j, j+3, j+6, ... share no row
  EXPECT_EQ(ps.rhs_evals_fd, n);
  EXPECT_EQ(gs.jac_evals, 1);
  EXPECT_EQ(gs.rhs_evals, 0);  // fy was given
  // each column perturbed alone or with columns that touch other rows: the
  // same quotients
  EXPECT_EQ(Jg, Jp);
  const Mat exact = exactTridiagonalJacobian(t, y);
  EXPECT_LE((Jg - exact).cwiseAbs().maxCoeff(), 1e-6);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (!pattern[i][j]) {
        EXPECT_EQ(Jg(i, j), 0.0) << i << "," << j;
      }
    }
}

// The error norm over the weights max(|y|, |ynew|, atol / rtol): the largest
// weighted component relative to rtol. Components far too large, infinite
// or NaN must come out as what they are, not as a lost NaN that passes the
// test.
TEST(ErrorNorm, LargestWeightedComponentRelativeToRtol) {
  IvpOptions opt;
  opt.rel_tol = 1e-3;
  opt.abs_tol = {1e-6};
  IvpStats stats;
  StepContext ctx(kNoRhs, opt, 4, 1.0, stats);
  Vec y(4), ynew(4), e(4);
  y << 2.0, -1.0, 0.0, 0.5;
  ynew << 1.0, -4.0, 0.0, 0.25;
  // weights 2, 4, 1e-3 (atol / rtol), 0.5
  e << 2e-3, -2e-3, 1e-6, 1e-3;
  // weighted components / rtol: 1, 0.5, 1, 2
  EXPECT_DOUBLE_EQ(ctx.errNorm(e, y, ynew), 2.0);

  struct Case {
    const char* name;
    double e0;
    double norm;  // expected, NaN for NaN
  };
  const Case cases[] = {
      {"far too large", 4e300, 2e303},
      {"infinite", kInf, kInf},
      {"NaN before finite components", kNaN, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vec big = e;
    big[0] = c.e0;
    const double norm = ctx.errNorm(big, y, ynew);
    if (std::isnan(c.norm)) {
      EXPECT_TRUE(std::isnan(norm));
    } else {
      EXPECT_DOUBLE_EQ(norm, c.norm);
    }
  }
}

}  // namespace
