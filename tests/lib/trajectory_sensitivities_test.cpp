// Forward sensitivities of runs against central differences of runs, over
// constant light, a light/dark cycle, parameter windows and state changes of
// each kind, and an implicit integrator; the steps chosen by the states'
// error test (the default) and with the sensitivities under it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tavix/tavix.hpp"
#include "tavix/trajectory_sensitivities.hpp"

namespace {

namespace fs = std::filesystem;

tavix::Inputs scenario(const std::string& name) {
  return tavix::readWorkdir((fs::path(TAVIX_DATA_DIR) / "scenarios" / name).string(), "clock");
}

struct Case {
  const char* name;
  const char* scenario;
  const char* solver;
  std::vector<tavix::ParamChange> windows;
  std::vector<tavix::StateChange> changes;
  tavix::SensitivityErrors errors = tavix::SensitivityErrors::StatesOnly;
};

// The row at time t (the last one there).
std::size_t rowAt(const std::vector<double>& time, double t) {
  for (std::size_t r = time.size(); r-- > 0;) {
    if (time[r] == t) return r;
  }
  ADD_FAILURE() << "no row at t = " << t;
  return 0;
}

class AgainstDifferences : public testing::TestWithParam<Case> {};

TEST_P(AgainstDifferences, EveryOutputAndStateToEveryParameter) {
  const Case& c = GetParam();
  tavix::Inputs in = scenario(c.scenario);
  in.settings.solver = c.solver;
  in.settings.relt = 1e-10;
  in.settings.abst = 1e-12;
  in.param_changes = c.windows;
  in.state_changes = c.changes;
  // a row at exactly 40 h in every case (a factor of 1 changes nothing but ends a span)
  in.state_changes.push_back({1, 40.0, 1.0, 'f'});
  std::sort(in.state_changes.begin(), in.state_changes.end(),
            [](const tavix::StateChange& a, const tavix::StateChange& b) { return a.time < b.time; });
  in.outputs = {1, 4, 9, 13, 14, 20, 24, 32, 39, 56};
  const double tmax = 96;
  const std::vector<int> params = {2, 5, 14, 24, 58, 70};
  const tavix::TrajectorySensitivities s = tavix::simulateSensitivities(in, tmax, params, c.errors);
  ASSERT_EQ(s.outcome, tavix::Outcome::Complete) << s.message;
  ASSERT_EQ(s.params, params);
  const std::size_t n = params.size(), no = in.outputs.size();
  ASSERT_EQ(s.d_data.size(), s.time.size() * n * no);
  ASSERT_EQ(s.d_states.size(), s.time.size() * n * 17);
  EXPECT_GT(s.stats.steps, 0);
  EXPECT_GT(s.dual_evals, s.stats.rhs_evals);  // the rows' outputs too

  // the run itself is simulate()'s run to the tolerance
  const tavix::RunResult plain = tavix::simulate(in, tmax);
  ASSERT_EQ(plain.outcome, tavix::Outcome::Complete) << plain.message;
  for (std::size_t q = 0; q < no; ++q) {
    const double a = s.data(s.time.size() - 1, q), b = plain.data(plain.data.rows - 1, q);
    EXPECT_NEAR(a, b, 1e-6 * std::max(1.0, std::abs(b))) << "output " << in.outputs[q];
  }

  const double h = 1e-4;  // in ln P: truncation ~1e-8, integration noise ~1e-10 / h
  for (std::size_t j = 0; j < n; ++j) {
    tavix::Inputs up = in, down = in;
    up.params[params[j] - 1] *= std::exp(h);
    down.params[params[j] - 1] *= std::exp(-h);
    const tavix::RunResult ru = tavix::simulate(up, tmax), rd = tavix::simulate(down, tmax);
    ASSERT_EQ(ru.outcome, tavix::Outcome::Complete);
    ASSERT_EQ(rd.outcome, tavix::Outcome::Complete);
    for (const double t : {40.0, tmax}) {
      const std::size_t r = rowAt(s.time, t), ru_r = rowAt(ru.time, t), rd_r = rowAt(rd.time, t);
      std::vector<double> fd(no);
      double scale = 0;
      for (std::size_t q = 0; q < no; ++q) {
        fd[q] = (ru.data(ru_r, q) - rd.data(rd_r, q)) / (2 * h);
        scale = std::max({scale, std::abs(fd[q]), std::abs(s.d_data[(r * n + j) * no + q])});
      }
      // (P(24) and P(58) act through the dark term: none of it in constant light)
      for (std::size_t q = 0; q < no; ++q) {
        EXPECT_NEAR(s.d_data[(r * n + j) * no + q], fd[q], 1e-5 * scale + 1e-9)
            << "d output " << in.outputs[q] << " / d ln P" << params[j] << " at t = " << t;
      }
      // the state columns recorded as outputs agree with the state sensitivities
      EXPECT_EQ(s.d_states[(r * n + j) * 17 + 3], s.d_data[(r * n + j) * no + 1]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, AgainstDifferences,
    testing::Values(
        Case{"constant_light", "ll_free_10d", "ode45", {}, {}},
        Case{"light_dark", "ld1212_10d", "ode45", {}, {}},
        // P(5) scaled, P(14) set (no sensitivity to its base value while in
        // force), P(24) added to, P(70) set for good; state 4 set, state 9
        // scaled, state 1 lowered below 0 (floored)
        Case{"scheduled_changes", "ld1212_10d", "ode45",
             {{5, 20, 50, 1.3, 'f'}, {14, 30, 60, 0.8, 'a'}, {24, 10, 70, 0.05, 'o'},
              {70, 80, 0, 0.02, 'a'}},
             {{4, 25, 0.3, 'a'}, {9, 33, 1.5, 'f'}, {1, 45, -100, 'o'}}},
        Case{"implicit_solver", "ld1212_10d", "ode15s", {{5, 20, 50, 1.3, 'f'}}, {{4, 25, 0.3, 'a'}}},
        // the sensitivities under the error test as well
        Case{"light_dark_controlled", "ld1212_10d", "ode45", {}, {}, tavix::SensitivityErrors::Controlled},
        Case{"implicit_solver_controlled", "ld1212_10d", "ode15s", {{5, 20, 50, 1.3, 'f'}},
             {{4, 25, 0.3, 'a'}}, tavix::SensitivityErrors::Controlled}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(TrajectorySensitivities, RefusesWhatItCannotDifferentiate) {
  struct Bad {
    std::vector<int> params;
    const char* solver;
    const char* says;
  };
  for (const Bad& b : {Bad{{0}, "ode45", "parameter 0"}, Bad{{71}, "ode45", "parameter 71"},
                       Bad{{5, 5}, "ode45", "parameter 5 is asked for twice"},
                       Bad{{5}, "bvp4c", "bvp4c"}, Bad{{5}, "ode99", "ode99"}}) {
    tavix::Inputs in = scenario("ld1212_10d");
    in.settings.solver = b.solver;
    in.settings.nmax = "1000";
    const tavix::TrajectorySensitivities s = tavix::simulateSensitivities(in, 24, b.params);
    EXPECT_EQ(s.outcome, tavix::Outcome::Failed) << b.says;
    EXPECT_NE(s.message.find(b.says), std::string::npos) << s.message;
    EXPECT_TRUE(s.time.empty());
  }
  // no parameters: the run alone, with simulate()'s outputs
  const tavix::Inputs in = scenario("ld1212_10d");
  const tavix::TrajectorySensitivities s = tavix::simulateSensitivities(in, 24, {});
  ASSERT_EQ(s.outcome, tavix::Outcome::Complete) << s.message;
  EXPECT_TRUE(s.d_data.empty());
  EXPECT_EQ(s.time.front(), 0.0);
  EXPECT_EQ(s.time.back(), 24.0);
}

}  // namespace
