// Numerical differentiation formulas ("ode15s"): exactness and convergence,
// counters that follow from the Newton solves, reuse of the Jacobian and of
// the LU, and steps of any size imposed by the driver (MaxStep, landing on t1).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "solvers/classic_problems.hpp"
#include "solvers/ivp.hpp"

namespace {

using solvers::IvpOptions;
using solvers::IvpResult;
using solvers::IvpStatus;
using solvers::Vec;

IvpOptions tolerances(double rtol, double atol) {
  IvpOptions opt;
  opt.rel_tol = rtol;
  opt.abs_tol = {atol};
  return opt;
}

// y' = lambda (y - cos t) - sin t, y = cos t (stiff for lambda << -1)
solvers::Rhs prothero(double lambda) {
  return [lambda](double t, const Vec& y, Vec& d) { d[0] = lambda * (y[0] - std::cos(t)) - std::sin(t); };
}

TEST(Ndf, LinearSolutionIsExactAtEveryOrderAndStep) {
  // every NDF reproduces polynomials up to its order, the predictor and the
  // rescaled difference table included: a straight line comes out exact
  auto f = [](double, const Vec&, Vec& d) {
    d[0] = 2.0;
    d[1] = -0.5;
  };
  Vec y0(2);
  y0 << 1.0, 3.0;
  IvpOptions opt = tolerances(1e-8, 1e-10);
  opt.refine = 3;
  const IvpResult r = solvers::ndf(f, 0.0, 10.0, y0, opt);
  ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
  for (std::size_t i = 0; i < r.t.size(); ++i) {
    EXPECT_NEAR(r.state(i)[0], 1.0 + 2.0 * r.t[i], 1e-12);
    EXPECT_NEAR(r.state(i)[1], 3.0 - 0.5 * r.t[i], 1e-12);
  }
  EXPECT_EQ(r.stats.failed_steps, 0);
}

TEST(Ndf, GlobalErrorFallsWithTolerance) {
  // stiff problem with a known solution: the error follows the tolerance
  // (a variable-order code gives about one decade per decade of RelTol)
  std::vector<double> errs;
  for (double rtol : {1e-3, 1e-5, 1e-7, 1e-9}) {
    Vec y0(1);
    y0[0] = 1.0;
    const IvpResult r = solvers::ndf(prothero(-1e4), 0.0, 4.0, y0, tolerances(rtol, rtol * 1e-2));
    ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
    double worst = 0.0;
    for (std::size_t i = 0; i < r.t.size(); ++i) {
      worst = std::max(worst, std::abs(r.state(i)[0] - std::cos(r.t[i])));
    }
    EXPECT_LT(worst, 30.0 * rtol) << "rtol " << rtol;
    errs.push_back(worst);
  }
  for (std::size_t i = 1; i < errs.size(); ++i) {
    // two decades of RelTol: close to two decades of error, at least 0.7
    EXPECT_LT(errs[i], 0.2 * errs[i - 1]) << i;
  }
}

struct CountCase {
  const char* name;
  classic::Problem (*problem)();
};

classic::Problem vdp1000() { return classic::vanDerPol(1000.0); }

class NdfCounts : public testing::TestWithParam<CountCase> {};

TEST_P(NdfCounts, FollowFromTheNewtonSolves) {
  const classic::Problem p = GetParam().problem();
  IvpOptions opt;
  opt.rel_tol = 1e-6;
  opt.abs_tol = p.atol;
  const IvpResult r = solvers::ndf(p.f, p.t0, p.t1, p.y0, opt);
  ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
  const auto& s = r.stats;
  const long n = p.y0.size();
  // one solve per Newton iteration, one evaluation per iteration except the
  // first after a renewed Jacobian (f at the predicted point is reused); the
  // first Jacobian uses f0
  EXPECT_EQ(s.lu_solves, (s.rhs_evals - 1) + (s.jac_evals - 1));
  EXPECT_EQ(s.rhs_evals_fd, n * s.jac_evals);
  // the LU is redone only for a new h, k or J
  EXPECT_LE(s.lu_decomps, s.steps + s.failed_steps + s.jac_evals);
  EXPECT_LT(s.lu_decomps, s.steps / 2);
  // simplified Newton: mostly one or two iterations per attempt
  EXPECT_LT(s.rhs_evals, 2 * (s.steps + s.failed_steps));
}

INSTANTIATE_TEST_SUITE_P(Classic, NdfCounts,
                         testing::Values(CountCase{"VanDerPol", vdp1000}, CountCase{"Hires", classic::hires},
                                         CountCase{"Robertson", classic::robertson}),
                         [](const auto& i) { return i.param.name; });

TEST(Ndf, LinearProblemKeepsItsFirstJacobian) {
  // y' = A y with eigenvalues -1, -1e3, -1e5: the Jacobian is exact and
  // constant, Newton converges at once, so J is never renewed
  auto f = [](double, const Vec& y, Vec& d) {
    d[0] = -y[0] + 1e3 * y[1];
    d[1] = -1e3 * y[1];
    d[2] = -1e5 * y[2] + y[0];
  };
  Vec y0(3);
  y0 << 1.0, 1.0, 1.0;
  const IvpResult r = solvers::ndf(f, 0.0, 2.0, y0, tolerances(1e-6, 1e-10));
  ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
  EXPECT_EQ(r.stats.jac_evals, 1);
  EXPECT_EQ(r.stats.solver_failures, 0);
  // y1 = e^-t + (1e3/999)(e^-t - e^-1000t) -> about (1 + 1e3/999) e^-2 at t = 2
  const double y1 = std::exp(-2.0) + (1e3 / 999.0) * (std::exp(-2.0) - std::exp(-2000.0));
  EXPECT_NEAR(r.lastState()[0], y1, 1e-4 * y1);
}

TEST(Ndf, ConstantStepReusesOneLu) {
  // MaxStep holds h constant once the step has grown to it: one LU serves
  // step after step (it is redone only when the order changes)
  Vec y0(1);
  y0[0] = 1.0;
  IvpOptions opt = tolerances(1e-4, 1e-8);
  opt.max_step = 0.05;
  const IvpResult r = solvers::ndf(prothero(-1e3), 0.0, 50.0, y0, opt);
  ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
  EXPECT_GE(r.stats.steps, 1000);
  EXPECT_LT(r.stats.lu_decomps, 40);
  EXPECT_NEAR(r.lastState()[0], std::cos(50.0), 1e-4);
}

TEST(Ndf, RobertsonWithAnAbsTolAboveItsSmallComponentsNeverEndsInGarbage) {
  // AbsTol 1e-8 for y2 ~ 1e-13 and y1 ~ 2e-8 late in the span: once y1 drifts
  // below 0 the problem's own solution grows without bound, so the span must
  // either stay close to the solution or end early with a message, never
  // succeed far from it. Newton iterates taken for converged after one
  // iteration with an unmeasured contraction rate (2 to 10 tolerances off,
  // once 500) drove y1 below 0 near t = 4e10 and ended at 1.7e7 and 4.4e7 at
  // RelTol 1e-6 and 1e-7; now all four succeed within 7e-8.
  const auto p = classic::robertson();
  for (double rtol : {1e-3, 1e-4, 1e-6, 1e-7}) {
    IvpOptions o = tolerances(rtol, 1e-8);
    o.keep_trajectory = false;
    const IvpResult r = solvers::ndf(p.f, p.t0, p.t1, p.y0, o);
    if (r.status == IvpStatus::Success) {
      EXPECT_LT(classic::normRelError(r.lastState(), p.ref), 1e-6) << "RelTol " << rtol;
    } else {
      EXPECT_EQ(r.status, IvpStatus::Failed) << "RelTol " << rtol;
      EXPECT_NE(r.message.find("At t = "), std::string::npos) << r.message;
    }
  }
}

class NdfDriverSteps : public testing::TestWithParam<double> {};

TEST_P(NdfDriverSteps, AnyMaxStepKeepsTheAccuracy) {
  // the driver clips the proposed step to MaxStep and stretches the last one
  // onto t1: the difference table is rescaled to whatever h arrives
  const double max_step = GetParam();
  const classic::Problem p = classic::brusselator();
  IvpOptions opt = tolerances(1e-7, 1e-9);
  opt.max_step = max_step;
  const IvpResult r = solvers::ndf(p.f, p.t0, p.t1, p.y0, opt);
  ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
  EXPECT_EQ(r.t.back(), p.t1);
  for (std::size_t i = 1; i < r.t.size(); ++i) {
    EXPECT_LE(r.t[i] - r.t[i - 1], max_step * (1 + 1e-12));
  }
  EXPECT_LT(classic::normRelError(r.lastState(), p.ref), 2e-5);
}

// 0.3 and 0.7 leave a short last step; 20 is the whole span
INSTANTIATE_TEST_SUITE_P(Ndf, NdfDriverSteps, testing::Values(0.01, 0.07, 0.3, 0.7, 20.0));

}  // namespace
