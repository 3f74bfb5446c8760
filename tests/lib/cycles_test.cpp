// The free-running cycle and its continuation through the public API: the
// constant-light period solved as an unknown, refusals of schedules that
// switch and of seeds without the states, and a curve that stops where the
// rhythm ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "tavix/tavix.hpp"

namespace {

namespace fs = std::filesystem;

constexpr double kKnownPeriod = 24.500002;  // h, the constant-light parameter set

fs::path scenario(const std::string& name) { return fs::path(TAVIX_DATA_DIR) / "scenarios" / name; }

tavix::Inputs constantLight() {
  tavix::Inputs in = tavix::readWorkdir(scenario("ll_free_10d").string(), "clock");
  in.settings.relt = 1e-9;
  in.settings.abst = 1e-11;
  in.settings.max_step = 0.5;
  return in;
}

struct SeedRows {
  std::vector<double> time;
  tavix::Grid data;
};

// The rows of the last `span` hours of a run.
SeedRows lastRows(const tavix::RunResult& r, double span) {
  SeedRows s;
  s.data.cols = r.data.cols;
  const double from = r.time.back() - span;
  for (std::size_t i = 0; i < r.time.size(); ++i) {
    if (r.time[i] < from || (!s.time.empty() && !(r.time[i] > s.time.back()))) continue;
    s.time.push_back(r.time[i]);
    for (std::size_t c = 0; c < r.data.cols; ++c) s.data.values.push_back(r.data(i, c));
    ++s.data.rows;
  }
  return s;
}

// A constant-light run settled for 240 h and its last 24.5 h as the seed;
// built once for the suite (the inputs are read-only values).
struct Settled {
  tavix::Inputs inputs = constantLight();
  SeedRows seed;
  Settled() {
    const tavix::RunResult r = tavix::simulate(inputs, 240);
    EXPECT_EQ(r.outcome, tavix::Outcome::Complete) << r.message;
    seed = lastRows(r, 24.5);
  }
};

const Settled& settled() {
  static const Settled s;  // test data only, read-only after construction
  return s;
}

TEST(FreeRunningCycle, SolvesTheConstantLightPeriodWithItsMultipliers) {
  const Settled& s = settled();
  const tavix::FreeRunningCycle c = tavix::freeRunningCycle(s.inputs, s.seed.time, s.seed.data);
  ASSERT_EQ(c.status, tavix::CycleStatus::Converged) << c.message;
  EXPECT_NEAR(c.period, kKnownPeriod, 2e-6);
  EXPECT_LE(c.residual, 1e-6);
  // the orbit closes and starts at the seed's first time
  ASSERT_EQ(c.states.rows, c.time.size());
  ASSERT_EQ(c.states.cols, 17u);
  EXPECT_EQ(c.time.front(), s.seed.time.front());
  EXPECT_NEAR(c.time.back() - c.time.front(), c.period, 1e-9);
  for (std::size_t j = 0; j < 17; ++j) {
    const double first = c.states(0, j), last = c.states(c.states.rows - 1, j);
    EXPECT_NEAR(first, last, 1e-6 * std::max(1.0, std::abs(first))) << "state " << j + 1;
  }
  // the seed's first state lies on the orbit's section: state 1 near its seed value
  EXPECT_NEAR(c.states(0, 0), s.seed.data(0, 0), 1e-3 * std::abs(s.seed.data(0, 0)) + 1e-6);
  ASSERT_EQ(c.floquet.size(), 17u);
  ASSERT_GE(c.floquet_trivial, 0);
  EXPECT_NEAR(std::abs(c.floquet[static_cast<std::size_t>(c.floquet_trivial)] - 1.0), 0.0, 1e-4);
  EXPECT_NEAR(c.floquet_max_nontrivial, 0.5147, 2e-3);
  for (std::size_t k = 1; k < c.floquet.size(); ++k) EXPECT_LE(std::abs(c.floquet[k]), std::abs(c.floquet[k - 1]));
  EXPECT_GT(c.stats.rhs_evals + c.stats.rhs_evals_fd, 0);
}

// the Gauss-Legendre collocation finds the cycle the Lobatto solve finds, at
// tight tolerance, with the same multipliers, on far fewer mesh points
TEST(FreeRunningCycle, GaussCollocationAgreesWithTheLobattoSolve) {
  const Settled& s = settled();
  tavix::CycleOptions tight;
  tight.rel_tol = 1e-7;
  tight.abs_tol = 1e-10;
  tight.max_mesh_points = 100000;
  const tavix::FreeRunningCycle ref = tavix::freeRunningCycle(s.inputs, s.seed.time, s.seed.data, tight);
  ASSERT_EQ(ref.status, tavix::CycleStatus::Converged) << ref.message;
  for (const int degree : {3, 4, 5}) {
    tavix::CycleOptions o = tight;
    o.method = tavix::CycleMethod::Gauss;
    o.gauss_degree = degree;
    const tavix::FreeRunningCycle g = tavix::freeRunningCycle(s.inputs, s.seed.time, s.seed.data, o);
    ASSERT_EQ(g.status, tavix::CycleStatus::Converged) << "degree " << degree << ": " << g.message;
    EXPECT_NEAR(g.period, ref.period, 1e-8) << "degree " << degree;
    EXPECT_NEAR(g.floquet_max_nontrivial, ref.floquet_max_nontrivial, 1e-6) << "degree " << degree;
    EXPECT_NEAR(std::abs(g.floquet[static_cast<std::size_t>(g.floquet_trivial)] - 1.0), 0.0, 1e-7);
    EXPECT_LT(g.stats.mesh_points, ref.stats.mesh_points) << "degree " << degree;
    EXPECT_NEAR(g.time.back() - g.time.front(), g.period, 1e-9);
  }
}

TEST(FreeRunningCycle, PicksTheStatesOutOfTheColumnsByTheirCodes) {
  // outputs in another order, with rate codes between: the same cycle
  const Settled& s = settled();
  tavix::Inputs in = s.inputs;
  in.outputs = {52, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 24, 48, 44, 40};
  const tavix::RunResult r = tavix::simulate(in, 240);
  ASSERT_EQ(r.outcome, tavix::Outcome::Complete) << r.message;
  const SeedRows seed = lastRows(r, 24.5);
  const tavix::FreeRunningCycle c = tavix::freeRunningCycle(in, seed.time, seed.data);
  ASSERT_EQ(c.status, tavix::CycleStatus::Converged) << c.message;
  EXPECT_NEAR(c.period, kKnownPeriod, 2e-6);
  // states come back in state order: state 14 is output code 40
  const tavix::FreeRunningCycle ref = tavix::freeRunningCycle(s.inputs, s.seed.time, s.seed.data);
  ASSERT_EQ(ref.status, tavix::CycleStatus::Converged);
  EXPECT_NEAR(c.states(0, 13), ref.states(0, 13), 1e-4 * std::abs(ref.states(0, 13)) + 1e-9);
  EXPECT_NEAR(c.states(0, 0), ref.states(0, 0), 1e-4 * std::abs(ref.states(0, 0)) + 1e-9);
}

TEST(FreeRunningCycle, RefusesWhatIsNoFreeRunningProblem) {
  const Settled& s = settled();
  const double a = s.seed.time.front();
  struct Case {
    const char* name;
    void (*change)(tavix::Inputs&, SeedRows&, double a);
    std::vector<std::string> words;  // the message names these
  };
  const std::vector<Case> cases = {
      {"light switching inside the seed",
       [](tavix::Inputs& in, SeedRows&, double a) {
         in.light = tavix::Grid{2, 2, {0, 1, a + 6, 0}};
       },
       {"light schedule switches", "from t = "}},
      {"a parameter window switching inside the seed",
       [](tavix::Inputs& in, SeedRows&, double a) {
         in.param_changes.push_back({9, a + 3, a + 8, 1.5, 'f'});
       },
       {"parameter 9", "switches"}},
      {"no light schedule", [](tavix::Inputs& in, SeedRows&, double) { in.light.reset(); }, {"light", "one row"}},
      {"a state code missing",
       [](tavix::Inputs& in, SeedRows&, double) { in.outputs[15] = 14; },
       {"output code 48", "state 16"}},
      {"rows unequal to times",
       [](tavix::Inputs&, SeedRows& seed, double) { seed.time.pop_back(); },
       {"rows for", "seed times"}},
      {"times not increasing",
       [](tavix::Inputs&, SeedRows& seed, double) { seed.time[3] = seed.time[2]; },
       {"seed_time[3]", "increase"}},
      {"a NaN in the seed",
       [](tavix::Inputs&, SeedRows& seed, double) { seed.data.values[40] = NAN; },
       {"seed_data", "finite"}},
  };
  for (const Case& c : cases) {
    tavix::Inputs in = s.inputs;
    SeedRows seed = s.seed;
    c.change(in, seed, a);
    const tavix::FreeRunningCycle r = tavix::freeRunningCycle(in, seed.time, seed.data);
    EXPECT_EQ(r.status, tavix::CycleStatus::Failed) << c.name;
    EXPECT_TRUE(std::isnan(r.period)) << c.name;
    for (const std::string& w : c.words) EXPECT_NE(r.message.find(w), std::string::npos) << c.name << ": " << r.message;
  }
  // a light schedule of rows of one value, and a window in force all through, are constant
  tavix::Inputs in = s.inputs;
  in.light = tavix::Grid{3, 2, {0, 1, a + 5, 1, a + 12, 1}};
  in.param_changes.push_back({9, 0, -1, 1.0, 'f'});
  const tavix::FreeRunningCycle r = tavix::freeRunningCycle(in, s.seed.time, s.seed.data);
  ASSERT_EQ(r.status, tavix::CycleStatus::Converged) << r.message;
  EXPECT_NEAR(r.period, kKnownPeriod, 2e-6);
}

tavix::PeriodCurveOptions byFactor() {
  tavix::PeriodCurveOptions o;
  o.factor = true;
  return o;
}

TEST(PeriodCurve, EachPointIsTheCycleADirectSolveFinds) {
  const Settled& s = settled();
  const std::vector<double> factors{1.0, 1.02, 1.04};
  const tavix::PeriodCurve curve =
      tavix::periodCurve(s.inputs, 2, factors, s.seed.time, s.seed.data, byFactor());
  ASSERT_TRUE(curve.complete) << curve.stop_reason;
  ASSERT_EQ(curve.points.size(), factors.size());
  EXPECT_NEAR(curve.points[0].period, kKnownPeriod, 2e-6);
  for (std::size_t i = 0; i < factors.size(); ++i) {
    const tavix::PeriodCurvePoint& p = curve.points[i];
    EXPECT_EQ(p.value, factors[i]);
    EXPECT_EQ(p.param_value, s.inputs.params[1] * factors[i]);
    EXPECT_EQ(p.status, tavix::CurvePointStatus::Converged);
    EXPECT_LT(p.floquet_max_nontrivial, 1);
    EXPECT_GT(p.amplitude, 0.1);
    // the same cycle solved from the settled seed at that value
    tavix::Inputs in = s.inputs;
    in.params[1] *= factors[i];
    tavix::CycleOptions o;
    o.period = p.period;
    const tavix::FreeRunningCycle c = tavix::freeRunningCycle(in, s.seed.time, s.seed.data, o);
    ASSERT_EQ(c.status, tavix::CycleStatus::Converged) << c.message;
    EXPECT_NEAR(c.period, p.period, 1e-6) << "factor " << factors[i];
  }
  // the parameter moves the period
  EXPECT_GT(std::abs(curve.points[2].period - curve.points[0].period), 1e-3);
}

TEST(PeriodCurve, StopsWhereTheOscillationEnds) {
  // raising P(19) drives a real multiplier to 1 at finite amplitude (a fold
  // of the cycle near x1.094): the curve stops there and says so
  const Settled& s = settled();
  const tavix::PeriodCurve curve =
      tavix::periodCurve(s.inputs, 19, {1.0, 1.05, 1.1, 1.2}, s.seed.time, s.seed.data, byFactor());
  EXPECT_FALSE(curve.complete);
  EXPECT_TRUE(curve.ends) << curve.stop_reason;
  EXPECT_NE(curve.stop_reason.find("oscillation ends"), std::string::npos) << curve.stop_reason;
  ASSERT_GE(curve.points.size(), 3u);
  EXPECT_EQ(curve.points[1].status, tavix::CurvePointStatus::Converged);  // 1.05 reached
  const tavix::PeriodCurvePoint& last = curve.points.back();
  EXPECT_EQ(last.status, tavix::CurvePointStatus::Inserted);
  EXPECT_GT(last.value, 1.05);
  EXPECT_LT(last.value, 1.1);
  EXPECT_GE(last.floquet_max_nontrivial, 0.95);
  // the multiplier climbs towards 1 along the way
  for (std::size_t i = 1; i < curve.points.size(); ++i) {
    EXPECT_GT(curve.points[i].floquet_max_nontrivial, curve.points[i - 1].floquet_max_nontrivial);
  }
  EXPECT_EQ(curve.last.status, tavix::CycleStatus::Converged);
  EXPECT_EQ(curve.last.period, last.period);
}

TEST(PeriodCurve, RefusesBadArgumentsWithTheReason) {
  const Settled& s = settled();
  struct Case {
    int param;
    std::vector<double> values;
    const char* words;
  };
  for (const Case& c : std::vector<Case>{{0, {1.0}, "param = 0"}, {71, {1.0}, "param = 71"},
                                         {2, {}, "values: empty"}, {2, {1.0, NAN}, "values[1]"}}) {
    const tavix::PeriodCurve curve = tavix::periodCurve(s.inputs, c.param, c.values, s.seed.time, s.seed.data);
    EXPECT_FALSE(curve.complete);
    EXPECT_TRUE(curve.points.empty());
    EXPECT_NE(curve.stop_reason.find(c.words), std::string::npos) << curve.stop_reason;
  }
}

}  // namespace
