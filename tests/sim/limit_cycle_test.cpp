// The limit-cycle search on the entrained 12:12 orbit: it finds the true orbit
// from the seed, from a noisy seed and from a two-period seed; every other
// outcome leaves exactly one of the three messages and the seed as the result.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "model/model.hpp"
#include "sim/limit_cycle.hpp"
#include "sim_fixture.hpp"

namespace tavix::sim {
namespace {

namespace fs = std::filesystem;

const char* const kFound = "Limit cycle found successfully!";
const char* const kNotConverged = "BVS does not converge! Using seed instead.";
const char* const kNotFound = "Limit cycle not found! Using seed instead.";

std::string seedFile(const std::string& name) {
  return std::string(TAVIX_DATA_DIR) + "/scenarios/bvp_seed/" + name;
}

using simtest::readColumn;
using simtest::readRows;

// Result files as a run writes them: "%f", each value followed by a tab.
void writeRows(const std::string& name, const std::vector<std::vector<double>>& rows) {
  std::FILE* f = std::fopen(name.c_str(), "wt");
  ASSERT_NE(f, nullptr);
  for (const auto& r : rows) {
    for (double v : r) std::fprintf(f, "%f\t", v);
    std::fprintf(f, "\n");
  }
  std::fclose(f);
}

void writeTimes(const std::vector<double>& t) {
  std::vector<std::vector<double>> rows;
  for (double v : t) rows.push_back({v});
  writeRows("Time.txt", rows);
}

// The model integrated from (t0, y) to t1 by classic Runge-Kutta in `steps`
// equal steps; [t0, t1) must hold no switch.
std::vector<double> rk4(model::Model& m, double t0, double t1, std::vector<double> y, int steps) {
  std::vector<double> k1(17), k2(17), k3(17), k4(17), w(17);
  const double h = (t1 - t0) / steps;
  for (int s = 0; s < steps; ++s) {
    const double ts = t0 + s * h;
    // the last stage from the left of t1: it belongs to this piece
    const double te = s + 1 == steps ? std::nextafter(t1, t0) : ts + h;
    m.equations(ts, y, k1);
    for (int c = 0; c < 17; ++c) w[c] = y[c] + h / 2 * k1[c];
    m.equations(ts + h / 2, w, k2);
    for (int c = 0; c < 17; ++c) w[c] = y[c] + h / 2 * k2[c];
    m.equations(ts + h / 2, w, k3);
    for (int c = 0; c < 17; ++c) w[c] = y[c] + h * k3[c];
    m.equations(te, w, k4);
    for (int c = 0; c < 17; ++c) y[c] += h / 6 * (k1[c] + 2 * k2[c] + 2 * k3[c] + k4[c]);
  }
  return y;
}

// The true orbit: the reference every 0.1 h, and between its points the
// model integrated from the point before (64 steps of at most 0.0016 h: far
// more accurate than the tolerance of the search).
class Orbit {
 public:
  explicit Orbit(const Inputs& in) : model_(in) {
    for (const auto& r : readRows(seedFile("ref_states.txt"))) {
      t_.push_back(r[0]);
      y_.emplace_back(r.begin() + 1, r.end());
    }
  }
  double period() const { return t_.back() - t_.front(); }
  // The state at t, taken modulo the period.
  std::vector<double> at(double t) const {
    t = std::fmod(t, period());
    if (t < 0) t += period();
    std::size_t k = std::upper_bound(t_.begin(), t_.end(), t) - t_.begin();
    k = std::clamp<std::size_t>(k, 1, t_.size() - 1) - 1;
    return t == t_[k] ? y_[k] : rk4(model_, t_[k], t, y_[k], 64);
  }
  double columnMax(int c) const {
    double m = 0;
    for (const auto& y : y_) m = std::max(m, std::abs(y[c]));
    return m;
  }

 private:
  mutable model::Model model_;
  std::vector<double> t_;
  std::vector<std::vector<double>> y_;
};

class LimitCycleSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::current_path();
    char tmpl[] = "/tmp/tavix_limit_cycle_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);

    run.hooks.status = [this](const std::string& message) { status_ = message; };
    for (double c : readColumn(seedFile("clock.ops"))) run.in.outputs.push_back(static_cast<int>(c));
    run.in.params = readColumn(seedFile("Params.txt"));
    setLight(readRows(seedFile("LD.txt")));
    seedTimes_ = readColumn(seedFile("Time.txt"));
    seedRows_ = readRows(seedFile("Data.txt"));
    options_.NMax = "2000";
  }
  void TearDown() override {
    fs::current_path(home_);
    fs::remove_all(dir_);
  }

  void setLight(const std::vector<std::vector<double>>& rows) {
    Grid light;
    for (const auto& r : rows) {
      light.cols = r.size();
      light.values.insert(light.values.end(), r.begin(), r.end());
      ++light.rows;
    }
    run.in.light = light;
  }
  void copySeed() {
    fs::copy_file(seedFile("Time.txt"), "Time.txt");
    fs::copy_file(seedFile("Data.txt"), "Data.txt");
  }
  // the status message the search reported (empty: none)
  const std::string& status() const { return status_; }
  // The search on a Model built from the inputs as they stand now.
  void searchOnly(BvpReport& report) {
    run.build();
    status_.clear();
    limitCycleSearch(*run.model, run.tables, options_, run.hooks, report);
  }
  BvpReport search() {
    BvpReport report;
    searchOnly(report);
    EXPECT_FALSE(fs::exists("Time.txt"));
    EXPECT_FALSE(fs::exists("Data.txt"));
    EXPECT_EQ(report.message, status());
    const SearchOutcome expected = status_ == kFound          ? SearchOutcome::Found
                                   : status_ == kNotConverged ? SearchOutcome::NotConverged
                                                              : SearchOutcome::NotFound;
    EXPECT_EQ(report.outcome, expected);
    return report;
  }
  // The results are the seed, element for element.
  void expectSeedAsResult(const std::vector<double>& times, const std::vector<std::vector<double>>& rows) {
    ASSERT_EQ(run.tables.time.rows(), times.size());
    ASSERT_EQ(run.tables.time.cols(), 1u);
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(run.tables.time.at(i, 0), times[i]);
    ASSERT_EQ(run.tables.results.rows(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t c = 0; c < rows[i].size(); ++c) EXPECT_EQ(run.tables.results.at(i, c), rows[i][c]);
  }
  // The result is the true orbit: periodic, and within 1e-3 of each column's
  // largest magnitude at every mesh point.
  void expectOrbit(double t0, double t1) {
    const std::size_t M = run.tables.time.rows();
    ASSERT_EQ(run.tables.results.rows(), M);
    ASSERT_EQ(run.tables.results.cols(), 17u);
    EXPECT_EQ(run.tables.time.at(0, 0), t0);
    EXPECT_EQ(run.tables.time.at(M - 1, 0), t1);
    const Orbit orbit(run.in);
    double worst = 0;
    for (int c = 0; c < 17; ++c) {
      const double scale = std::max(orbit.columnMax(c), 1e-6);
      EXPECT_NEAR(run.tables.results.at(0, c), run.tables.results.at(M - 1, c), 1e-3 * scale) << "state " << c + 1;
    }
    for (std::size_t i = 0; i < M; ++i) {
      if (i > 0) {
        ASSERT_LT(run.tables.time.at(i - 1, 0), run.tables.time.at(i, 0));
      }
      const std::vector<double> y = orbit.at(run.tables.time.at(i, 0));
      for (int c = 0; c < 17; ++c) {
        const double scale = std::max(orbit.columnMax(c), 1e-6);
        worst = std::max(worst, std::abs(run.tables.results.at(i, c) - y[c]) / scale);
      }
    }
    EXPECT_LE(worst, 1e-3);
    RecordProperty("worst_relative_error", std::to_string(worst));
  }

  fs::path home_, dir_;
  simtest::Run run;
  std::string status_;
  BvpOptionSet options_;
  std::vector<double> seedTimes_;
  std::vector<std::vector<double>> seedRows_;
};

TEST_F(LimitCycleSearch, SeedOfTheEntrainedOrbitFindsTheTrueOrbit) {
  copySeed();
  const BvpReport report = search();
  ASSERT_EQ(status(), kFound);
  expectOrbit(0, 24);
  int atSwitch = 0;
  for (std::size_t i = 0; i < run.tables.time.rows(); ++i) atSwitch += run.tables.time.at(i, 0) == 12.0;
  EXPECT_EQ(atSwitch, 1);  // the light switch is a mesh point, one row
  EXPECT_EQ(report.stats.mesh_points, static_cast<long>(run.tables.time.rows()));
  EXPECT_GT(report.stats.newton_iterations, 0);
}

TEST_F(LimitCycleSearch, ParameterWindowEdgesAreMeshPoints) {
  // the light gain of state 1 halved over [5, 6): the rates jump at both edges
  run.in.param_changes.push_back(tavix::ParamChange{1, 5.0, 6.0, 0.5, 'f'});
  copySeed();
  search();
  ASSERT_EQ(status(), kFound);
  const std::size_t M = run.tables.time.rows();
  int atEdges = 0;
  for (std::size_t i = 0; i < M; ++i) {
    const double t = run.tables.time.at(i, 0);
    atEdges += (t == 5.0) + (t == 6.0) + (t == 12.0);
  }
  EXPECT_EQ(atEdges, 3);
  // the model integrated from the first row passes through every row
  std::vector<double> y(17), scale(17, 1e-6);
  for (std::size_t i = 0; i < M; ++i)
    for (int c = 0; c < 17; ++c) scale[c] = std::max(scale[c], std::abs(run.tables.results.at(i, c)));
  for (int c = 0; c < 17; ++c) y[c] = run.tables.results.at(0, c);
  double worst = 0;
  for (std::size_t i = 1; i < M; ++i) {
    y = rk4(*run.model, run.tables.time.at(i - 1, 0), run.tables.time.at(i, 0), y, 16);
    for (int c = 0; c < 17; ++c) worst = std::max(worst, std::abs(run.tables.results.at(i, c) - y[c]) / scale[c]);
  }
  EXPECT_LE(worst, 1e-3);
  RecordProperty("worst_relative_error", std::to_string(worst));
  for (int c = 0; c < 17; ++c) EXPECT_NEAR(run.tables.results.at(0, c), run.tables.results.at(M - 1, c), 1e-6);
}

TEST_F(LimitCycleSearch, NoisySeedConvergesToTheSameOrbit) {
  std::mt19937 gen(20261222);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<std::vector<double>> rows = seedRows_;
  for (auto& r : rows)
    for (double& v : r) v *= 1 + 0.05 * noise(gen);
  writeTimes(seedTimes_);
  writeRows("Data.txt", rows);
  search();
  ASSERT_EQ(status(), kFound);
  expectOrbit(0, 24);
}

TEST_F(LimitCycleSearch, SeedOfTwoPeriodsConverges) {
  setLight({{0, 1}, {12, 0}, {24, 1}, {36, 0}, {48, 1}});
  std::vector<double> times = seedTimes_;
  std::vector<std::vector<double>> rows = seedRows_;
  for (std::size_t i = 1; i < seedTimes_.size(); ++i) {
    times.push_back(24 + seedTimes_[i]);
    rows.push_back(seedRows_[i]);
  }
  writeTimes(times);
  writeRows("Data.txt", rows);
  search();
  ASSERT_EQ(status(), kFound);
  expectOrbit(0, 48);
}

TEST_F(LimitCycleSearch, ConstantLightEndsWithOneOfTheMessages) {
  // free-running with a period of 24.5 h: no 24 h orbit near the seed
  setLight({{0, 1}});
  copySeed();
  search();
  const std::string s = status();
  EXPECT_TRUE(s == kFound || s == kNotConverged || s == kNotFound) << s;
  if (s != kFound) expectSeedAsResult(seedTimes_, seedRows_);
}

TEST_F(LimitCycleSearch, NMaxTextDecidesTheOutcome) {
  struct Case {
    const char* nmax;
    const char* outcome;
  };
  const Case cases[] = {
      {"10", kNotConverged},        // smaller than the seed
      {"3000000000", kFound},       // capped, never allocated
      {" 2000", kFound},
      {"abc", kNotFound},
      {"", kNotFound},
      {"2000.5", kNotFound},
      {"3", kNotFound},             // not even a handful of points
      {"nan", kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("NMax = \"") + c.nmax + "\"");
    copySeed();
    options_.NMax = c.nmax;
    search();
    EXPECT_EQ(status(), c.outcome);
    if (std::string(c.outcome) != kFound) expectSeedAsResult(seedTimes_, seedRows_);
  }
}

TEST_F(LimitCycleSearch, SeedsThatDoNotFitAreNotFoundAndUsedAsTheResult) {
  struct Case {
    const char* what;
    std::size_t codes;       // output codes of the run
    std::size_t times;       // seed times written
    std::size_t dataRows;    // seed rows written
    std::size_t columns;     // values per row
  };
  const Case cases[] = {
      {"16 output codes", 16, 200, 200, 16},
      {"18 output codes", 18, 200, 200, 18},
      {"fewer times than rows", 17, 199, 200, 17},
      {"empty Data.txt", 17, 200, 0, 17},
      {"empty Time.txt", 17, 0, 200, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run.in.outputs.assign(c.codes, 1);
    std::vector<double> times(seedTimes_.begin(), seedTimes_.begin() + static_cast<long>(c.times));
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < c.dataRows; ++i) {
      std::vector<double> r = seedRows_[i];
      r.resize(c.columns, 0.5);
      rows.push_back(r);
    }
    writeTimes(times);
    writeRows("Data.txt", rows);
    search();
    EXPECT_EQ(status(), kNotFound);
    expectSeedAsResult(times, rows);
  }
}

TEST_F(LimitCycleSearch, TimesThatDoNotIncreaseAreNotFound) {
  std::vector<double> times = seedTimes_;
  std::swap(times[50], times[51]);
  writeTimes(times);
  writeRows("Data.txt", seedRows_);
  search();
  EXPECT_EQ(status(), kNotFound);
  expectSeedAsResult(times, seedRows_);
}

TEST_F(LimitCycleSearch, ShortLastGroupFailsTheRunOutsideTheSearch) {
  std::vector<std::vector<double>> rows = seedRows_;
  rows.push_back({1.0, 2.0, 3.0});
  writeTimes(seedTimes_);
  writeRows("Data.txt", rows);
  BvpReport report;
  EXPECT_THROW(searchOnly(report), Failure);
  EXPECT_FALSE(fs::exists("Time.txt"));  // read whole: consumed
  EXPECT_TRUE(fs::exists("Data.txt"));   // its read failed: kept
  EXPECT_EQ(status(), "");  // no outcome reported
}

TEST_F(LimitCycleSearch, MissingSeedFileFailsTheRun) {
  fs::copy_file(seedFile("Data.txt"), "Data.txt");
  BvpReport report;
  EXPECT_THROW(searchOnly(report), Failure);
  EXPECT_TRUE(fs::exists("Data.txt"));
  EXPECT_EQ(status(), "");
}

TEST_F(LimitCycleSearch, ModelFailureInsideTheSolveIsNotFound) {
  // no light value: the model equations throw at the first evaluation
  run.in.light.reset();
  copySeed();
  search();
  EXPECT_EQ(status(), kNotFound);
  expectSeedAsResult(seedTimes_, seedRows_);
}

// A periodic solution over the seed's interval is a limit cycle of the
// schedule only where the light and the parameters in force repeat with the
// interval's length. The search refuses the others before solving, says why,
// and gives back the seed; a schedule that repeats (or says nothing beyond
// the interval) is searched.
TEST_F(LimitCycleSearch, ScheduleThatDoesNotRepeatWithTheSeedIsRefusedSayingWhy) {
  std::vector<std::vector<double>> ld1212;  // 12:12 over 240 h
  for (int k = 0; k < 20; ++k) ld1212.push_back({12.0 * k, k % 2 == 0 ? 1.0 : 0.0});
  const std::vector<std::vector<double>> constant = {{0.0, 1.0}};
  struct Case {
    const char* what;
    std::vector<std::vector<double>> light;
    double scale;          // seed times times this
    ParamChange window;    // parameter 0: none
    const char* says;      // empty: searched
  };
  const Case cases[] = {
      {"24.5 h seed under 12:12", ld1212, 24.5 / 24, {}, "The light schedule does not repeat"},
      {"12:12, 24 h seed", ld1212, 1.0, {}, ""},
      {"constant light, 24.5 h seed", constant, 24.5 / 24, {}, ""},
      {"window in the first period only", ld1212, 1.0, ParamChange{1, 5.0, 6.0, 0.5, 'f'},
       "The parameter windows do not repeat"},
      {"window over all periods", ld1212, 1.0, ParamChange{1, 0.0, 500.0, 0.9, 'f'}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setLight(c.light);
    run.in.param_changes.clear();
    if (c.window.param > 0) run.in.param_changes.push_back(c.window);
    std::vector<double> times = seedTimes_;
    for (double& t : times) t *= c.scale;
    writeTimes(times);
    writeRows("Data.txt", seedRows_);
    const std::vector<double> written = readColumn("Time.txt");
    search();
    const std::string s = status();
    if (*c.says == 0) {
      EXPECT_EQ(s.find(" does not repeat"), std::string::npos) << s;
      continue;
    }
    EXPECT_EQ(s.rfind(std::string(kNotFound) + " " + c.says, 0), 0u) << s;
    EXPECT_NE(s.find("[0, " + std::string(c.scale == 1.0 ? "24" : "24.5") + "]"), std::string::npos) << s;
    expectSeedAsResult(written, seedRows_);
  }
}

}  // namespace
}  // namespace tavix::sim
