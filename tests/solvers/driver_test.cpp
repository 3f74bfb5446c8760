// The driver loop: output protocol, clipping to t1 and MaxStep, step control,
// option validation and early ends. Run through both explicit pairs, and
// through a scripted stepper where the step sequence itself is the property.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.hpp"
#include "core/step_controller.hpp"
#include "core/stepper.hpp"
#include "solvers/classic_problems.hpp"
#include "solvers/ivp.hpp"

namespace {

using solvers::IvpOptions;
using solvers::IvpResult;
using solvers::IvpStatus;
using solvers::OutputEvent;
using solvers::Vec;

using classic::Method;
const Method kMethods[] = {{"dormandPrince45", &solvers::dormandPrince45},
                           {"bogackiShampine23", &solvers::bogackiShampine23}};

Vec vec1(double v) { return Vec::Constant(1, v); }

// Records every output call and the number of rhs calls made before it.
struct Recorder {
  struct Call {
    OutputEvent e;
    double t;
    long rhs_before;
  };
  std::vector<Call> calls;
  long rhs = 0;
  int stop_at_call = -1;  // return 1 at this call (0-based)

  solvers::Rhs wrap(solvers::Rhs f) {
    return [this, f](double t, const Vec& y, Vec& d) {
      ++rhs;
      f(t, y, d);
    };
  }
  solvers::OutputFn output() {
    return [this](OutputEvent e, double t, const Vec&) {
      calls.push_back({e, t, rhs});
      return static_cast<int>(calls.size()) - 1 == stop_at_call ? 1 : 0;
    };
  }
  long count(OutputEvent e) const {
    long k = 0;
    for (const auto& c : calls) k += c.e == e;
    return k;
  }
};

struct SpanCase {
  const char* name;
  double t0, t1, max_step;
  int refine;
};

// the solution y = cos(t) + t, a smooth non-trivial problem
void smooth(double t, const Vec&, Vec& d) { d[0] = 1.0 - std::sin(t); }

TEST(Driver, OutputProtocolHoldsOnEverySpan) {
  const SpanCase cases[] = {
      {"forward", 0.0, 10.0, 0.0, 1},
      {"backward", 10.0, -2.0, 0.0, 1},
      {"refine 4", 0.0, 10.0, 0.0, 4},
      {"backward refine 3", 5.0, 1.0, 0.0, 3},
      {"MaxStep 0.33", 0.0, 1.0, 0.33, 1},
      {"MaxStep above the span", 0.0, 1.0, 50.0, 2},
      {"span 1e-12", 0.0, 1e-12, 0.0, 1},
      {"span 1e-12 at t = 1000", 1000.0, 1000.0 + 1e-12, 0.0, 1},
      {"span 1e-12 backward at t = 24", 24.0, 24.0 - 1e-12, 0.0, 2},
      // MaxStep below the spacing of the doubles near t: steps of the
      // smallest size that moves t instead of steps that do not move it
      {"MaxStep 1e-14 at t = 1000", 1000.0, 1000.0 + 1e-11, 1e-14, 1},
      {"long span", 0.0, 1e4, 0.0, 1},
  };
  for (const auto& m : kMethods) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(m.name) + ": " + c.name);
      Recorder rec;
      IvpOptions opt;
      opt.rel_tol = 1e-6;
      opt.max_step = c.max_step;
      opt.refine = c.refine;
      opt.output = rec.output();
      const auto r = m.entry(rec.wrap(smooth), c.t0, c.t1, vec1(1.0), opt);
      ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
      const long steps = r.stats.steps;
      ASSERT_GE(steps, 1);
      // Init once, first, after exactly one evaluation; then Step calls; Done last
      ASSERT_GE(rec.calls.size(), 3u);
      EXPECT_EQ(rec.calls.front().e, OutputEvent::Init);
      EXPECT_EQ(rec.calls.front().rhs_before, 1);
      EXPECT_EQ(rec.calls.front().t, c.t0);
      EXPECT_EQ(rec.count(OutputEvent::Init), 1);
      EXPECT_EQ(rec.calls.back().e, OutputEvent::Done);
      EXPECT_EQ(rec.count(OutputEvent::Done), 1);
      EXPECT_EQ(rec.count(OutputEvent::Step), steps * c.refine);
      // returned times: t0, then one per Step call, in the same order
      ASSERT_EQ(r.t.size(), static_cast<std::size_t>(1 + steps * c.refine));
      EXPECT_EQ(r.y.size(), r.t.size());
      for (std::size_t i = 1; i < r.t.size(); ++i) EXPECT_EQ(r.t[i], rec.calls[i].t);
      EXPECT_EQ(r.t.front(), c.t0);
      EXPECT_EQ(r.t.back(), c.t1);  // exactly
      // strictly monotone in the direction of the span; no step over MaxStep
      const double dir = c.t1 > c.t0 ? 1.0 : -1.0;
      const double span = std::abs(c.t1 - c.t0);
      const double hmax = c.max_step > 0 ? std::min(c.max_step, span) : 0.1 * span;
      for (std::size_t i = c.refine; i < r.t.size(); i += c.refine) {
        const double step = dir * (r.t[i] - r.t[i - c.refine]);
        EXPECT_GT(step, 0.0) << "step " << i;
        // up to the smallest step at t (16 ulp): the rounding of t + h
        const double a = std::abs(r.t[i]);
        const double hmin = 16 * (std::nextafter(a, INFINITY) - a);
        EXPECT_LE(step, std::max(hmax, hmin) + hmin) << "step " << i;
        // interior points evenly spaced inside the step
        for (int j = 1; j < c.refine; ++j) {
          const double want = r.t[i - c.refine] + (r.t[i] - r.t[i - c.refine]) * j / c.refine;
          EXPECT_NEAR(r.t[i - c.refine + j], want, 1e-13 * (1 + std::abs(want)));
        }
      }
      // and the answer is right, at the interpolated points too
      for (std::size_t i = 0; i < r.t.size(); ++i) {
        const double ti = r.t[i];
        EXPECT_NEAR(r.state(i)[0], std::cos(ti) + ti - std::cos(c.t0) - c.t0 + 1.0,
                    1e-5 * (1 + std::abs(ti))) << "point " << i;
      }
    }
  }
}

TEST(Driver, StepsNearT1StayWithinMaxStep) {
  // y' = 1 is solved exactly, so every step wants to be MaxStep. At t = 0.66
  // 0.34 is left: stretching to it would exceed MaxStep, so it is halved.
  auto f = [](double, const Vec&, Vec& d) { d[0] = 1.0; };
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.name);
    IvpOptions opt;
    opt.max_step = 0.33;
    opt.initial_step = 0.33;
    const auto r = m.entry(f, 0.0, 1.0, vec1(0.0), opt);
    ASSERT_EQ(r.t.size(), 5u);
    EXPECT_DOUBLE_EQ(r.t[1], 0.33);
    EXPECT_DOUBLE_EQ(r.t[2], 0.66);
    EXPECT_DOUBLE_EQ(r.t[3], 0.83);
    EXPECT_EQ(r.t[4], 1.0);
    // a remainder within MaxStep is one last step
    const auto r2 = m.entry(f, 0.0, 0.65, vec1(0.0), opt);
    ASSERT_EQ(r2.t.size(), 3u);
    EXPECT_EQ(r2.t[2], 0.65);
  }
}

TEST(Driver, EqualEndsReturnTheStartAlone) {
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.name);
    Recorder rec;
    IvpOptions opt;
    opt.output = rec.output();
    const auto r = m.entry(rec.wrap(smooth), 3.0, 3.0, vec1(2.0), opt);
    EXPECT_EQ(r.status, IvpStatus::Success);
    ASSERT_EQ(r.t.size(), 1u);
    EXPECT_EQ(r.t[0], 3.0);
    EXPECT_EQ(r.y[0], 2.0);
    EXPECT_EQ(r.stats.steps, 0);
    EXPECT_EQ(r.stats.rhs_evals, 1);
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[0].e, OutputEvent::Init);
    EXPECT_EQ(rec.calls[1].e, OutputEvent::Done);
  }
}

TEST(Driver, WithoutTrajectoryOnlyTheCountAndTheLastPointRemain) {
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.name);
    IvpOptions full;
    full.refine = 3;
    IvpOptions lean = full;
    lean.keep_trajectory = false;
    const auto a = m.entry(smooth, 0.0, 5.0, vec1(1.0), full);
    const auto b = m.entry(smooth, 0.0, 5.0, vec1(1.0), lean);
    EXPECT_EQ(b.size(), a.size());
    EXPECT_EQ(b.size(), 1 + 3 * static_cast<std::size_t>(b.stats.steps));
    ASSERT_EQ(b.t.size(), 1u);
    EXPECT_EQ(b.lastTime(), 5.0);
    EXPECT_EQ(b.lastState()[0], a.lastState()[0]);
  }
}

TEST(Driver, StepChangeInTheForcingIsResolved) {
  // y' = 1 before t = 1.2345 and -2 after: the steps shrink around the jump
  // and the result keeps the tolerance
  const double tj = 1.2345;
  auto f = [tj](double t, const Vec&, Vec& d) { d[0] = t < tj ? 1.0 : -2.0; };
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.name);
    IvpOptions opt;
    opt.rel_tol = 1e-6;
    opt.abs_tol = {1e-8};
    const auto r = m.entry(f, 0.0, 5.0, vec1(0.0), opt);
    ASSERT_EQ(r.status, IvpStatus::Success) << r.message;
    // a step straddling the jump is estimated from the stages on either
    // side only; the published pairs then underestimate its error up to ten
    // times, so the bound is looser than the tolerance
    const double exact = tj - 2.0 * (5.0 - tj);
    EXPECT_NEAR(r.lastState()[0], exact, 1e-4);
    EXPECT_GT(r.stats.failed_steps, 0);
    EXPECT_EQ(r.t.back(), 5.0);
  }
}

TEST(Driver, NonzeroOutputReturnStops) {
  for (const auto& m : kMethods) {
    for (int stop_at : {0, 1, 3}) {
      SCOPED_TRACE(std::string(m.name) + " stop at call " + std::to_string(stop_at));
      Recorder rec;
      rec.stop_at_call = stop_at;
      IvpOptions opt;
      opt.refine = 2;
      opt.output = rec.output();
      const auto r = m.entry(rec.wrap(smooth), 0.0, 10.0, vec1(1.0), opt);
      EXPECT_EQ(r.status, IvpStatus::Stopped);
      // nothing after the stop but Done, and no evaluation after it
      ASSERT_EQ(rec.calls.size(), static_cast<std::size_t>(stop_at + 2));
      EXPECT_EQ(rec.calls.back().e, OutputEvent::Done);
      EXPECT_EQ(rec.calls.back().rhs_before, rec.calls[stop_at].rhs_before);
      EXPECT_EQ(rec.calls.back().t, rec.calls[stop_at].t);
      EXPECT_EQ(r.t.size(), static_cast<std::size_t>(stop_at + 1));
      EXPECT_EQ(r.t.back(), rec.calls[stop_at].t);
      EXPECT_EQ(r.stats.rhs_evals, rec.rhs);
    }
  }
}

TEST(Driver, InvalidOptionsAreRejectedNamingTheOption) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* want;  // the message starts with this
    void (*set)(IvpOptions&, double);
    double value;
  };
  const Case cases[] = {
      {"RelTol = nan", [](IvpOptions& o, double v) { o.rel_tol = v; }, nan},
      {"RelTol = -1", [](IvpOptions& o, double v) { o.rel_tol = v; }, -1.0},
      {"RelTol = 0", [](IvpOptions& o, double v) { o.rel_tol = v; }, 0.0},
      {"RelTol = inf", [](IvpOptions& o, double v) { o.rel_tol = v; }, inf},
      {"AbsTol = nan", [](IvpOptions& o, double v) { o.abs_tol = {v}; }, nan},
      {"AbsTol = -1e-06", [](IvpOptions& o, double v) { o.abs_tol = {v}; }, -1e-6},
      {"AbsTol = 0", [](IvpOptions& o, double v) { o.abs_tol = {1e-6, v}; }, 0.0},
      {"AbsTol has 3 values", [](IvpOptions& o, double v) { o.abs_tol = {v, v, v}; }, 1e-6},
      {"MaxStep = nan", [](IvpOptions& o, double v) { o.max_step = v; }, nan},
      {"MaxStep = -0.5", [](IvpOptions& o, double v) { o.max_step = v; }, -0.5},
      {"Refine = 0", [](IvpOptions& o, double v) { o.refine = static_cast<int>(v); }, 0.0},
      {"Refine = -2", [](IvpOptions& o, double v) { o.refine = static_cast<int>(v); }, -2.0},
      {"InitialStep = nan", [](IvpOptions& o, double v) { o.initial_step = v; }, nan},
  };
  for (const auto& m : kMethods) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(m.name) + ": " + c.want);
      Recorder rec;
      IvpOptions opt;
      opt.output = rec.output();
      c.set(opt, c.value);
      EXPECT_EQ(opt.validate(2).rfind(c.want, 0), 0u) << opt.validate(2);
      const auto r = m.entry(rec.wrap(smooth), 0.0, 1.0, Vec::Ones(2), opt);
      EXPECT_EQ(r.status, IvpStatus::Failed);
      EXPECT_EQ(r.message.rfind(c.want, 0), 0u) << r.message;
      EXPECT_EQ(rec.rhs, 0);
      EXPECT_TRUE(rec.calls.empty());
    }
  }
  IvpOptions ok;
  ok.abs_tol = {1e-6, 1e-7};
  EXPECT_EQ(ok.validate(2), "");
}

TEST(Driver, NonFiniteEndsOfTheSpanAreRejected) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& m : kMethods) {
    const auto r = m.entry(smooth, 0.0, nan, vec1(1.0), IvpOptions{});
    EXPECT_EQ(r.status, IvpStatus::Failed);
    EXPECT_EQ(r.stats.rhs_evals, 0);
    EXPECT_NE(r.message.find("finite"), std::string::npos) << r.message;
  }
}

// "At t = <number> ..." -> number
double messageTime(const std::string& msg) {
  const std::string head = "At t = ";
  EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;
  return std::stod(msg.substr(head.size()));
}

TEST(Driver, NonFiniteRatesEndTheSpanStatingT) {
  // f is NaN from t = 0.5 on: the integration creeps up to 0.5 and stops there
  auto f = [](double t, const Vec& y, Vec& d) {
    d[0] = t >= 0.5 ? std::numeric_limits<double>::quiet_NaN() : -y[0];
  };
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.name);
    int done = 0;
    IvpOptions opt;
    opt.output = [&](OutputEvent e, double, const Vec&) { return done += e == OutputEvent::Done, 0; };
    const auto r = m.entry(f, 0.0, 2.0, vec1(1.0), opt);
    EXPECT_EQ(r.status, IvpStatus::Failed);
    EXPECT_NE(r.message.find("not finite"), std::string::npos) << r.message;
    EXPECT_NEAR(messageTime(r.message), 0.5, 1e-5);
    EXPECT_LT(r.t.back(), 0.5);
    EXPECT_NEAR(r.t.back(), 0.5, 1e-5);
    EXPECT_TRUE(r.lastState().allFinite());
    EXPECT_EQ(done, 1);
    EXPECT_GT(r.stats.steps, 0);  // statistics filled on the failure path
  }
  // rates or state not finite at the start: ends at once
  auto g = [](double, const Vec&, Vec& d) { d[0] = std::numeric_limits<double>::infinity(); };
  for (const auto& m : kMethods) {
    for (const auto& [rhs, y0] : {std::pair<solvers::Rhs, double>{g, 1.0},
                                  std::pair<solvers::Rhs, double>{smooth, NAN}}) {
      const auto r = m.entry(rhs, 1.0, 2.0, vec1(y0), IvpOptions{});
      EXPECT_EQ(r.status, IvpStatus::Failed);
      EXPECT_EQ(r.message, solvers::msg::nonFiniteStart(1.0));
      EXPECT_EQ(r.t.size(), 1u);
      EXPECT_EQ(r.stats.rhs_evals, 1);
    }
  }
}

TEST(Driver, BlowUpEndsWithTheStepTooSmallMessage) {
  // y' = y^2, y(0) = 1: y = 1 / (1 - t) blows up at t = 1
  auto f = [](double, const Vec& y, Vec& d) { d[0] = y[0] * y[0]; };
  for (const auto& m : kMethods) {
    SCOPED_TRACE(m.name);
    IvpOptions opt;
    opt.rel_tol = 1e-6;
    const auto r = m.entry(f, 0.0, 2.0, vec1(1.0), opt);
    EXPECT_EQ(r.status, IvpStatus::Failed);
    const double t_end = r.t.back();
    EXPECT_EQ(r.message.rfind(solvers::msg::stepTooSmall(t_end, 0.0).substr(0, 20), 0), 0u)
        << r.message;
    EXPECT_NE(r.message.find("fell below the smallest step"), std::string::npos) << r.message;
    // the numerical solution blows up close to, not exactly at, t = 1
    EXPECT_NEAR(messageTime(r.message), 1.0, 1e-5);
    EXPECT_NEAR(t_end, 1.0, 1e-5);
  }
}

TEST(Driver, InitialStepOptionIsTheFirstStep) {
  for (const auto& m : kMethods) {
    IvpOptions opt;
    opt.initial_step = 1e-3;
    const auto r = m.entry(smooth, 0.0, 1.0, vec1(1.0), opt);
    ASSERT_GE(r.t.size(), 2u);
    EXPECT_EQ(r.t[1], 1e-3) << m.name;
  }
}

TEST(Driver, AutomaticFirstStepFollowsTheScaledDerivative) {
  // y' = -1e4 y: the first step is about 0.8 rtol^(1/(p+1)) / 1e4, far below
  // the default MaxStep of 0.1, and it is accepted at once or nearly so
  auto f = [](double, const Vec& y, Vec& d) { d[0] = -1e4 * y[0]; };
  IvpOptions opt;
  opt.rel_tol = 1e-4;
  const auto r = solvers::dormandPrince45(f, 0.0, 1.0, vec1(1.0), opt);
  ASSERT_GE(r.t.size(), 2u);
  EXPECT_NEAR(r.t[1], 0.8 * std::pow(1e-4, 0.2) / 1e4, 1e-12);
}

// ---------------------------------------------------------------------------
// The step-size rule, on the controller functions and through a stepper with
// a scripted error estimate (the driver's step sequence is then exact).

TEST(StepController, GrowthAndShrinkFollowThePublishedRule) {
  using namespace solvers::core;
  const int p = 4;
  EXPECT_DOUBLE_EQ(growAfterAccept(1.0, 0.0, p, false), 5.0);    // zero estimate: capped growth
  EXPECT_DOUBLE_EQ(growAfterAccept(1.0, 1e-9, p, false), 5.0);   // capped
  EXPECT_DOUBLE_EQ(growAfterAccept(1.0, 1.0, p, false), 0.8);
  EXPECT_DOUBLE_EQ(growAfterAccept(1.0, std::pow(0.5, 5), p, false), 1.6);
  EXPECT_DOUBLE_EQ(growAfterAccept(1.0, 1e-9, p, true), 1.0);    // no growth after a rejection
  EXPECT_DOUBLE_EQ(shrinkAfterReject(1.0, 32.0, p, 1), 0.4);
  EXPECT_DOUBLE_EQ(shrinkAfterReject(1.0, 1e12, p, 1), 0.1);     // shrink bounded
  EXPECT_DOUBLE_EQ(shrinkAfterReject(1.0, 32.0, p, 2), 0.5);     // repeated: halve
  EXPECT_DOUBLE_EQ(shrinkAfterReject(1.0, NAN, p, 1), 0.5);
}

// y stays 0; attempt() returns the next scripted estimate (1e-6 when the
// script is empty) and records the step it was asked for.
class ScriptedStepper : public solvers::core::Stepper {
 public:
  std::deque<double> errs;
  std::vector<double> tried;  // signed steps of all attempts

  int errorOrder() const override { return 4; }
  void start(solvers::core::StepContext&, double t0, const Vec& y0, const Vec&) override {
    t_ = t0;
    y_ = y0;
  }
  solvers::core::Attempt attempt(double h, double t_new) override {
    tried.push_back(h);
    tnew_ = t_new;
    solvers::core::Attempt a;
    if (!errs.empty()) {
      a.err = errs.front();
      errs.pop_front();
    } else {
      a.err = 1e-6;
    }
    a.finite = std::isfinite(a.err);
    return a;
  }
  void accept() override { t_ = tnew_; }
  void interpolate(double, Vec& out) const override { out = y_; }
  double t() const override { return t_; }
  const Vec& y() const override { return y_; }

 private:
  double t_ = 0, tnew_ = 0;
  Vec y_;
};

TEST(Driver, ScriptedStepSequenceFollowsTheRule) {
  const solvers::Rhs f = [](double, const Vec&, Vec& d) { d.setZero(); };
  ScriptedStepper s;
  // accept (err 2^-5: grow 1.6x), reject twice (err 32: 0.4x, then halve),
  // accept (no growth after the rejections), accept (capped growth 5x)
  s.errs = {std::pow(0.5, 5), 32.0, 32.0, 1e-3, 1e-12, 1e-12};
  IvpOptions opt;
  opt.initial_step = 0.01;
  opt.max_step = 1.0;
  const auto r = solvers::core::integrate(s, f, 0.0, 100.0, Vec::Zero(1), opt);
  ASSERT_EQ(r.status, IvpStatus::Success);
  ASSERT_GE(s.tried.size(), 6u);
  EXPECT_DOUBLE_EQ(s.tried[0], 0.01);
  EXPECT_DOUBLE_EQ(s.tried[1], 0.016);
  EXPECT_DOUBLE_EQ(s.tried[2], 0.0064);
  EXPECT_DOUBLE_EQ(s.tried[3], 0.0032);
  EXPECT_DOUBLE_EQ(s.tried[4], 0.0032);  // accepted after failures: no growth
  EXPECT_DOUBLE_EQ(s.tried[5], 0.016);   // then 5x
  EXPECT_EQ(r.stats.failed_steps, 2);
  // growth never beyond MaxStep, last step on t1
  for (double h : s.tried) EXPECT_LE(h, 1.0);
  EXPECT_EQ(r.t.back(), 100.0);
}

TEST(Driver, ScriptedBackwardStepsAreNegative) {
  const solvers::Rhs f = [](double, const Vec&, Vec& d) { d.setZero(); };
  ScriptedStepper s;
  IvpOptions opt;
  opt.initial_step = 0.5;
  const auto r = solvers::core::integrate(s, f, 2.0, -3.0, Vec::Zero(1), opt);
  ASSERT_EQ(r.status, IvpStatus::Success);
  for (double h : s.tried) {
    EXPECT_LT(h, 0.0);
    EXPECT_LE(-h, 0.5 * (1 + 1e-15));  // the default MaxStep: a tenth of the span
  }
  EXPECT_EQ(r.t.back(), -3.0);
}

TEST(Driver, ScriptedRejectionsDownToTheSmallestStepFail) {
  const solvers::Rhs f = [](double, const Vec&, Vec& d) { d.setZero(); };
  ScriptedStepper s;
  s.errs.assign(2000, 1e3);  // never passes
  IvpOptions opt;
  const auto r = solvers::core::integrate(s, f, 1.0, 2.0, Vec::Zero(1), opt);
  EXPECT_EQ(r.status, IvpStatus::Failed);
  EXPECT_NE(r.message.find("fell below the smallest step"), std::string::npos) << r.message;
  EXPECT_EQ(messageTime(r.message), 1.0);
  EXPECT_EQ(r.stats.steps, 0);
  EXPECT_EQ(r.stats.failed_steps, static_cast<long>(s.tried.size()));
  // the last attempt was at the smallest step at t = 1: 16 ulp
  EXPECT_DOUBLE_EQ(s.tried.back(), 16 * std::numeric_limits<double>::epsilon());
}

}  // namespace

// Components left out of the error test are carried along by the steps of
// the others: y1' = -y1 with a fast, rough y2' = -50 (y2 - cos(20 t)) beside
// it. A method without a corrector iteration takes exactly the steps y1 takes
// alone, y1 the same to the bit; the implicit ones keep every component in
// their corrector's convergence test, so y2 may still cut a step there, but
// they take fewer steps than with y2 under the error test, y1 as accurate.
TEST(ErrorComponents, CarriedComponentsTakeTheStepsOfTheTestedOnes) {
  using Fn = IvpResult (*)(const solvers::Rhs&, double, double, const Vec&, const IvpOptions&);
  struct M {
    const char* name;
    Fn method;
    bool same_steps;
  };
  const M methods[] = {{"dormandPrince45", &solvers::dormandPrince45, true},
                       {"bogackiShampine23", &solvers::bogackiShampine23, true},
                       {"adamsBashforthMoulton", &solvers::adamsBashforthMoulton, true},
                       {"rosenbrock23", &solvers::rosenbrock23, true},
                       {"trapezoidal", &solvers::trapezoidal, false},
                       {"trBdf2", &solvers::trBdf2, false},
                       {"ndf", &solvers::ndf, false}};
  const solvers::Rhs alone = [](double, const Vec& y, Vec& d) { d[0] = -y[0]; };
  const solvers::Rhs both = [](double t, const Vec& y, Vec& d) {
    d[0] = -y[0];
    d[1] = -50.0 * (y[1] - std::cos(20.0 * t));
  };
  for (const M& m : methods) {
    IvpOptions opt;
    opt.rel_tol = 1e-6;
    opt.abs_tol = {1e-9};
    const IvpResult a = m.method(alone, 0.0, 5.0, vec1(1.0), opt);
    Vec y0(2);
    y0 << 1.0, 0.0;
    opt.error_components = 1;
    const IvpResult b = m.method(both, 0.0, 5.0, y0, opt);
    opt.error_components = 0;
    const IvpResult c = m.method(both, 0.0, 5.0, y0, opt);
    ASSERT_EQ(a.status, IvpStatus::Success) << m.name;
    ASSERT_EQ(b.status, IvpStatus::Success) << m.name;
    if (m.same_steps) {
      EXPECT_EQ(b.t, a.t) << m.name;
      EXPECT_EQ(b.lastState()[0], a.lastState()[0]) << m.name;
    } else {
      // as accurate as y1 alone (a low order's global error, not the carried y2's)
      const double exact = std::exp(-5.0);
      EXPECT_LE(std::abs(b.lastState()[0] - exact), 2.0 * std::abs(a.lastState()[0] - exact) + 1e-12)
          << m.name;
    }
    EXPECT_GT(c.stats.steps, b.stats.steps) << m.name;
  }
  IvpOptions bad;
  bad.error_components = 3;
  EXPECT_NE(bad.validate(2).find("ErrorComponents = 3"), std::string::npos);
}
