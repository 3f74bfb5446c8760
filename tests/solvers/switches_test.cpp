// Every integrator on rates that jump at known times (classic::SwitchedRate:
// y1' = -rate (y1 - 10 u(t)) with u switching between 1 and 0, beside a
// smooth oscillator). A step that ends on such a time belongs to the regime
// before it: the rates there are taken from the left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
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

// What one run saw: each evaluation's time and state, each output's.
struct Trace {
  struct Event {
    bool output;
    double t;
    Vec y;
  };
  std::vector<Event> events;
  solvers::Rhs wrap(solvers::Rhs f) {
    return [this, f](double t, const Vec& y, Vec& d) {
      events.push_back({false, t, y});
      f(t, y, d);
    };
  }
  solvers::OutputFn output() {
    return [this](solvers::OutputEvent e, double t, const Vec& y) {
      if (e == solvers::OutputEvent::Step) events.push_back({true, t, y});
      return 0;
    };
  }
};

// With the switch times given as stop times, every step that would cross one
// ends on it, its evaluations all lie before the switch (the one at the end
// from the left), and the next step starts from f at the switch itself,
// evaluated before the output there. Stop times in any order, repeated,
// outside the span or on its start are taken for what they are.
TEST(Switches, StopTimesEndStepsWithTheRatesFromTheLeft) {
  SwitchedRate p;
  p.rate = 5.0;
  std::vector<double> stops = {p.switches[3], -1.0, p.switches[0], 0.0, p.switches[4],
                               p.switches[1], p.switches[3], p.switches[2], p.t1, 20.0,
                               std::nextafter(p.t1, 0.0), 1e-300};
  for (const Method& m : kAll) {
    for (int refine : {1, 3}) {
      for (double tol : {1e-4, 1e-7}) {
        SCOPED_TRACE(std::string(m.name) + " refine " + std::to_string(refine) + " tol " +
                     std::to_string(tol));
        IvpOptions opt = tolerance(tol);
        opt.refine = refine;
        opt.stop_times = stops;
        Trace trace;
        opt.output = trace.output();
        const auto r = m.entry(trace.wrap(p.rhs()), 0.0, p.t1, p.y0(), opt);
        ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
        EXPECT_EQ(r.t.back(), p.t1);
        for (double sw : p.switches) {
          EXPECT_EQ(std::count(r.t.begin(), r.t.end(), sw), 1) << "switch " << sw;
        }
        // the evaluations of the steps (and output points) that end on a
        // switch, since the output before: all before it, but the last, at
        // the switch and the recorded state
        double from = 0.0;
        std::size_t first = 0;
        for (std::size_t i = 0; i < trace.events.size(); ++i) {
          const auto& ev = trace.events[i];
          if (!ev.output) continue;
          if (std::count(p.switches.begin(), p.switches.end(), ev.t) == 1) {
            ASSERT_GT(i, first);
            const auto& before = trace.events[i - 1];
            EXPECT_FALSE(before.output);
            EXPECT_EQ(before.t, ev.t);
            EXPECT_TRUE(before.y == ev.y);
            for (std::size_t j = first; j + 1 < i; ++j) {
              EXPECT_TRUE(trace.events[j].t >= from && trace.events[j].t < ev.t)
                  << "evaluation at " << trace.events[j].t << " in the step to " << ev.t;
            }
          }
          from = ev.t;
          first = i + 1;
        }
        // each switch costs at most a few failed attempts, and the result
        // is as accurate as on a smooth problem (y1 about 5; the
        // second-order methods gather up to 2e-5 at 1e-7 there)
        EXPECT_LE(r.stats.failed_steps, 3 + 2 * static_cast<long>(p.switches.size()));
        EXPECT_LT(worstError(p, r), std::max(5e-5, 5 * 10 * tol));
      }
    }
  }
}

// The multistep methods start afresh at each stop time, as at the start of a
// span: the run equals the same method run span by span between the stop
// times, bit for bit, evaluations included.
TEST(Switches, MultistepMethodsRestartAtStopTimesAsAtASpanStart) {
  SwitchedRate p;
  p.rate = 5.0;
  for (const Method& m : {kAll[2], kAll[6]}) {
    IvpOptions opt = tolerance(1e-6);
    opt.max_step = 0.25;
    opt.stop_times = p.switches;
    const auto whole = m.entry(p.rhs(), 0.0, p.t1, p.y0(), opt);
    ASSERT_EQ(whole.status, IvpStatus::Success) << whole.message;
    opt.stop_times.clear();
    std::vector<double> ends = p.switches;
    ends.push_back(p.t1);
    double t = 0.0;
    Vec y = p.y0();
    std::vector<double> times{0.0};
    solvers::IvpStats sum;
    for (double e : ends) {
      const auto part = m.entry(p.rhs(), t, e, y, opt);
      ASSERT_EQ(part.status, IvpStatus::Success) << part.message;
      times.insert(times.end(), part.t.begin() + 1, part.t.end());
      sum += part.stats;
      t = e;
      y = part.lastState();
    }
    EXPECT_EQ(whole.t, times) << m.name;
    EXPECT_TRUE(whole.lastState() == y) << m.name;
    EXPECT_EQ(whole.stats.rhs_evals, sum.rhs_evals) << m.name;
    EXPECT_EQ(whole.stats.rhs_evals_fd, sum.rhs_evals_fd) << m.name;
  }
}

// ode23 takes its first step after a stop time no longer than the first
// step of a span that starts there: the step kept from before the switch can
// be far longer than the new regime allows, and the pair's order-2 estimate
// of that first step does not always see it. Somewhere the kept step is the
// longer one, or the test would show nothing.
TEST(Switches, Ode23StartsAfterAStopTimeNoLongerThanAtASpanStart) {
  SwitchedRate p;
  p.rate = 5.0;
  IvpOptions opt = tolerance(1e-4);
  opt.max_step = 0.5;
  opt.stop_times = p.switches;
  const auto whole = solvers::bogackiShampine23(p.rhs(), 0.0, p.t1, p.y0(), opt);
  ASSERT_EQ(whole.status, IvpStatus::Success) << whole.message;
  opt.stop_times.clear();
  int cut = 0;
  for (std::size_t i = 0; i + 1 < whole.t.size(); ++i) {
    const double s = whole.t[i];
    if (std::find(p.switches.begin(), p.switches.end(), s) == p.switches.end()) continue;
    const Vec ys = Eigen::Map<const Vec>(whole.y.data() + i * whole.n, whole.n);
    const auto fresh = solvers::bogackiShampine23(p.rhs(), s, p.t1, ys, opt);
    ASSERT_GE(fresh.t.size(), 2u);
    const double first = fresh.t[1] - s, after = whole.t[i + 1] - s;
    EXPECT_LE(after, first * (1 + 1e-12)) << "after the switch at " << s;
    // the step the controller proposed before it: the whole step before
    const double before = s - whole.t[i - 1];
    if (first < before) ++cut;
  }
  EXPECT_GT(cut, 0);
}

TEST(Switches, StopTimeThatIsNotFiniteIsRejectedNamingTheOption) {
  SwitchedRate p;
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    IvpOptions opt = tolerance(1e-6);
    opt.stop_times = {1.0, bad};
    const auto r = solvers::dormandPrince45(p.rhs(), 0.0, p.t1, p.y0(), opt);
    EXPECT_EQ(r.status, IvpStatus::Failed);
    EXPECT_EQ(r.message.rfind("StopTimes = ", 0), 0u) << r.message;
    EXPECT_EQ(r.stats.rhs_evals, 0);
  }
}

}  // namespace
