// The dynamics through the public API: the steady state and its verdict,
// the Hopf points of a steady branch, a cycle branch through its fold, the
// sensitivities of the period against central differences of solves, the
// curve of folds of cycles in two parameters and the entrainment region.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tavix/dynamics.hpp"
#include "tavix/tavix.hpp"

namespace {

namespace fs = std::filesystem;

tavix::Inputs constantLight() {
  tavix::Inputs in =
      tavix::readWorkdir((fs::path(TAVIX_DATA_DIR) / "scenarios" / "ll_free_10d").string(), "clock");
  in.settings.relt = 1e-9;
  in.settings.abst = 1e-11;
  in.settings.max_step = 0.5;
  return in;
}

struct Seed {
  tavix::Inputs inputs = constantLight();
  std::vector<double> time;
  tavix::Grid data;
  Seed() {
    const tavix::RunResult r = tavix::simulate(inputs, 240);
    data.cols = r.data.cols;
    for (std::size_t i = 0; i < r.time.size(); ++i) {
      if (r.time[i] < 240 - 24.5 || (!time.empty() && !(r.time[i] > time.back()))) continue;
      time.push_back(r.time[i]);
      for (std::size_t c = 0; c < r.data.cols; ++c) data.values.push_back(r.data(i, c));
      ++data.rows;
    }
  }
};

const Seed& seed() {
  static const Seed s;  // read-only test data
  return s;
}

TEST(SteadyState, TheRhythmsRestPointIsAnUnstableFocus) {
  const tavix::SteadyState s = tavix::steadyState(seed().inputs);
  ASSERT_TRUE(s.found) << s.message;
  EXPECT_EQ(s.verdict, "unstable focus");
  EXPECT_FALSE(s.stable);
  EXPECT_LT(s.residual, 1e-10);
  for (double v : s.states) EXPECT_GE(v, 0);
  ASSERT_EQ(s.eigenvalues.size(), 17u);
  EXPECT_GT(s.eigenvalues[0].real(), 0);
  EXPECT_NE(s.eigenvalues[0].imag(), 0);

  tavix::SteadyStateOptions bad;
  bad.start = std::vector<double>(17, NAN);
  const tavix::SteadyState refused = tavix::steadyState(seed().inputs, bad);
  EXPECT_FALSE(refused.found);
  EXPECT_NE(refused.message.find("start"), std::string::npos) << refused.message;
}

TEST(Continuation, SteadyBranchOfP2HasTwoHopfPoints) {
  tavix::ContinuationOptions o;
  o.factor = true;
  const tavix::Branch b = tavix::continueSteadyStates(seed().inputs, 2, 0.9, 1.6, o);
  ASSERT_TRUE(b.ok) << b.message;
  ASSERT_EQ(b.special.size(), 2u) << b.stop_reason;
  EXPECT_EQ(b.special[0].kind, "hopf");
  EXPECT_NEAR(b.special[0].value, 1.10483, 1e-5);
  EXPECT_NEAR(b.special[1].value, 1.26327, 1e-5);
  EXPECT_NEAR(b.special[1].period, 31.89, 0.05);
}

TEST(Continuation, CycleBranchOfP19TurnsAtItsFold) {
  tavix::ContinuationOptions o;
  o.factor = true;
  o.step = 0.002;
  o.max_step = 0.01;
  const tavix::Branch b = tavix::continueCycles(seed().inputs, 19, 1.0, 1.2, seed().time, seed().data, o);
  ASSERT_TRUE(b.ok) << b.message;
  int folds = 0;
  for (const tavix::SpecialPoint& p : b.special) {
    if (p.kind != "fold") continue;
    ++folds;
    EXPECT_NEAR(p.value, 1.0940444, 2e-7);
    EXPECT_TRUE(b.points[p.index].stable);
    ASSERT_LT(p.index + 2, b.points.size());
    EXPECT_FALSE(b.points[p.index + 2].stable);
  }
  EXPECT_EQ(folds, 1) << b.stop_reason;
  EXPECT_FALSE(b.last_time.empty());
}

TEST(CycleSensitivities, PeriodMatchesCentralDifferencesOfSolves) {
  tavix::CycleOptions co;
  co.rel_tol = 1e-8;
  const tavix::CycleSensitivities s =
      tavix::cycleSensitivities(seed().inputs, seed().time, seed().data, co);
  ASSERT_EQ(s.status, tavix::CycleStatus::Converged) << s.message;
  ASSERT_EQ(s.period.size(), 70u);
  for (int k : {2, 19}) {
    double T[2];
    for (int side = 0; side < 2; ++side) {
      tavix::Inputs in = seed().inputs;
      in.params[k - 1] *= side ? 1 + 1e-4 : 1 - 1e-4;
      tavix::CycleOptions o = co;
      o.period = s.cycle.period;
      const tavix::FreeRunningCycle c = tavix::freeRunningCycle(in, seed().time, seed().data, o);
      ASSERT_EQ(c.status, tavix::CycleStatus::Converged) << c.message;
      T[side] = c.period;
    }
    const double fd = (std::log(T[1]) - std::log(T[0])) / (std::log1p(1e-4) - std::log1p(-1e-4));
    EXPECT_NEAR(s.period[k - 1], fd, 1e-6 * std::abs(fd)) << "P(" << k << ")";
  }
  // the adjoint's light response along the whole mesh
  EXPECT_EQ(s.light_prc.size(), s.prc_time.size());
  EXPECT_EQ(s.adjoint.rows, s.prc_time.size());
}

}  // namespace

namespace {

TEST(CycleSensitivities, EntrainedCycleUnderLightDark) {
  tavix::Inputs in =
      tavix::readWorkdir((fs::path(TAVIX_DATA_DIR) / "scenarios" / "ld1212_10d").string(), "clock");
  in.outputs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 40, 44, 48, 52};
  in.settings.relt = 1e-9;
  in.settings.abst = 1e-11;
  in.settings.max_step = 0.25;
  const tavix::RunResult r = tavix::simulate(in, 240);
  std::vector<double> t;
  tavix::Grid data;
  data.cols = r.data.cols;
  for (std::size_t i = 0; i < r.time.size(); ++i) {
    if (r.time[i] < 216 - 1e-9 || (!t.empty() && !(r.time[i] > t.back()))) continue;
    t.push_back(r.time[i]);
    for (std::size_t c = 0; c < r.data.cols; ++c) data.values.push_back(r.data(i, c));
    ++data.rows;
  }
  tavix::CycleOptions o;
  o.period = 24.0;
  const tavix::CycleSensitivities s = tavix::cycleSensitivities(in, t, data, o);
  ASSERT_EQ(s.status, tavix::CycleStatus::Converged) << s.message;
  EXPECT_TRUE(s.entrained);
  EXPECT_EQ(s.cycle.period, 24.0);
  for (double v : s.period) EXPECT_EQ(v, 0.0);
  // the peak of state 1 moves earlier as P(19) grows (measured -7.65 h per ln P)
  EXPECT_NEAR(s.phase(18, 0), -7.65, 0.01);
  EXPECT_TRUE(s.light_prc.empty());
}


// The curve of folds of cycles in (P(19), P(2)) from the P(19) fold: its
// points are the folds the one-parameter branch in P(19) finds with P(2)
// held at the point's value.
TEST(TwoParameterContinuation, FoldOfCyclesCurveHoldsTheOneParameterFolds) {
  tavix::ContinuationOptions o;
  o.factor = true;
  o.step = 0.002;
  o.max_step = 0.01;
  o.max_points = 12;
  const tavix::Branch b =
      tavix::continueCycleFoldCurve(seed().inputs, 19, 1.0, 1.2, seed().time, seed().data, 2, 1.0, 1.3, o);
  ASSERT_TRUE(b.ok) << b.message;
  ASSERT_EQ(b.points.size(), 12u) << b.stop_reason;
  EXPECT_EQ(b.kind, "cycle_fold");
  EXPECT_NEAR(b.points.front().value, 1.0940444, 2e-7);
  EXPECT_EQ(b.points.front().value2, 1.0);
  const tavix::BranchPoint& end = b.points.back();
  EXPECT_GT(end.value2, 1.01);  // P(2) up, P(19) down along the curve
  EXPECT_LT(end.value, b.points.front().value - 0.005);
  EXPECT_TRUE(end.stable);      // the fold of the stable cycle and its saddle
  // the one-parameter fold in P(19) with P(2) at the curve's last value
  tavix::Inputs in = seed().inputs;
  in.params[1] *= end.value2;
  tavix::ContinuationOptions one = o;
  one.max_points = 400;
  const tavix::Branch c = tavix::continueCycles(in, 19, 1.0, 1.2, seed().time, seed().data, one);
  ASSERT_TRUE(c.ok) << c.message;
  ASSERT_FALSE(c.special.empty()) << c.stop_reason;
  EXPECT_EQ(c.special.front().kind, "fold");
  EXPECT_NEAR(c.special.front().value, end.value, 1e-6 * end.value);
  EXPECT_NEAR(c.special.front().period, end.period, 1e-6 * end.period);

  // both ways from one search for the fold: the way up is the curve above,
  // point for point; the way down starts at the same fold
  const std::vector<tavix::Branch> both = tavix::continueCycleFoldCurves(
      seed().inputs, 19, 1.0, 1.2, seed().time, seed().data, 2, 1.0, {1.3, 0.9}, o);
  ASSERT_EQ(both.size(), 2u);
  ASSERT_TRUE(both[1].ok) << both[1].message;
  ASSERT_EQ(both[0].points.size(), b.points.size());
  for (std::size_t i = 0; i < b.points.size(); ++i) {
    EXPECT_EQ(both[0].points[i].value, b.points[i].value);
    EXPECT_EQ(both[0].points[i].value2, b.points[i].value2);
  }
  EXPECT_EQ(both[1].points.front().value, b.points.front().value);
  EXPECT_LT(both[1].points.back().value2, 0.99);
}

// The progress hook sees each point as it is found, and a hook that asks to
// stop gets the curve so far: on the branch before its first fold nothing
// of the curve (refused, saying so), on the curve its first points.
TEST(TwoParameterContinuation, ProgressSeesEachPointAndStopsOnRequest) {
  struct Case {
    const char* stage;
    int stop_at;
  };
  const Case cases[] = {{"cycle", 2}, {"cycle_fold", 3}};
  for (const Case& k : cases) {
    std::vector<tavix::ContinuationProgress> seen;
    tavix::ContinuationOptions o;
    o.factor = true;
    o.step = 0.002;
    o.max_step = 0.01;
    o.max_points = 12;
    o.progress = [&](const tavix::ContinuationProgress& p) {
      seen.push_back(p);
      return !(p.stage == k.stage && p.points == k.stop_at);
    };
    const tavix::Branch b =
        tavix::continueCycleFoldCurve(seed().inputs, 19, 1.0, 1.2, seed().time, seed().data, 2, 1.0, 1.3, o);
    EXPECT_TRUE(b.interrupted) << k.stage;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().stage, k.stage);
    EXPECT_EQ(seen.back().points, k.stop_at);
    if (std::string(k.stage) == "cycle") {
      EXPECT_FALSE(b.ok);
      EXPECT_NE(b.message.find("Interrupted on the branch in P(19) before its first fold"), std::string::npos)
          << b.message;
      EXPECT_EQ(seen.size(), 2u);
      continue;
    }
    ASSERT_TRUE(b.ok) << b.message;
    ASSERT_EQ(b.points.size(), 3u);
    EXPECT_EQ(b.stop_reason.rfind("Interrupted after 3 points", 0), 0u) << b.stop_reason;
    // the hook's last three calls are the curve's points, in order
    for (std::size_t i = 0; i < 3; ++i) {
      const tavix::ContinuationProgress& p = seen[seen.size() - 3 + i];
      EXPECT_EQ(p.points, static_cast<int>(i + 1));
      EXPECT_EQ(p.value, b.points[i].value);
      EXPECT_EQ(p.value2, b.points[i].value2);
    }
    EXPECT_NEAR(b.points.front().value, 1.0940444, 2e-7);
  }
}

TEST(TwoParameterContinuation, RefusalsNameTheFault) {
  struct Case {
    int param, param2;
    double from, to;
    const char* says;
  };
  const Case cases[] = {
      {19, 19, 1.0, 1.2, "param2 = param"},
      {19, 71, 1.0, 1.2, "param2: param = 71"},
      {19, 2, 1.0, 1.0, "from = to"},
      {19, 2, 1.0, 1.05, "No fold of cycles in P(19)"},
  };
  tavix::ContinuationOptions o;
  o.factor = true;
  for (const Case& k : cases) {
    const tavix::Branch b = tavix::continueCycleFoldCurve(seed().inputs, k.param, k.from, k.to, seed().time,
                                                          seed().data, k.param2, 1.0, 1.2, o);
    EXPECT_FALSE(b.ok) << k.says;
    EXPECT_NE(b.message.find(k.says), std::string::npos) << b.message;
  }
}

}  // namespace

namespace {

// The range of entrainment to 12:12 dimming by 0.1 around constant light:
// folds of the entrained cycle at both ends of the range of T, and the
// curves of folds from them start there and keep to the ranges.
TEST(EntrainmentRegion, FoldsAtBothEndsOfTheRangeStartTheEdges) {
  tavix::ContinuationOptions o;
  o.step = 0.1;
  o.max_step = 0.1;
  o.max_points = 4;
  tavix::EntrainmentOptions eo;
  eo.period = 24.5;
  eo.amount = 0.1;
  eo.period_min = 20;
  eo.period_max = 30;
  const tavix::EntrainmentRegion r = tavix::entrainmentRegion(seed().inputs, eo, o);
  ASSERT_TRUE(r.ok) << r.message;
  const tavix::Branch& b = r.periods;
  ASSERT_EQ(b.special.size(), 2u) << b.stop_reason;
  // long runs are entrained 0.05 h inside these, and drift 0.05 h outside
  EXPECT_EQ(b.special[0].kind, "fold");
  EXPECT_NEAR(b.special[0].value, 23.9366144, 1e-6);
  EXPECT_EQ(b.special[1].kind, "fold");
  EXPECT_NEAR(b.special[1].value, 24.8307523, 1e-6);
  // between the folds: stable, in order of T
  for (std::size_t i = b.special[0].index + 1; i <= b.special[1].index; ++i) {
    EXPECT_TRUE(b.points[i].stable) << b.points[i].value;
    if (i > b.special[0].index + 1) {
      EXPECT_GT(b.points[i].value, b.points[i - 1].value);
    }
  }
  for (const tavix::BranchPoint& p : b.points) EXPECT_EQ(p.value2, 0.1);
  ASSERT_EQ(r.edges.size(), 4u);
  for (std::size_t e = 0; e < 4; ++e) {
    const tavix::Branch& c = r.edges[e];
    ASSERT_TRUE(c.ok) << c.message;
    EXPECT_NEAR(c.points.front().value, b.special[e / 2].value, 1e-6);
    EXPECT_EQ(c.points.front().value2, 0.1);
    // amount down, then up
    EXPECT_EQ(c.points.back().value2 < 0.1, e % 2 == 0) << c.stop_reason;
  }
  // the left edge leans to longer T as the amount falls (towards the rhythm's 24.5 h)
  EXPECT_GT(r.edges[0].points.back().value, r.edges[0].points.front().value);

  // stopped on the second point of the first edge: the range in T whole,
  // that edge's two points, no further edges
  tavix::ContinuationOptions stop = o;
  stop.progress = [](const tavix::ContinuationProgress& p) {
    return !(p.stage == "entrainment_edge" && p.points == 2);
  };
  const tavix::EntrainmentRegion part = tavix::entrainmentRegion(seed().inputs, eo, stop);
  ASSERT_TRUE(part.ok) << part.message;
  EXPECT_TRUE(part.interrupted);
  EXPECT_FALSE(part.periods.interrupted);
  EXPECT_EQ(part.periods.special.size(), 2u);
  ASSERT_EQ(part.edges.size(), 1u);
  EXPECT_TRUE(part.edges[0].interrupted);
  ASSERT_EQ(part.edges[0].points.size(), 2u);
  EXPECT_EQ(part.edges[0].points[1].value, r.edges[0].points[1].value);

  tavix::EntrainmentOptions bad = eo;
  bad.light_fraction = 1.5;
  const tavix::EntrainmentRegion refused = tavix::entrainmentRegion(seed().inputs, bad, o);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.message.find("light_fraction"), std::string::npos) << refused.message;
}

}  // namespace
