// Modified Rosenbrock (2,3) pair ("ode23s"): order at fixed step, counters
// that follow from its steps (one Jacobian and one df/dt per step, one LU and
// three solves per attempt, FSAL).
#include <gtest/gtest.h>

#include <cmath>

#include "solvers/classic_problems.hpp"
#include "solvers/ivp.hpp"

namespace {

using solvers::IvpOptions;
using solvers::IvpResult;
using solvers::IvpStatus;
using solvers::Vec;

// Fixed step h: MaxStep = InitialStep = h and a tolerance no step can fail.
IvpResult fixedStep(const solvers::Rhs& f, double t1, const Vec& y0, double h) {
  IvpOptions opt;
  opt.rel_tol = 1e6;
  opt.abs_tol = {1e6};
  opt.max_step = h;
  opt.initial_step = h;
  return solvers::rosenbrock23(f, 0.0, t1, y0, opt);
}

TEST(Rosenbrock23, OrderIsTwoOnANonAutonomousProblem) {
  // y' = cos(t) y, y = exp(sin t): the df/dt term enters every step
  auto f = [](double t, const Vec& y, Vec& d) { d[0] = std::cos(t) * y[0]; };
  Vec y0(1);
  y0[0] = 1.0;
  const double exact = std::exp(std::sin(4.0));
  double prev = 0.0;
  for (double h : {0.1, 0.05, 0.025, 0.0125}) {
    const IvpResult r = fixedStep(f, 4.0, y0, h);
    ASSERT_EQ(r.status, IvpStatus::Success);
    EXPECT_EQ(r.stats.failed_steps, 0);
    const double err = std::abs(r.lastState()[0] - exact);
    if (prev > 0) {
      const double p = std::log2(prev / err);
      EXPECT_NEAR(p, 2.0, 0.25) << "h = " << h;
    }
    prev = err;
  }
}

TEST(Rosenbrock23, OrderIsTwoOnAStiffProblem) {
  // y' = -1e4 (y - cos t) - sin t, y = cos t: no order loss in the stiff case
  auto f = [](double t, const Vec& y, Vec& d) { d[0] = -1e4 * (y[0] - std::cos(t)) - std::sin(t); };
  Vec y0(1);
  y0[0] = 1.0;
  double prev = 0.0;
  for (double h : {0.1, 0.05, 0.025}) {
    const IvpResult r = fixedStep(f, 2.0, y0, h);
    ASSERT_EQ(r.status, IvpStatus::Success);
    const double err = std::abs(r.lastState()[0] - std::cos(2.0));
    if (prev > 0) {
      EXPECT_GT(std::log2(prev / err), 1.75) << "h = " << h;
    }
    prev = err;
  }
}

struct CountCase {
  const char* name;
  classic::Problem (*problem)();
};

classic::Problem vdp1000() { return classic::vanDerPol(1000.0); }

class Rosenbrock23Counts : public testing::TestWithParam<CountCase> {};

TEST_P(Rosenbrock23Counts, FollowFromStepsAndAttempts) {
  const classic::Problem p = GetParam().problem();
  IvpOptions opt;
  opt.rel_tol = 1e-5;
  opt.abs_tol = p.atol;
  const IvpResult r = solvers::rosenbrock23(p.f, p.t0, p.t1, p.y0, opt);
  ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
  const auto& s = r.stats;
  const long attempts = s.steps + s.failed_steps;
  const long n = p.y0.size();
  EXPECT_EQ(s.solver_failures, 0);
  EXPECT_EQ(s.jac_evals, s.steps);           // one per step, kept over retries
  EXPECT_EQ(s.rhs_evals_fd, n * s.jac_evals);  // no pattern: one column per evaluation
  EXPECT_EQ(s.lu_decomps, attempts);
  EXPECT_EQ(s.lu_solves, 3 * attempts);
  // f0 once, two stages per attempt (the second is FSAL), df/dt once per
  // step and again on a retry whose step is shorter than its increment
  EXPECT_GE(s.rhs_evals, 1 + 2 * attempts + s.steps);
  EXPECT_LE(s.rhs_evals, 1 + 3 * attempts);
}

// A rate that depends on t only through a switch (light on at t = 1):
// y' = u(t) - y with u = 0 before and 2 from t = 1 on. Told so, the method
// spends no evaluation on df/dt, and it still steps over the switch to the
// tolerance; the difference quotient gives the same zero between switches.
TEST(Rosenbrock23, PiecewiseConstantTimeDependenceNeedsNoTimeDerivative) {
  auto f = [](double t, const Vec& y, Vec& d) { d[0] = (t >= 1.0 ? 2.0 : 0.0) - y[0]; };
  Vec y0(1);
  y0[0] = 1.0;
  const double exact = std::exp(-3.0) + 2.0 * (1.0 - std::exp(-2.0));  // at t = 3
  for (auto dep : {solvers::TimeDependence::General, solvers::TimeDependence::PiecewiseConstant}) {
    IvpOptions opt;
    opt.rel_tol = 1e-6;
    opt.abs_tol = {1e-9};
    opt.time_dependence = dep;
    const IvpResult r = solvers::rosenbrock23(f, 0.0, 3.0, y0, opt);
    ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
    EXPECT_NEAR(r.lastState()[0], exact, 2e-5);
    const long attempts = r.stats.steps + r.stats.failed_steps;
    if (dep == solvers::TimeDependence::PiecewiseConstant) {
      EXPECT_EQ(r.stats.rhs_evals, 1 + 2 * attempts);
    } else {
      EXPECT_GE(r.stats.rhs_evals, 1 + 2 * attempts + r.stats.steps);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Classic, Rosenbrock23Counts,
                         testing::Values(CountCase{"VanDerPol", vdp1000}, CountCase{"Hires", classic::hires},
                                         CountCase{"Robertson", classic::robertson}),
                         [](const auto& i) { return i.param.name; });

}  // namespace
