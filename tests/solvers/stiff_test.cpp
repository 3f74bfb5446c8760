// Behaviour shared by the stiff methods (NDF and modified Rosenbrock):
// accuracy and cost on the classic stiff problems, early ends with a message
// instead of a crash or a hang, backward spans, refine, forcing switches and
// sparsity-grouped Jacobians.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "solvers/classic_problems.hpp"
#include "solvers/ivp.hpp"

namespace {

using solvers::IvpOptions;
using solvers::IvpResult;
using solvers::IvpStatus;
using solvers::Vec;

using classic::Method;

const Method kMethods[] = {{"Ndf", solvers::ndf}, {"Rosenbrock23", solvers::rosenbrock23}};

std::string methodName(const testing::TestParamInfo<Method>& info) { return info.param.name; }

double maxComponentRelError(const Eigen::Ref<const Vec>& y, const Vec& ref) {
  double e = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) e = std::max(e, std::abs(y[i] - ref[i]) / std::abs(ref[i]));
  return e;
}

// ---------------------------------------------------------------------------
// Classic stiff problems at RelTol 1e-6: every component within 1e-4 of the
// reference at the end, at a cost comparable with published stiff codes
// (scipy at the same tolerances: BDF 1647 / 624 / 259 steps on Van der Pol /
// Robertson / HIRES, Radau 1187 / 338 / 156; a second-order Rosenbrock pair
// needs several times more).
struct ClassicCase {
  const char* method;
  solvers::IvpEntry entry;
  classic::Problem (*problem)();
  std::vector<double> atol;
  long max_steps;
  long max_jacobians;
  // Van der Pol's y2 (about 1e-3 against y1 about 2) lies below atol/rtol and
  // is held to atol, not rtol: compare it normwise
  bool normwise = false;
};

classic::Problem vdp1000() { return classic::vanDerPol(1000.0); }

// Robertson to 1e11: y1 ends near 2e-8 and y2 near 8e-14, so atol must sit
// well below them for a relative comparison of every component.
const std::vector<double> kRobertsonAtol = {1e-10, 1e-20, 1e-10};

// HIRES ends with y6 about 6e-3 and y4 about 1e-3, below atol/rtol = 1e-2 at
// AbsTol 1e-8: held to that AbsTol their relative error at the end scatters
// between 4e-5 and 2.3e-4 with RelTol near 1e-6. AbsTol 1e-10 holds every
// component relatively (ode15s: 2e-6 to 6e-6 over RelTol 5e-7 .. 2e-6).
const std::vector<double> kHiresAtol = {1e-10};

const ClassicCase kClassicCases[] = {
    {"Ndf_VanDerPol", solvers::ndf, vdp1000, {1e-8}, 2500, 100, true},
    {"Ndf_Robertson", solvers::ndf, classic::robertson, kRobertsonAtol, 2000, 60},
    {"Ndf_Hires", solvers::ndf, classic::hires, kHiresAtol, 600, 40},
    {"Rosenbrock23_VanDerPol", solvers::rosenbrock23, vdp1000, {1e-8}, 12000, 12000, true},
    {"Rosenbrock23_Robertson", solvers::rosenbrock23, classic::robertson, kRobertsonAtol, 6000, 6000},
    {"Rosenbrock23_Hires", solvers::rosenbrock23, classic::hires, {1e-8}, 2000, 2000},
};

class StiffClassic : public testing::TestWithParam<ClassicCase> {};

TEST_P(StiffClassic, AccurateAtEndAndCheap) {
  const ClassicCase& c = GetParam();
  const classic::Problem p = c.problem();
  IvpOptions opt;
  opt.rel_tol = 1e-6;
  opt.abs_tol = c.atol;
  const IvpResult r = c.entry(p.f, p.t0, p.t1, p.y0, opt);
  ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
  EXPECT_EQ(r.t.back(), p.t1);
  const double err = c.normwise ? classic::normRelError(r.lastState(), p.ref)
                                : maxComponentRelError(r.lastState(), p.ref);
  EXPECT_LT(err, 1e-4);
  EXPECT_LE(r.stats.steps, c.max_steps);
  EXPECT_LE(r.stats.jac_evals, c.max_jacobians);
  EXPECT_LE(r.stats.failed_steps, r.stats.steps / 4 + 10);
}

INSTANTIATE_TEST_SUITE_P(Stiff, StiffClassic, testing::ValuesIn(kClassicCases),
                         [](const testing::TestParamInfo<ClassicCase>& i) { return i.param.method; });

// ---------------------------------------------------------------------------
// Early ends: trouble that a smaller step cannot cure ends the span with
// status Failed and a message stating t and h, at the point reached.
struct TroubleCase {
  const char* name;
  solvers::Rhs f;
  double y0;
  double t_trouble;  // the span must end at or before this time
  const char* why;   // part of the message
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const TroubleCase kTrouble[] = {
    // rates turn NaN past t = 1
    {"NaNRatesLater", [](double t, const Vec& y, Vec& d) { d[0] = t < 1.0 ? -y[0] : kNaN; }, 1.0,
     1.0, "not finite"},
    // finite at y = 0 but NaN for y > 0: the difference quotient is NaN and
    // so is every iteration matrix
    {"NaNJacobian", [](double, const Vec& y, Vec& d) { d[0] = -std::sqrt(-y[0]); }, 0.0, 0.0,
     "Jacobian"},
    // finite at y = 0, infinite for y > 0
    {"InfiniteJacobian", [](double, const Vec& y, Vec& d) { d[0] = y[0] > 0 ? kInf : 0.0; }, 0.0,
     0.0, "Jacobian"},
};

class StiffTrouble : public testing::TestWithParam<std::tuple<Method, TroubleCase>> {};

TEST_P(StiffTrouble, EndsEarlyWithMessage) {
  const auto& [m, c] = GetParam();
  IvpOptions opt;
  opt.rel_tol = 1e-6;
  opt.abs_tol = {1e-8};
  Vec y0(1);
  y0[0] = c.y0;
  const IvpResult r = m.entry(c.f, 0.0, 5.0, y0, opt);
  EXPECT_EQ(r.status, IvpStatus::Failed);
  EXPECT_NE(r.message.find("At t = "), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("step size"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find(c.why), std::string::npos) << r.message;
  EXPECT_LE(r.t.back(), c.t_trouble);
  EXPECT_EQ(r.t.size(), static_cast<std::size_t>(1 + r.stats.steps));
  EXPECT_TRUE(r.lastState().allFinite());
  // cut short quickly, not after thousands of futile attempts
  EXPECT_LT(r.stats.failed_steps, 60);
}

INSTANTIATE_TEST_SUITE_P(Stiff, StiffTrouble,
                         testing::Combine(testing::ValuesIn(kMethods), testing::ValuesIn(kTrouble)),
                         [](const auto& i) {
                           return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
                         });

// ---------------------------------------------------------------------------
// A stiff problem with a smooth, known solution: y' = lambda (y - cos t) - sin t
// has y = cos t through y(t0) = cos t0 for every lambda.
solvers::Rhs prothero(double lambda) {
  return [lambda](double t, const Vec& y, Vec& d) { d[0] = lambda * (y[0] - std::cos(t)) - std::sin(t); };
}

class StiffMethod : public testing::TestWithParam<Method> {};

TEST_P(StiffMethod, BackwardSpanLandsOnT1) {
  // lambda > 0 decays when integrated backward: stiff in that direction
  IvpOptions opt;
  opt.rel_tol = 1e-6;
  opt.abs_tol = {1e-8};
  Vec y0(1);
  y0[0] = std::cos(2.0);
  const IvpResult r = GetParam().entry(prothero(1e4), 2.0, 0.0, y0, opt);
  ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
  EXPECT_EQ(r.t.back(), 0.0);
  for (std::size_t i = 1; i < r.t.size(); ++i) EXPECT_LT(r.t[i], r.t[i - 1]);
  EXPECT_NEAR(r.lastState()[0], 1.0, 1e-5);
  EXPECT_LT(r.stats.steps, 2000);  // explicit methods need ~1e4 here
}

TEST_P(StiffMethod, RefinePointsFollowTheSolution) {
  IvpOptions opt;
  opt.rel_tol = 1e-6;
  opt.abs_tol = {1e-8};
  opt.refine = 4;
  Vec y0(1);
  y0[0] = 1.0;
  const IvpResult r = GetParam().entry(prothero(-1e3), 0.0, 3.0, y0, opt);
  ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
  ASSERT_EQ(r.t.size(), static_cast<std::size_t>(1 + 4 * r.stats.steps));
  EXPECT_EQ(r.t.back(), 3.0);
  double worst = 0.0;
  for (std::size_t i = 0; i < r.t.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(r.t[i], r.t[i - 1]);
    }
    worst = std::max(worst, std::abs(r.state(i)[0] - std::cos(r.t[i])));
  }
  EXPECT_LT(worst, 1e-4);
  // the step ends are the same as without refine
  opt.refine = 1;
  const IvpResult plain = GetParam().entry(prothero(-1e3), 0.0, 3.0, y0, opt);
  ASSERT_EQ(plain.stats.steps, r.stats.steps);
  for (long s = 0; s <= plain.stats.steps; ++s) {
    EXPECT_EQ(plain.t[static_cast<std::size_t>(s)], r.t[static_cast<std::size_t>(4 * s)]);
  }
}

TEST_P(StiffMethod, StepsOverAForcingSwitch) {
  // y' = -10 (y - u(t)), u jumps from 0 to 1 at t = 1.5 (a light switch)
  auto f = [](double t, const Vec& y, Vec& d) { d[0] = -10.0 * (y[0] - (t < 1.5 ? 0.0 : 1.0)); };
  IvpOptions opt;
  opt.rel_tol = 1e-6;
  opt.abs_tol = {1e-8};
  Vec y0(1);
  y0[0] = 0.0;
  const IvpResult r = GetParam().entry(f, 0.0, 3.0, y0, opt);
  ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
  EXPECT_NEAR(r.lastState()[0], 1.0 - std::exp(-15.0), 1e-5);
  EXPECT_LT(r.stats.steps, 400);
}

TEST_P(StiffMethod, SparsityPatternGroupsColumnsSameResult) {
  // HIRES without and with its sparsity pattern: the grouped Jacobian needs
  // fewer evaluations per Jacobian and gives the same integration
  const classic::Problem p = classic::hires();
  IvpOptions opt;
  opt.rel_tol = 1e-6;
  opt.abs_tol = kHiresAtol;
  const IvpResult dense = GetParam().entry(p.f, p.t0, p.t1, p.y0, opt);
  const int n = 8;
  solvers::SparsityPattern pat(n, std::vector<bool>(n, false));
  const int nz[][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {2, 2}, {2, 3}, {2, 4}, {3, 1},
                       {3, 2}, {3, 3}, {4, 4}, {4, 5}, {4, 6}, {5, 3}, {5, 4}, {5, 5}, {5, 6},
                       {5, 7}, {6, 5}, {6, 6}, {6, 7}, {7, 5}, {7, 6}, {7, 7}};
  for (const auto& e : nz) pat[e[0]][e[1]] = true;
  opt.jac_pattern = pat;
  const IvpResult sparse = GetParam().entry(p.f, p.t0, p.t1, p.y0, opt);
  ASSERT_EQ(sparse.status, IvpStatus::Success) << sparse.message;
  EXPECT_EQ(dense.stats.rhs_evals_fd, n * dense.stats.jac_evals);
  EXPECT_LT(sparse.stats.rhs_evals_fd, n * sparse.stats.jac_evals);
  EXPECT_LT(classic::normRelError(sparse.lastState(), p.ref), 1e-4);
  EXPECT_NEAR(static_cast<double>(sparse.stats.steps), static_cast<double>(dense.stats.steps),
              0.05 * dense.stats.steps + 5);
}

TEST_P(StiffMethod, ZeroLengthSpanReturnsStartOnly) {
  IvpOptions opt;
  Vec y0(1);
  y0[0] = 1.0;
  const IvpResult r = GetParam().entry(prothero(-10), 1.0, 1.0, y0, opt);
  EXPECT_EQ(r.status, IvpStatus::Success);
  ASSERT_EQ(r.t.size(), 1u);
  EXPECT_EQ(r.stats.rhs_evals, 1);
  EXPECT_EQ(r.stats.jac_evals, 0);
}

INSTANTIATE_TEST_SUITE_P(Stiff, StiffMethod, testing::ValuesIn(kMethods), methodName);

}  // namespace
