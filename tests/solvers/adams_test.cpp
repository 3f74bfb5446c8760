// Variable-order Adams-Bashforth-Moulton: accuracy on classic non-stiff
// problems with independent reference values, tolerance proportionality,
// interpolation, backward spans, steps over switches of a rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "solvers/ivp.hpp"
#include "solvers/classic_problems.hpp"

using solvers::IvpOptions;
using solvers::IvpStatus;
using solvers::Rhs;
using solvers::Vec;

TEST(AdamsBashforthMoulton_Classic, MeetsToleranceAndStaysCheap) {
  // step budgets at rtol 1e-6: about the published Adams (LSODA) counts
  const std::pair<classic::Problem, long> cases[] = {
      {classic::vanDerPol(1.0), 600}, {classic::brusselator(), 450}, {classic::kepler(), 300}};
  for (const auto& [p, max_steps] : cases) {
    for (double tol : {1e-6, 1e-9}) {
      IvpOptions opt;
      opt.rel_tol = tol;
      opt.abs_tol = {tol * 1e-2};
      auto r = solvers::adamsBashforthMoulton(p.f, p.t0, p.t1, p.y0, opt);
      ASSERT_EQ(r.status, IvpStatus::Success) << p.name << ": " << r.message;
      EXPECT_EQ(r.t.back(), p.t1) << p.name;
      EXPECT_LT(classic::normRelError(r.lastState(), p.ref), 300 * tol) << p.name << " tol " << tol;
      if (tol == 1e-6) {
        EXPECT_LE(r.stats.steps, max_steps) << p.name;
      }
      // PECE: two evaluations per accepted step, one per failed attempt, plus the start
      EXPECT_EQ(r.stats.rhs_evals, 1 + 2 * r.stats.steps + r.stats.failed_steps) << p.name;
      EXPECT_EQ(r.stats.jac_evals, 0);
    }
  }
}

TEST(AdamsBashforthMoulton_Tolerance, ErrorFallsInProportionToTolerance) {
  // y' = -y + cos t, y(0) = 1/2: y = (cos t + sin t) / 2
  Rhs f = [](double t, const Vec& y, Vec& d) { d[0] = -y[0] + std::cos(t); };
  Vec y0(1);
  y0 << 0.5;
  std::vector<double> errs;
  const std::vector<double> tols = {1e-5, 1e-7, 1e-9, 1e-11};
  for (double tol : tols) {
    IvpOptions opt;
    opt.rel_tol = tol;
    opt.abs_tol = {tol};
    auto r = solvers::adamsBashforthMoulton(f, 0.0, 10.0, y0, opt);
    ASSERT_EQ(r.status, IvpStatus::Success);
    double worst = 0;
    for (std::size_t i = 0; i < r.t.size(); ++i) {
      worst = std::max(worst, std::abs(r.state(i)[0] - 0.5 * (std::cos(r.t[i]) + std::sin(r.t[i]))));
    }
    errs.push_back(worst);
  }
  for (std::size_t i = 0; i < errs.size(); ++i) EXPECT_LT(errs[i], 100 * tols[i]) << tols[i];
  // six decades of tolerance: the error follows, about one decade per decade
  const double decades = std::log10(errs.front() / errs.back());
  EXPECT_GT(decades, 4.5);
  EXPECT_LT(decades, 7.5);
}

TEST(AdamsBashforthMoulton_Refine, InterpolatedPointsAreEvenAndAccurate) {
  Rhs f = [](double t, const Vec& y, Vec& d) { d[0] = -y[0] + std::cos(t); };
  Vec y0(1);
  y0 << 0.5;
  IvpOptions opt;
  opt.rel_tol = 1e-8;
  opt.abs_tol = {1e-10};
  opt.refine = 4;
  auto r = solvers::adamsBashforthMoulton(f, 0.0, 10.0, y0, opt);
  ASSERT_EQ(r.status, IvpStatus::Success);
  ASSERT_EQ(r.t.size(), 1 + 4 * static_cast<std::size_t>(r.stats.steps));
  for (std::size_t i = 0; i < r.t.size(); ++i) {
    const double exact = 0.5 * (std::cos(r.t[i]) + std::sin(r.t[i]));
    EXPECT_NEAR(r.state(i)[0], exact, 1e-7) << "t = " << r.t[i];
  }
  for (std::size_t s = 0; s + 4 < r.t.size(); s += 4) {
    const double h = r.t[s + 4] - r.t[s];
    for (int j = 1; j < 4; ++j) EXPECT_NEAR(r.t[s + j] - r.t[s], h * j / 4.0, 1e-12 * (1 + h));
  }
}

TEST(AdamsBashforthMoulton_Backward, IntegratesBackwardToTheStart) {
  Rhs f = [](double t, const Vec& y, Vec& d) { d[0] = -y[0] + std::cos(t); };
  Vec y0(1);
  y0 << 0.5 * (std::cos(10.0) + std::sin(10.0));
  IvpOptions opt;
  opt.rel_tol = 1e-9;
  opt.abs_tol = {1e-11};
  auto r = solvers::adamsBashforthMoulton(f, 10.0, 0.0, y0, opt);
  ASSERT_EQ(r.status, IvpStatus::Success);
  EXPECT_EQ(r.t.back(), 0.0);
  for (std::size_t i = 1; i < r.t.size(); ++i) EXPECT_LT(r.t[i], r.t[i - 1]);
  // the decaying mode grows backward (e^10): the error grows with it
  EXPECT_NEAR(r.lastState()[0], 0.5, 1e-9 * std::exp(10.0) * 10);
}

TEST(AdamsBashforthMoulton_Failure, NonFiniteRatesEndTheSpanEarly) {
  Rhs f = [](double t, const Vec& y, Vec& d) { d[0] = t < 1.0 ? -y[0] : std::nan(""); };
  Vec y0(1);
  y0 << 1.0;
  IvpOptions opt;
  auto r = solvers::adamsBashforthMoulton(f, 0.0, 5.0, y0, opt);
  EXPECT_EQ(r.status, IvpStatus::Failed);
  EXPECT_LT(r.t.back(), 1.0);
  EXPECT_NE(r.message.find("not finite"), std::string::npos) << r.message;
  EXPECT_EQ(r.t.size(), 1 + static_cast<std::size_t>(r.stats.steps));
}

// Steps over switches of a rate (no location of the switch times from
// outside): classic::SwitchedRate with its slow mode (rate 1).
namespace {

using classic::SwitchedRate;
using classic::worstError;

}  // namespace

TEST(AdamsBashforthMoulton_Switches, AccurateAcrossEachSwitchAtFewFailures) {
  const SwitchedRate p;
  const Rhs f = p.rhs();
  for (double tol : {1e-4, 1e-6, 1e-9}) {
    IvpOptions opt;
    opt.rel_tol = tol;
    opt.abs_tol = {tol * 1e-2};
    auto r = solvers::adamsBashforthMoulton(f, 0.0, p.t1, p.y0(), opt);
    ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
    EXPECT_EQ(r.t.back(), p.t1);
    // the step across a switch is held to the tolerance too (y0 is about 5)
    EXPECT_LT(worstError(p, r), 20 * tol) << "tol " << tol;
    // each switch is found by halving: about one attempt per halving of the
    // step, not a geometric approach of many steps each
    EXPECT_LE(r.stats.failed_steps, 20 * static_cast<long>(p.switches.size())) << "tol " << tol;
    EXPECT_EQ(r.stats.rhs_evals, 1 + 2 * r.stats.steps + r.stats.failed_steps);
  }
}

TEST(AdamsBashforthMoulton_Switches, BackwardAndInterpolatedAcrossSwitches) {
  const SwitchedRate p;
  const Rhs f = p.rhs();
  IvpOptions opt;
  opt.rel_tol = 1e-7;
  opt.abs_tol = {1e-9};
  opt.refine = 3;
  // backward from the exact end value: the decaying mode grows backward
  auto back = solvers::adamsBashforthMoulton(f, p.t1, 0.0, p.exact(p.t1), opt);
  ASSERT_EQ(back.status, IvpStatus::Success) << back.message;
  EXPECT_EQ(back.t.back(), 0.0);
  for (std::size_t i = 1; i < back.t.size(); ++i) ASSERT_LT(back.t[i], back.t[i - 1]);
  EXPECT_LT(worstError(p, back), 1e-7 * std::exp(p.t1) / 10);
  // forward with interpolated points: the restart after a switch leaves the
  // points inside the step across it on the exact solution too
  auto fwd = solvers::adamsBashforthMoulton(f, 0.0, p.t1, p.y0(), opt);
  ASSERT_EQ(fwd.status, IvpStatus::Success) << fwd.message;
  ASSERT_EQ(fwd.t.size(), 1 + 3 * static_cast<std::size_t>(fwd.stats.steps));
  EXPECT_LT(worstError(p, fwd), 3e-6);
}

TEST(AdamsBashforthMoulton_Switches, SwitchOnTheLastPointEndsTheSpanThere) {
  // the last step ends on the switch, where the rate already takes its next
  // value; the rates at the end are taken from the left, so the step is
  // held to the tolerance like any other (it passed at 20x before)
  SwitchedRate p;
  p.t1 = p.switches[2];
  IvpOptions opt;
  opt.rel_tol = 1e-6;
  opt.abs_tol = {1e-8};
  auto r = solvers::adamsBashforthMoulton(p.rhs(), 0.0, p.t1, p.y0(), opt);
  ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
  EXPECT_EQ(r.t.back(), p.t1);
  EXPECT_LT(worstError(p, r), 5e-6);
}
