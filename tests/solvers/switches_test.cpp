// Every integrator on rates that jump at known times (classic::SwitchedRate:
// y1' = -rate (y1 - 10 u(t)) with u switching between 1 and 0, beside a
// smooth oscillator). A step that ends on such a time belongs to the regime
// before it: the rates there are taken from the left.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "solvers/classic_problems.hpp"
#include "solvers/ivp.hpp"

namespace {

using classic::Method;
using classic::SwitchedRate;
using classic::worstError;
using solvers::IvpOptions;
using solvers::IvpStatus;
using solvers::Vec;

const Method kAll[] = {{"ode45", &solvers::dormandPrince45},   {"ode23", &solvers::bogackiShampine23},
                       {"ode113", &solvers::adamsBashforthMoulton}, {"ode23s", &solvers::rosenbrock23},
                       {"ode23t", &solvers::trapezoidal},        {"ode23tb", &solvers::trBdf2},
                       {"ode15s", &solvers::ndf}};

IvpOptions tolerance(double rtol) {
  IvpOptions opt;
  opt.rel_tol = rtol;
  opt.abs_tol = {rtol * 1e-2};
  opt.time_dependence = solvers::TimeDependence::PiecewiseConstant;
  return opt;
}

// The span ends on a switch, where u already takes its next value. The
// step that lands there belongs to the regime before it, so the run must end
// where the same run ends on the problem without that switch (moved past the
// end). Before the rates were taken from the left there, ode113's last step
// (stretched to land on the end) passed on the next regime's rates with an
// error 20-200 times its estimate.
TEST(Switches, SpanEndingOnASwitchEndsAsWithoutTheSwitch) {
  for (double rate : {1.0, 5.0}) {
    for (std::size_t k : {0u, 2u, 4u}) {
      SwitchedRate p;
      p.rate = rate;
      p.t1 = p.switches[k];
      SwitchedRate later = p;
      later.switches[k] = p.t1 + 0.5;
      ASSERT_LT((p.exact(p.t1) - later.exact(p.t1)).norm(), 1e-12);
      for (const Method& m : kAll) {
        for (double tol : {1e-3, 1e-5, 1e-7}) {
          const IvpOptions opt = tolerance(tol);
          auto r = m.entry(p.rhs(), 0.0, p.t1, p.y0(), opt);
          auto twin = m.entry(later.rhs(), 0.0, p.t1, p.y0(), opt);
          ASSERT_EQ(r.status, IvpStatus::Success) << m.name << ": " << r.message;
          ASSERT_EQ(twin.status, IvpStatus::Success) << m.name << ": " << twin.message;
          EXPECT_EQ(r.t.back(), p.t1);
          EXPECT_LT((r.lastState() - twin.lastState()).cwiseAbs().maxCoeff(), 1e-3 * tol)
              << m.name << " rate " << rate << " t1 " << p.t1 << " tol " << tol;
          // and near the solution (y1 about 5; the second-order methods gather
          // up to 2e-5 at 1e-7 on the smooth problem too)
          const double err = (r.lastState() - p.exact(p.t1)).cwiseAbs().maxCoeff();
          EXPECT_LT(err, std::max(5e-5, 5 * 10 * tol)) << m.name << " rate " << rate << " t1 " << p.t1 << " tol " << tol;
        }
      }
    }
  }
}

// Backward spans end on a switch the same way: the side the steps come from
// is the later one, where u takes the value it has at the switch itself. A
// left-sided evaluation taken toward the wrong side would see the regime
// before the switch.
TEST(Switches, BackwardSpanEndingOnASwitchEndsAsWithoutTheSwitch) {
  SwitchedRate p;
  const double t0 = p.switches[3] - 0.4, t1 = p.switches[2];
  SwitchedRate earlier = p;
  earlier.switches[2] = t1 - 0.5;
  for (const Method& m : kAll) {
    const IvpOptions opt = tolerance(1e-7);
    auto r = m.entry(p.rhs(), t0, t1, p.exact(t0), opt);
    auto twin = m.entry(earlier.rhs(), t0, t1, p.exact(t0), opt);
    ASSERT_EQ(r.status, IvpStatus::Success) << m.name << ": " << r.message;
    EXPECT_EQ(r.t.back(), t1);
    EXPECT_LT((r.lastState() - twin.lastState()).cwiseAbs().maxCoeff(), 1e-10) << m.name;
  }
}

}  // namespace
