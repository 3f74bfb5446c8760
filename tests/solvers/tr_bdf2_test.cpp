// TR-BDF2 across switches of a rate that depends on t only through a
// schedule (TimeDependence::PiecewiseConstant): the switch is found from a
// failed attempt, the steps end just before it and start afresh past it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "solvers/classic_problems.hpp"
#include "solvers/ivp.hpp"

namespace {

using solvers::IvpOptions;
using solvers::IvpResult;
using solvers::IvpStatus;
using solvers::Rhs;
using solvers::TimeDependence;
using solvers::Vec;

// the switched rate with a fast mode (rate 20)
struct SwitchedRate : classic::SwitchedRate {
  SwitchedRate() { rate = 20.0; }
};
using classic::worstError;

IvpOptions options(double tol, TimeDependence td) {
  IvpOptions o;
  o.rel_tol = tol;
  o.abs_tol = {tol * 1e-2};
  o.time_dependence = td;
  return o;
}

TEST(TrBdf2_Switches, StepsEndJustBeforeEachSwitchAndStayAccurate) {
  const SwitchedRate p;
  for (double tol : {1e-4, 1e-6, 1e-9}) {
    const IvpResult r = solvers::trBdf2(p.rhs(), 0.0, p.t1, p.exact(0.0),
                                        options(tol, TimeDependence::PiecewiseConstant));
    ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
    EXPECT_EQ(r.t.back(), p.t1);
    // the oscillator's global error of an order-2 method: tol^(2/3)
    EXPECT_LT(worstError(p, r), 2.0 * std::pow(tol, 2.0 / 3.0)) << "tol " << tol;
    // a step ends within a few ulp before each switch
    for (double s : p.switches) {
      bool ends_there = false;
      for (double t : r.t) ends_there = ends_there || (t <= s && s - t < 1e-13);
      EXPECT_TRUE(ends_there) << "switch " << s << ", tol " << tol;
    }
    // one failed attempt finds a switch; the rest are the fast mode's own
    EXPECT_LE(r.stats.failed_steps, 4 * static_cast<long>(p.switches.size())) << "tol " << tol;
    // the same rates without the promise: every switch is crossed by
    // shrinking steps, at the same accuracy but many more steps
    const IvpResult g = solvers::trBdf2(p.rhs(), 0.0, p.t1, p.exact(0.0),
                                        options(tol, TimeDependence::General));
    ASSERT_EQ(g.status, IvpStatus::Success) << g.message;
    EXPECT_LT(r.stats.steps + 4 * static_cast<long>(p.switches.size()), g.stats.steps)
        << "tol " << tol;
  }
}

TEST(TrBdf2_Switches, BackwardSpanAndInterpolatedPointsAcrossSwitches) {
  const SwitchedRate p;
  IvpOptions o = options(1e-6, TimeDependence::PiecewiseConstant);
  o.refine = 3;
  // backward the decaying mode grows: a slow one, from the exact end value;
  // as accurate as without the promise, with fewer failed attempts
  SwitchedRate slow;
  slow.rate = 1.0;
  const IvpResult back = solvers::trBdf2(slow.rhs(), slow.t1, 0.0, slow.exact(slow.t1), o);
  ASSERT_EQ(back.status, IvpStatus::Success) << back.message;
  EXPECT_EQ(back.t.back(), 0.0);
  for (std::size_t i = 1; i < back.t.size(); ++i) ASSERT_LT(back.t[i], back.t[i - 1]);
  IvpOptions og = o;
  og.time_dependence = TimeDependence::General;
  const IvpResult back_g = solvers::trBdf2(slow.rhs(), slow.t1, 0.0, slow.exact(slow.t1), og);
  ASSERT_EQ(back_g.status, IvpStatus::Success) << back_g.message;
  EXPECT_LT(worstError(slow, back), 1.2 * worstError(slow, back_g));
  EXPECT_LT(back.stats.failed_steps, back_g.stats.failed_steps);
  for (double s : slow.switches) {
    bool ends_there = false;
    for (double t : back.t) ends_there = ends_there || (t >= s && t - s < 1e-13);
    EXPECT_TRUE(ends_there) << "switch " << s;
  }
  // forward: the points inside the step after a switch lie on its new level
  const IvpResult fwd = solvers::trBdf2(p.rhs(), 0.0, p.t1, p.exact(0.0), o);
  ASSERT_EQ(fwd.status, IvpStatus::Success) << fwd.message;
  ASSERT_EQ(fwd.t.size(), 1 + 3 * static_cast<std::size_t>(fwd.stats.steps));
  EXPECT_LT(worstError(p, fwd), 1e-3);
}

TEST(TrBdf2_Switches, SwitchOnTheLastPointEndsTheSpanThere) {
  // the driver stretches the last step onto t1, where the rate switches:
  // the step must still end there, not be retried at the same size
  SwitchedRate p;
  p.t1 = p.switches[2];
  const IvpResult r = solvers::trBdf2(p.rhs(), 0.0, p.t1, p.exact(0.0),
                                      options(1e-6, TimeDependence::PiecewiseConstant));
  ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
  EXPECT_EQ(r.t.back(), p.t1);
  EXPECT_LT(worstError(p, r), 1e-3);
}

}  // namespace
