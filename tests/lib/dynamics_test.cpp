// The dynamics through the public API: the steady state and its verdict,
// the Hopf points of a steady branch, a cycle branch through its fold, and
// the sensitivities of the period against central differences of solves.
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

}  // namespace
