#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/result_files.hpp"
#include "app/run.hpp"
#include "app_fixture.hpp"

namespace tavix {
namespace {

using sim::TimeSpan;

std::vector<StatePet> petsAt(const std::vector<double>& times) {
  std::vector<StatePet> pets;
  for (double t : times) pets.push_back(StatePet{1, t, 1.0, 'a'});
  return pets;
}

TEST(TimeSpans, TableForTmax48) {
  const struct {
    std::vector<double> times;
    std::vector<TimeSpan> spans;
  } cases[] = {
      {{}, {{0, 48}}},
      {{10, 20}, {{0, 10}, {10, 20}, {20, 48}}},
      {{0, 20}, {{0, 20}, {20, 48}}},
      {{10, 10, 20}, {{0, 10}, {10, 20}, {20, 48}}},
      {{10, 48}, {{0, 10}, {10, 48}}},
      {{10, 60}, {{0, 10}, {10, 60}}},
      {{50}, {{0, 50}}},
      {{0}, {{0, 48}}},
      {{20, 10}, {{0, 20}, {20, 10}, {10, 48}}},
      {{-5}, {{-5, 48}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildTimeSpans(petsAt(c.times), 48), c.spans)
        << "times " << ::testing::PrintToString(c.times);
  }
}

TEST(TimeSpans, NaNTmaxEndsTheOnlySpanAtNaNOrDropsTheLastSpan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto alone = buildTimeSpans({}, nan);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0][0], 0);
  EXPECT_TRUE(std::isnan(alone[0][1]));
  EXPECT_EQ(buildTimeSpans(petsAt({10, 20}), nan), (std::vector<TimeSpan>{{0, 10}, {10, 20}}));
}

TEST(Sizing, FiftyRowsPerDayTruncated) {
  const struct {
    double tmax;
    double rows;
  } cases[] = {{100, 208}, {48, 100}, {1, 2}, {0.4, 0}, {240, 500}, {0, 0}, {-5, -10}};
  for (const auto& c : cases) EXPECT_EQ(estimatedRows(c.tmax), c.rows) << "tmax " << c.tmax;
}

class SizingTables : public testing::InTempDir {};

TEST_F(SizingTables, OnlyTablesOfPresentFeaturesAreAllocated) {
  RunState& s = runState();
  s.OPREQUIRED = {1, 2, 3};
  EXPECT_EQ(sizeResultTables(s, 100, "100"), 208u);
  EXPECT_EQ(s.OUTPUT, std::vector<double>(3, 0.0));
  EXPECT_EQ(s.RESULTS.rows(), 208u);
  EXPECT_EQ(s.RESULTS.cols(), 3u);
  EXPECT_EQ(s.TIME_POINTS.rows(), 208u);
  EXPECT_EQ(s.TIME_POINTS.cols(), 1u);
  EXPECT_EQ(s.LD_CYCLE.rows(), 0u);
  EXPECT_EQ(s.TEMP_CYCLE.rows(), 0u);
  EXPECT_EQ(s.PARAMETERS.rows(), 0u);

  s.HAS_LD = 2;
  s.HAS_TEMP = 1;
  s.PETURBED_PARAMS = {3, 7, 12};
  sizeResultTables(s, 48, "48");
  EXPECT_EQ(s.LD_CYCLE.rows(), 100u);
  EXPECT_EQ(s.LD_CYCLE.cols(), 2u);
  EXPECT_EQ(s.TEMP_CYCLE.rows(), 100u);
  EXPECT_EQ(s.PARAMETERS.rows(), 100u);
  EXPECT_EQ(s.PARAMETERS.cols(), 3u);

  sizeResultTables(s, 0.4, "0.4");
  EXPECT_EQ(s.RESULTS.rows(), 0u);
  sizeResultTables(s, -5, "-5");
  EXPECT_EQ(s.RESULTS.rows(), 0u);
}

TEST_F(SizingTables, HugeFiniteTmaxAllocatesNothing) {
  RunState& s = runState();
  s.OPREQUIRED = std::vector<int>(22, 1);
  s.HAS_LD = 1;
  const std::size_t rows = sizeResultTables(s, 1e300, "1e300");
  EXPECT_GT(rows, std::size_t{1} << 50);
  EXPECT_EQ(s.RESULTS.rows(), rows);
  EXPECT_EQ(s.RESULTS.storedRows(), 0u);
  EXPECT_EQ(s.LD_CYCLE.storedRows(), 0u);
  EXPECT_EQ(s.RESULTS.at(rows - 1, 21), 0.0);
}

TEST_F(SizingTables, NaNAndInfiniteTmaxFailNamingTheText) {
  RunState& s = runState();
  EXPECT_EQ(failureOf([&] { sizeResultTables(s, std::nan(""), "abc"); }),
            "tmax \"abc\" is not a number.");
  const std::string inf =
      failureOf([&] { sizeResultTables(s, std::numeric_limits<double>::infinity(), "Inf"); });
  EXPECT_EQ(inf.rfind("tmax \"Inf\" is infinite", 0), 0u) << inf;
  EXPECT_NE(inf.find("never end"), std::string::npos) << inf;
  const std::string minusInf =
      failureOf([&] { sizeResultTables(s, -std::numeric_limits<double>::infinity(), "-inf"); });
  EXPECT_EQ(minusInf.rfind("tmax \"-inf\" is infinite", 0), 0u) << minusInf;
}

TEST_F(SizingTables, CuttingKeepsTheFirstRowsAndNeverExtends) {
  RunState& s = runState();
  s.OPREQUIRED = {1, 2};
  s.HAS_LD = 1;
  s.PETURBED_PARAMS = {4};
  const auto fileLines = [](const char* name) { return testing::lines(read(name)).size(); };

  sizeResultTables(s, 100, "100");
  s.RESULTS.writableRow(149)[1] = 5;  // last row kept
  s.RESULTS.writableRow(150)[1] = 6;  // first row cut
  cutResultTables(s, 150);
  for (const Table* t : {&s.RESULTS, &s.TIME_POINTS, &s.LD_CYCLE, &s.PARAMETERS}) {
    EXPECT_EQ(t->rows(), 150u);
  }
  EXPECT_EQ(s.TEMP_CYCLE.rows(), 0u);  // never allocated: stays empty
  EXPECT_EQ(s.RESULTS.at(149, 1), 5.0);
  writeResultFiles(s);
  EXPECT_EQ(fileLines("Time.txt"), 150u);
  EXPECT_EQ(fileLines("Data.txt"), 150u);
  EXPECT_EQ(fileLines("ParamVals.txt"), 151u);

  // recording past the estimate grows every table; 300 reported rows cut nothing
  sizeResultTables(s, 100, "100");
  for (Table* t : {&s.RESULTS, &s.TIME_POINTS, &s.LD_CYCLE, &s.PARAMETERS}) t->writableRow(299);
  cutResultTables(s, 300);
  EXPECT_EQ(s.RESULTS.rows(), 300u);
  EXPECT_EQ(s.LD_CYCLE.rows(), 300u);
  writeResultFiles(s);
  EXPECT_EQ(fileLines("Time.txt"), 300u);
  EXPECT_EQ(fileLines("LD.txt"), 300u);

  cutResultTables(s, 0);  // nothing recorded: empty files
  writeResultFiles(s);
  for (const char* name : {"Time.txt", "Data.txt", "LD.txt"}) EXPECT_EQ(read(name), "") << name;
  EXPECT_EQ(read("ParamVals.txt"), "4.000000\t\n");
}

TEST(OptionSet, MissingSettingsFailInOrder) {
  inputs::Settings all;
  all.solver = "ode45";
  all.refine = 1;
  all.maxStep = 2;
  all.relt = 1e-6;
  all.abst = 1e-8;
  const struct {
    const char* name;
    void (*drop)(inputs::Settings&);
    const char* message;
  } cases[] = {
      {"none", [](inputs::Settings& s) { s = {}; },
       "Settings.txt: value for solver (ODESolver) is not set."},
      {"solver", [](inputs::Settings& s) { s.solver.reset(); },
       "Settings.txt: value for solver (ODESolver) is not set."},
      {"all numbers", [](inputs::Settings& s) { s.refine = s.maxStep = s.relt = s.abst = {}; },
       "Settings.txt: value for refine is not set."},
      {"maxStep relt abst",
       [](inputs::Settings& s) { s.maxStep = s.relt = s.abst = {}; },
       "Settings.txt: value for maxStep is not set."},
      {"relt abst", [](inputs::Settings& s) { s.relt = s.abst = {}; },
       "Settings.txt: value for relt is not set."},
      {"abst", [](inputs::Settings& s) { s.abst.reset(); },
       "Settings.txt: value for abst is not set."},
      {"bvp4c without NMax",
       [](inputs::Settings& s) {
         s = {};
         s.solver = "bvp4c";
       },
       "Settings.txt: value for NMax is not set."},
  };
  for (const auto& c : cases) {
    inputs::Settings s = all;
    c.drop(s);
    try {
      buildOptionSet(s);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const Failure& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(OptionSet, CarriesTheSettingsOfTheChosenPath) {
  inputs::Settings s;
  s.solver = "ode23";
  s.refine = 4;
  s.maxStep = 0.5;
  s.relt = 1e-5;
  s.abst = std::nan("");  // passed on unchanged: the solver layer judges it
  s.NMax = "junk";
  const SolverChoice ode = buildOptionSet(s);
  EXPECT_EQ(ode.ODESolver, "ode23");
  EXPECT_FALSE(ode.options.bvp);
  EXPECT_EQ(ode.options.ode.refine, 4);
  EXPECT_EQ(ode.options.ode.maxStep, 0.5);
  EXPECT_EQ(ode.options.ode.relt, 1e-5);
  EXPECT_TRUE(std::isnan(ode.options.ode.abst));

  inputs::Settings b;
  b.solver = "bvp4c";
  b.NMax = "2000";
  const SolverChoice bvp = buildOptionSet(b);  // needs none of the ODE numbers
  EXPECT_TRUE(bvp.options.bvp);
  EXPECT_EQ(bvp.options.bvpset.NMax, "2000");

  b.solver = "BVP4C";  // not the search: the ODE path, which needs its numbers
  EXPECT_THROW(buildOptionSet(b), Failure);
}

TEST(ModelName, OnlyPlainFileNamesPass) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"clock", true},     {"clock.v2", true},     {"a b", true},        {"..x", true},
      {".hidden", true},   {"x\\y", true},         {"", false},          {".", false},
      {"..", false},       {"../x", false},        {"/etc/passwd", false}, {"dir/", false},
      {"a/b", false},      {std::string("cl\0ck", 5), false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(checkModelName(c.name)) << c.name;
      continue;
    }
    try {
      checkModelName(c.name);
      ADD_FAILURE() << "accepted \"" << c.name << "\"";
    } catch (const Failure& e) {
      EXPECT_NE(std::string(e.what()).find("is not a plain file name"), std::string::npos)
          << e.what();
    }
  }
  try {
    checkModelName("../x");
  } catch (const Failure& e) {
    EXPECT_STREQ(e.what(),
                 "The model name \"../x\" is not a plain file name: it must not be empty, "
                 "contain \"/\" or a NUL character, or be \".\" or \"..\".");
  }
}

}  // namespace
}  // namespace tavix
