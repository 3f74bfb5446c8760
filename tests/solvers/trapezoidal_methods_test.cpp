// The implicit one-step methods of the trapezoidal family (TR-BDF2 and the
// trapezoidal rule): order, tolerance proportionality, stiff classic
// problems, Jacobian and LU reuse, early ends, backward spans, dense output.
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

const Method kMethods[] = {
    {"TrBdf2", &solvers::trBdf2},
    {"Trapezoidal", &solvers::trapezoidal},
};

class TrapezoidalFamily : public ::testing::TestWithParam<Method> {};

INSTANTIATE_TEST_SUITE_P(Methods, TrapezoidalFamily, ::testing::ValuesIn(kMethods),
                         [](const auto& info) { return std::string(info.param.name); });

// A smooth non-linear problem with a known solution: y = (cos t, sin t, 1/(1+t)).
void smoothRhs(double t, const Vec& y, Vec& d) {
  d[0] = -y[1];
  d[1] = y[0];
  d[2] = -y[2] * y[2];
  (void)t;
}
Vec smoothExact(double t) { return classic::vec({std::cos(t), std::sin(t), 1.0 / (1.0 + t)}); }

// Steps of exactly h: a tolerance so loose that no step is rejected, and
// h as both the first and the largest step.
IvpOptions fixedStep(double h, int refine = 1) {
  IvpOptions o;
  o.rel_tol = 1e3;
  o.abs_tol = {1e3};
  o.max_step = h;
  o.initial_step = h;
  o.refine = refine;
  return o;
}

double maxErrorAgainstExact(const IvpResult& r) {
  double e = 0.0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    e = std::max(e, (r.state(i) - smoothExact(r.t[i])).cwiseAbs().maxCoeff());
  }
  return e;
}

TEST_P(TrapezoidalFamily, FixedStepGlobalErrorIsSecondOrder) {
  const Vec y0 = smoothExact(0.0);
  double prev = 0.0;
  for (double h : {0.1, 0.05, 0.025}) {
    const IvpResult r = GetParam().entry(smoothRhs, 0.0, 2.0, y0, fixedStep(h));
    ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
    EXPECT_EQ(r.stats.failed_steps, 0);
    const double e = (r.lastState() - smoothExact(2.0)).cwiseAbs().maxCoeff();
    if (prev > 0) {
      // ratio 4 for a second-order method
      EXPECT_GT(prev / e, 3.5) << "h = " << h;
      EXPECT_LT(prev / e, 4.5) << "h = " << h;
    }
    prev = e;
  }
}

TEST_P(TrapezoidalFamily, InterpolatedPointsKeepTheOrderOfTheSteps) {
  const Vec y0 = smoothExact(0.0);
  double prev = 0.0;
  for (double h : {0.1, 0.05, 0.025}) {
    const IvpResult r = GetParam().entry(smoothRhs, 0.0, 2.0, y0, fixedStep(h, 5));
    ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
    const IvpResult ends = GetParam().entry(smoothRhs, 0.0, 2.0, y0, fixedStep(h));
    const double e = maxErrorAgainstExact(r);
    // inside a step the interpolant is no worse than the step ends
    EXPECT_LT(e, 1.5 * maxErrorAgainstExact(ends)) << "h = " << h;
    if (prev > 0) {
      EXPECT_GT(prev / e, 3.3) << "h = " << h;
    }
    prev = e;
  }
}

TEST_P(TrapezoidalFamily, InterpolantIsThirdOrderAccurateInsideOneStep) {
  // one step from the exact value: the interpolant's error against the
  // solution is a local error, O(h^3), a factor 8 per halving of h
  const Vec y0 = smoothExact(0.0);
  double prev = 0.0;
  for (double h : {0.1, 0.05, 0.025}) {
    const IvpResult r = GetParam().entry(smoothRhs, 0.0, h, y0, fixedStep(h, 5));
    ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
    ASSERT_EQ(r.stats.steps, 1);
    const double e = maxErrorAgainstExact(r);
    if (prev > 0) {
      EXPECT_GT(prev / e, 5.5) << "h = " << h;
    }
    prev = e;
  }
}

TEST_P(TrapezoidalFamily, GlobalErrorFollowsTheToleranceAtTheMethodsRate) {
  // with error per step the global error of an order-2 method goes like
  // tol^(2/3): a factor 10^(2/3) = 4.6 per decade
  const Vec y0 = smoothExact(0.0);
  std::vector<double> err;
  for (double rtol : {1e-4, 1e-5, 1e-6, 1e-7}) {
    IvpOptions o;
    o.rel_tol = rtol;
    o.abs_tol = {rtol};
    const IvpResult r = GetParam().entry(smoothRhs, 0.0, 10.0, y0, o);
    ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
    err.push_back((r.lastState() - smoothExact(10.0)).cwiseAbs().maxCoeff());
  }
  const double slope = std::log10(err.front() / err.back()) / 3.0;
  EXPECT_GT(slope, 0.55);
  EXPECT_LT(slope, 0.85);
}

// Stiff classic problems at RelTol 1e-6. Bounds per method (TR-BDF2,
// trapezoidal rule): the relative error at the end against the stored
// reference, component-wise (max |y_i - ref_i| / |ref_i|; 0: not checked)
// and norm-wise (max |y_i - ref_i| / max |ref_i|), accepted steps and
// Jacobians; measured values in the comments. Both meet 1e-4 on all three.
// With its estimate fully filtered through I - h/2 J the trapezoidal rule
// controlled the local error of each step as closely (half the tolerance at
// the median), but ended 2.4e-4 (Van der Pol) and 4.4e-4 (HIRES) off, and
// took 11179 steps on Robertson's problem with AbsTol 1e-20 for y2 (scipy's
// BDF at the same tolerance: 1.9e-4 and 1.5e-4). Its smoothing of the
// oscillation of stiff components took Van der Pol from 9562 steps (1.05e-5)
// to 8168 (1.35e-5), HIRES from 1518 (9.0e-5) to 1569 (5.6e-5) and
// Robertson's problem from 3475 and 5550 steps to 2187 and 3451.
struct StiffCase {
  classic::Problem (*problem)();
  std::vector<double> atol;
  double max_comp_error[2];
  double max_norm_error[2];
  long max_steps[2];
  long max_jacobians[2];
};

classic::Problem vdp1000() { return classic::vanDerPol(1000.0); }

TEST_P(TrapezoidalFamily, StiffClassicProblemsAreAccurateAndCheap) {
  const int m = GetParam().entry == &solvers::trBdf2 ? 0 : 1;
  const StiffCase cases[] = {
      // error 4.3e-5 / 1.35e-5 (norm-wise 1.7e-5 / 5.3e-6), steps 6095 / 8168,
      // Jacobians 18 / 55
      {&vdp1000, {1e-10}, {1e-4, 5e-5}, {1e-4, 2e-5}, {8000, 10000}, {100, 100}},
      // the AbsTol the reference set suggests: y1 ends near its AbsTol, so
      // only the norm-wise error counts; 5.7e-10 / 1.0e-9, steps 1304 / 2187
      // (ode23t: 1821 with the fully filtered estimate), Jacobians 10 / 17
      {&classic::robertson, {1e-8, 1e-14, 1e-8}, {0, 0}, {1e-8, 1e-8}, {2000, 3000}, {60, 30}},
      // error 1.9e-5 / 4.8e-5, steps 2011 / 3451, Jacobians 9 / 16: with y2
      // held to 1e-6 relative the trapezoidal rule's step shrinks whenever
      // the oscillation of stiff components (rounding times h |lambda| in
      // its estimate) reaches the tolerance
      {&classic::robertson, {1e-10, 1e-20, 1e-10}, {1e-4, 1e-4}, {1e-8, 1e-8}, {3000, 5000},
       {60, 30}},
      // error 4.6e-5 / 5.6e-5, steps 1063 / 1569, Jacobians 6 / 15
      {&classic::hires, {1e-10}, {1e-4, 1e-4}, {1e-4, 1e-4}, {1500, 2000}, {60, 30}},
  };
  for (const StiffCase& c : cases) {
    const classic::Problem p = c.problem();
    IvpOptions o;
    o.rel_tol = 1e-6;
    o.abs_tol = c.atol;
    const IvpResult r = GetParam().entry(p.f, p.t0, p.t1, p.y0, o);
    ASSERT_EQ(r.status, IvpStatus::Success) << p.name << ": " << r.message;
    EXPECT_EQ(r.t.back(), p.t1);
    double e = 0.0;
    for (int i = 0; i < r.n; ++i) {
      e = std::max(e, std::abs(r.lastState()[i] - p.ref[i]) / std::abs(p.ref[i]));
    }
    if (c.max_comp_error[m] > 0) {
      EXPECT_LT(e, c.max_comp_error[m]) << p.name;
    }
    EXPECT_LT(classic::normRelError(r.lastState(), p.ref), c.max_norm_error[m]) << p.name;
    EXPECT_LE(r.stats.steps, c.max_steps[m]) << p.name;
    EXPECT_LE(r.stats.jac_evals, c.max_jacobians[m]) << p.name;
    // never more than one LU per attempt plus one per Jacobian; TR-BDF2
    // keeps a factorisation while the step stays within 30% of its own
    EXPECT_LE(r.stats.lu_decomps, r.stats.steps + r.stats.failed_steps + r.stats.jac_evals)
        << p.name;
    if (m == 0) {
      EXPECT_LT(r.stats.lu_decomps, r.stats.steps / 3) << p.name;
    }
    // finite differences without a pattern: one evaluation per column
    EXPECT_EQ(r.stats.rhs_evals_fd, r.stats.jac_evals * r.n) << p.name;
  }
}

TEST_P(TrapezoidalFamily, RobertsonWithAnAbsTolAboveItsSmallComponentsNeverEndsInGarbage) {
  // AbsTol 1e-8 for y2 ~ 1e-13 lets y1 drift below 0 late in the span, and
  // from there the problem's own solution blows up: the span must then end
  // early with a message, never as a success far from the solution (TR-BDF2
  // with the estimate passed through the iteration matrix ended at 1e7; the
  // trapezoidal rule, whose oscillation of y2 stayed, at -4.8e7 after 838613
  // steps at RelTol 1e-4)
  const auto p = classic::robertson();
  for (double rtol : {1e-4, 1e-6, 1e-7}) {
    IvpOptions o;
    o.rel_tol = rtol;
    o.abs_tol = {1e-8};
    o.keep_trajectory = false;
    const IvpResult r = GetParam().entry(p.f, p.t0, p.t1, p.y0, o);
    if (r.status == IvpStatus::Success) {
      EXPECT_LT(classic::normRelError(r.lastState(), p.ref), 1e-6) << "RelTol " << rtol;
    } else {
      EXPECT_EQ(r.status, IvpStatus::Failed) << "RelTol " << rtol;
      EXPECT_NE(r.message.find("At t = "), std::string::npos) << r.message;
    }
  }
}

TEST_P(TrapezoidalFamily, AnOffsetOfAStiffComponentDiesOutAtLongFixedSteps) {
  // y' = lambda (y - cos t) - sin t from 1e-6 off its slow solution cos t,
  // h lambda = -5000: the plain trapezoidal rule multiplies the offset by
  // -0.9992 per step and ended 8.5e-7 off after 200 steps (smoothed: 7.5e-9,
  // an O(h^3) error of the stiff component's own solution)
  const double lambda = -1e6;
  solvers::Rhs f = [&](double t, const Vec& y, Vec& d) {
    d[0] = lambda * (y[0] - std::cos(t)) - std::sin(t);
  };
  const IvpResult r = GetParam().entry(f, 0.0, 1.0, classic::vec({1.0 + 1e-6}), fixedStep(0.005));
  ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
  EXPECT_EQ(r.stats.steps, 200);
  EXPECT_LT(std::abs(r.lastState()[0] - std::cos(1.0)), 1e-7);
}

TEST(TrapezoidalRule, EachStepEndsOnAnEvaluationAtItsEndPoint) {
  // the recording reads what the latest evaluation left behind: after each
  // accepted step that must be f at the step's own time and state
  const auto p = vdp1000();
  double last_t = 0.0;
  Vec last_y = p.y0;
  solvers::Rhs f = [&](double t, const Vec& y, Vec& d) {
    last_t = t;
    last_y = y;
    p.f(t, y, d);
  };
  long steps = 0, mismatches = 0;
  IvpOptions o;
  o.rel_tol = 1e-6;
  o.abs_tol = {1e-8};
  o.output = [&](solvers::OutputEvent e, double t, const Vec& y) {
    if (e == solvers::OutputEvent::Step) {
      ++steps;
      // at the span's end the rates are taken from the left: the double before it
      const double t_eval = t == 100.0 ? std::nextafter(100.0, 0.0) : t;
      if (t_eval != last_t || !(y == last_y)) ++mismatches;
    }
    return 0;
  };
  const IvpResult r = solvers::trapezoidal(f, 0.0, 100.0, p.y0, o);
  ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
  EXPECT_GT(steps, 50);
  EXPECT_EQ(mismatches, 0);
}

TEST_P(TrapezoidalFamily, SparsityPatternGroupsTheDifferenceQuotients) {
  // two uncoupled Robertson systems: with the block pattern the 6 columns
  // fall into 3 groups and give the dense Jacobian's quotients; the
  // iteration matrices are then factored on the pattern's elimination plan
  // (another pivot order), so the two runs agree to their accuracy rather
  // than bit for bit
  const auto rob = classic::robertson();
  solvers::Rhs f = [&](double t, const Vec& y, Vec& d) {
    Vec a = y.head(3), b = y.tail(3), da(3), db(3);
    rob.f(t, a, da);
    rob.f(t, b, db);
    d << da, db;
  };
  Vec y0(6);
  y0 << rob.y0, rob.y0;
  IvpOptions o;
  o.rel_tol = 1e-5;
  o.abs_tol = {1e-10};
  const IvpResult dense = GetParam().entry(f, 0.0, 1e5, y0, o);
  o.jac_pattern.assign(6, std::vector<bool>(6, false));
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) o.jac_pattern[i][j] = (i < 3) == (j < 3);
  }
  const IvpResult grouped = GetParam().entry(f, 0.0, 1e5, y0, o);
  ASSERT_EQ(grouped.status, IvpStatus::Success) << grouped.message;
  EXPECT_EQ(grouped.stats.rhs_evals_fd, 3 * grouped.stats.jac_evals);
  EXPECT_EQ(dense.stats.rhs_evals_fd, 6 * dense.stats.jac_evals);
  for (int i = 0; i < 6; ++i) {
    EXPECT_LT(std::abs(grouped.lastState()[i] - dense.lastState()[i]),
              1e-4 * std::abs(dense.lastState()[i]) + 1e-9)
        << i;
  }
}

TEST_P(TrapezoidalFamily, NonFiniteRatesEndTheSpanWithAMessage) {
  // finite up to t = 1, NaN after: the span ends early, near t = 1
  solvers::Rhs f = [](double t, const Vec& y, Vec& d) {
    d[0] = t > 1.0 ? std::numeric_limits<double>::quiet_NaN() : -y[0];
  };
  IvpOptions o;
  o.rel_tol = 1e-6;
  o.abs_tol = {1e-8};
  const IvpResult r = GetParam().entry(f, 0.0, 5.0, classic::vec({1.0}), o);
  EXPECT_EQ(r.status, IvpStatus::Failed);
  EXPECT_NE(r.message.find("not finite"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("At t = 1"), std::string::npos) << r.message;
  EXPECT_LE(r.t.back(), 1.0);
  EXPECT_GT(r.t.back(), 0.99);
  EXPECT_EQ(r.size(), static_cast<std::size_t>(1 + r.stats.steps));
  EXPECT_GT(r.stats.failed_steps, 0);
}

TEST_P(TrapezoidalFamily, NewtonFailureAtTheSmallestStepEndsTheSpanWithAMessage) {
  // a rate that flips sign across y = 0: the implicit equations have no
  // solution near 0 at any step size, so the Newton iteration never
  // converges and the step shrinks to the smallest one
  solvers::Rhs f = [](double, const Vec& y, Vec& d) { d[0] = y[0] > 0 ? -1.0 : 1.0; };
  IvpOptions o;
  o.rel_tol = 1e-6;
  o.abs_tol = {1e-8};
  const IvpResult r = GetParam().entry(f, 1.0, 2.0, classic::vec({0.0}), o);
  EXPECT_EQ(r.status, IvpStatus::Failed);
  EXPECT_NE(r.message.find("At t = 1 "), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("did not converge"), std::string::npos) << r.message;
  EXPECT_LT(r.t.back(), 1.0 + 1e-6);
  EXPECT_GT(r.stats.solver_failures, 0);
  EXPECT_EQ(r.stats.solver_failures, r.stats.failed_steps);
}

TEST_P(TrapezoidalFamily, SingularIterationMatrixEndsTheSpanWithAMessage) {
  // the rates are finite at the point but the difference quotient
  // overflows, so no step size gives a usable iteration matrix
  solvers::Rhs f = [](double, const Vec& y, Vec& d) {
    d[0] = y[0] == 1.0 ? 0.0 : 1e300 / (y[0] - 1.0);
  };
  IvpOptions o;
  o.rel_tol = 1e-6;
  o.abs_tol = {1e-8};
  const IvpResult r = GetParam().entry(f, 2.0, 3.0, classic::vec({1.0}), o);
  EXPECT_EQ(r.status, IvpStatus::Failed);
  EXPECT_NE(r.message.find("At t = 2"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("singular"), std::string::npos) << r.message;
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.stats.steps, 0);
  // given up at once: shrinking h cannot repair a matrix that is not finite
  EXPECT_LE(r.stats.failed_steps, 3);
}

TEST_P(TrapezoidalFamily, BackwardSpanEndsOnT1WithTheForwardAccuracy) {
  IvpOptions o;
  o.rel_tol = 1e-6;
  o.abs_tol = {1e-8};
  o.refine = 3;
  const IvpResult r = GetParam().entry(smoothRhs, 2.0, 0.0, smoothExact(2.0), o);
  ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
  EXPECT_EQ(r.t.back(), 0.0);
  EXPECT_EQ(r.size(), static_cast<std::size_t>(1 + 3 * r.stats.steps));
  for (std::size_t i = 1; i < r.size(); ++i) EXPECT_LT(r.t[i], r.t[i - 1]);
  EXPECT_LT(maxErrorAgainstExact(r), 1e-4);
}

TEST_P(TrapezoidalFamily, RefineAddsAccurateInteriorPoints) {
  const auto p = vdp1000();
  IvpOptions o;
  o.rel_tol = 1e-5;
  o.abs_tol = {1e-8};
  const IvpResult plain = GetParam().entry(p.f, 0.0, 100.0, p.y0, o);
  o.refine = 4;
  const IvpResult fine = GetParam().entry(p.f, 0.0, 100.0, p.y0, o);
  ASSERT_EQ(fine.status, IvpStatus::Success) << fine.message;
  // refine changes the output, not the steps
  EXPECT_EQ(fine.stats.steps, plain.stats.steps);
  ASSERT_EQ(fine.size(), static_cast<std::size_t>(1 + 4 * plain.stats.steps));
  for (std::size_t i = 1; i < fine.size(); ++i) EXPECT_GT(fine.t[i], fine.t[i - 1]);
  for (std::size_t k = 0; k < plain.size(); ++k) {
    EXPECT_EQ(fine.t[4 * k], plain.t[k]);
    EXPECT_TRUE(fine.state(4 * k) == plain.state(k)) << "t = " << plain.t[k];
  }
  // interior points lie on the slow manifold like the step ends: y1 moves
  // slowly and monotonically there, and the interpolant must not overshoot
  for (std::size_t i = 1; i < fine.size(); ++i) {
    EXPECT_LT(fine.state(i)[0], fine.state(i - 1)[0] + 1e-9) << "t = " << fine.t[i];
  }
}

}  // namespace
