/*
 * Tests the steps around a run one by one, without integrating anything: splitting the time axis
 * at state changes, sizing and cutting the result tables, choosing the solver options and checking
 * the model name. The sizing tests follow the order of a run: sizeResultTables makes the tables,
 * writableRow fills or grows them, cutResultTables trims them to the recorded rows and
 * writeResultFiles puts them on disk. Failures are compared by their message, since that text is
 * part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/result_files.hpp"
#include "app/run.hpp"
#include "app_fixture.hpp"
#include "inputs/readers.hpp"
#include "model/model.hpp"
#include "sim/simulation.hpp"

namespace tavix {
namespace {

using namespace sim;
using inputs::checkModelName;

// Only the times differ between the changes, and they keep the order given, so a test can pass
// unsorted or repeated times.
std::vector<StateChange> petsAt(const std::vector<double>& times) {
  std::vector<StateChange> pets;
  for (double t : times) pets.push_back(StateChange{1, t, 1.0, 'a'});
  return pets;
}

using testing::featureInputs;

// No span may be empty: a change at 0, a repeated 10 or a change at 48 adds no span such as {10,
// 10}. A last change beyond tmax moves the end, so {10, 60} stops at 60 and does not return to 48.
// Unsorted times are not sorted: 20 then 10 gives a span that runs backwards. A first time of -5
// moves the start to -5.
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

// NaN compares unequal to everything, itself included, so the single span is checked element by
// element. With changes at 10 and 20, the span that would run from 20 to NaN is left out.
TEST(TimeSpans, NaNTmaxEndsTheOnlySpanAtNaNOrDropsTheLastSpan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto alone = buildTimeSpans({}, nan);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0][0], 0);
  EXPECT_TRUE(std::isnan(alone[0][1]));
  EXPECT_EQ(buildTimeSpans(petsAt({10, 20}), nan), (std::vector<TimeSpan>{{0, 10}, {10, 20}}));
}

// The estimate is tmax * 50 / 24 cut toward zero: 100 h gives 208.33, so 208, and 0.4 h gives
// 0.83, so 0. For -5 h it is -10.4, so -10, where rounding down would give -11. The result can be
// negative, and callers must allow for that before using it as a size.
TEST(Sizing, FiftyRowsPerDayTruncated) {
  const struct {
    double tmax;
    double rows;
  } cases[] = {{100, 208}, {48, 100}, {1, 2}, {0.4, 0}, {240, 500}, {0, 0}, {-5, -10}};
  for (const auto& c : cases) EXPECT_EQ(estimatedRows(c.tmax), c.rows) << "tmax " << c.tmax;
}

class SizingTables : public testing::InTempDir {};

TEST_F(SizingTables, OnlyTablesOfPresentFeaturesAreAllocated) {
  RunTables s;
  {
    const model::Model plain(featureInputs({1, 2, 3}));
    EXPECT_EQ(sizeResultTables(s, plain, 100, "100"), 208u);
  }
  EXPECT_EQ(s.results.rows(), 208u);
  EXPECT_EQ(s.results.cols(), 3u);
  EXPECT_EQ(s.time.rows(), 208u);
  EXPECT_EQ(s.time.cols(), 1u);
  EXPECT_EQ(s.light.rows(), 0u);
  EXPECT_EQ(s.temperature.rows(), 0u);
  EXPECT_EQ(s.params.rows(), 0u);
  EXPECT_FALSE(s.has_light || s.has_temperature);

  // The same RunTables is sized again, so nothing of the earlier call may remain. The perturbed
  // parameters 12, 3, 7, 3 come out sorted and without the repeat, which makes three columns, not
  // four.
  const model::Model every(featureInputs({1, 2, 3}, 2, true, {12, 3, 7, 3}));
  sizeResultTables(s, every, 48, "48");
  EXPECT_TRUE(s.has_light && s.has_temperature);
  EXPECT_EQ(s.perturbed_params, (std::vector<int>{3, 7, 12}));
  EXPECT_EQ(s.light.rows(), 100u);
  EXPECT_EQ(s.light.cols(), 2u);
  EXPECT_EQ(s.temperature.rows(), 100u);
  EXPECT_EQ(s.params.rows(), 100u);
  EXPECT_EQ(s.params.cols(), 3u);

  sizeResultTables(s, every, 0.4, "0.4");
  EXPECT_EQ(s.results.rows(), 0u);
  // The estimate here is -10 rows, which must become an empty table and not wrap round to a huge
  // unsigned count.
  sizeResultTables(s, every, -5, "-5");
  EXPECT_EQ(s.results.rows(), 0u);

  // a light schedule without numbers records no light
  RunTables none;
  sizeResultTables(none, model::Model(featureInputs({1}, -1)), 48, "48");
  EXPECT_FALSE(none.has_light);
}

// The estimate of about 2e300 rows fits no integer type, so the count has to be limited, yet
// remain huge. Rows are only counted until they are written: storedRows stays 0, and reading the
// very last one gives 0.
TEST_F(SizingTables, HugeFiniteTmaxAllocatesNothing) {
  RunTables s;
  const model::Model m(featureInputs(std::vector<int>(22, 1), 1));
  const std::size_t rows = sizeResultTables(s, m, 1e300, "1e300");
  EXPECT_GT(rows, std::size_t{1} << 50);
  EXPECT_EQ(s.results.rows(), rows);
  EXPECT_EQ(s.results.storedRows(), 0u);
  EXPECT_EQ(s.light.storedRows(), 0u);
  EXPECT_EQ(s.results.at(rows - 1, 21), 0.0);
}

// Both infinities are refused, so minus infinity does not end as an empty table the way -5 does. A
// result of 0 from rfind(text, 0) means that the message starts with that text.
TEST_F(SizingTables, NaNAndInfiniteTmaxFailNamingTheText) {
  RunTables s;
  const model::Model m(featureInputs({}));
  EXPECT_EQ(failureOf([&] { sizeResultTables(s, m, std::nan(""), "abc"); }),
            "tmax \"abc\" is not a number.");
  const std::string inf =
      failureOf([&] { sizeResultTables(s, m, std::numeric_limits<double>::infinity(), "Inf"); });
  EXPECT_EQ(inf.rfind("tmax \"Inf\" is infinite", 0), 0u) << inf;
  EXPECT_NE(inf.find("never end"), std::string::npos) << inf;
  const std::string minusInf =
      failureOf([&] { sizeResultTables(s, m, -std::numeric_limits<double>::infinity(), "-inf"); });
  EXPECT_EQ(minusInf.rfind("tmax \"-inf\" is infinite", 0), 0u) << minusInf;
}

TEST_F(SizingTables, CuttingKeepsTheFirstRowsAndNeverExtends) {
  RunTables s;
  const model::Model m(featureInputs({1, 2}, 1, false, {4}));
  // Counts the lines of a written file; ParamVals.txt has one more than the others, for its line
  // of parameter numbers.
  const auto fileLines = [](const char* name) { return testing::lines(read(name)).size(); };
  const std::optional<std::vector<std::string>> noVern;

  sizeResultTables(s, m, 100, "100");
  s.results.writableRow(149)[1] = 5;  // last row kept
  s.results.writableRow(150)[1] = 6;  // first row cut
  // From 208 rows, 150 remain, with indices 0 to 149. The temperature table has none and must not
  // be extended to 150.
  cutResultTables(s, 150);
  for (const Table* t : {&s.results, &s.time, &s.light, &s.params}) {
    EXPECT_EQ(t->rows(), 150u);
  }
  EXPECT_EQ(s.temperature.rows(), 0u);  // never allocated: stays empty
  EXPECT_EQ(s.results.at(149, 1), 5.0);
  writeResultFiles(s, noVern);
  EXPECT_EQ(fileLines("Time.txt"), 150u);
  EXPECT_EQ(fileLines("Data.txt"), 150u);
  EXPECT_EQ(fileLines("ParamVals.txt"), 151u);

  // recording past the estimate grows every table; 300 reported rows cut nothing
  sizeResultTables(s, m, 100, "100");
  // Asking for row 299 is enough to grow a table from 208 to 300 rows; the returned pointer is not
  // needed.
  for (Table* t : {&s.results, &s.time, &s.light, &s.params}) t->writableRow(299);
  cutResultTables(s, 300);
  EXPECT_EQ(s.results.rows(), 300u);
  EXPECT_EQ(s.light.rows(), 300u);
  writeResultFiles(s, noVern);
  EXPECT_EQ(fileLines("Time.txt"), 300u);
  EXPECT_EQ(fileLines("LD.txt"), 300u);

  cutResultTables(s, 0);  // nothing recorded: empty files
  writeResultFiles(s, noVern);
  for (const char* name : {"Time.txt", "Data.txt", "LD.txt"}) EXPECT_EQ(read(name), "") << name;
  EXPECT_EQ(read("ParamVals.txt"), "4.000000\t\n");
}

// Each case leaves one or more settings out, and the message must name the first one missing in
// the order solver, refine, maxStep, relt, abst. Where several are absent, a change in the order
// of the checks shows up as a different name.
TEST(OptionSet, MissingSettingsFailInOrder) {
  Settings all;
  all.solver = "ode45";
  all.refine = 1;
  all.max_step = 2;
  all.relt = 1e-6;
  all.abst = 1e-8;
  const struct {
    const char* name;
    void (*drop)(Settings&);
    const char* message;
  } cases[] = {
      {"none", [](Settings& s) { s = {}; },
       "Settings.txt: value for solver (ODESolver) is not set."},
      {"solver", [](Settings& s) { s.solver.reset(); },
       "Settings.txt: value for solver (ODESolver) is not set."},
      {"all numbers", [](Settings& s) { s.refine = s.max_step = s.relt = s.abst = {}; },
       "Settings.txt: value for refine is not set."},
      {"maxStep relt abst",
       [](Settings& s) { s.max_step = s.relt = s.abst = {}; },
       "Settings.txt: value for maxStep is not set."},
      {"relt abst", [](Settings& s) { s.relt = s.abst = {}; },
       "Settings.txt: value for relt is not set."},
      {"abst", [](Settings& s) { s.abst.reset(); },
       "Settings.txt: value for abst is not set."},
      {"bvp4c without NMax",
       [](Settings& s) {
         // Clears the ODE numbers too, so the complaint about NMax also shows that this path does
         // not ask for them.
         s = {};
         s.solver = "bvp4c";
       },
       "Settings.txt: value for NMax is not set."},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's removals out of the next.
    Settings s = all;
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
  Settings s;
  s.solver = "ode23";
  s.refine = 4;
  s.max_step = 0.5;
  s.relt = 1e-5;
  s.abst = std::nan("");  // passed on unchanged: the solver layer judges it
  // Set but of no use to ode23: the solver name alone picks the path, and this text must not cause
  // a failure.
  s.nmax = "junk";
  const SolverChoice ode = buildOptionSet(s);
  EXPECT_EQ(ode.ODESolver, "ode23");
  EXPECT_FALSE(ode.options.bvp);
  EXPECT_EQ(ode.options.ode.refine, 4);
  EXPECT_EQ(ode.options.ode.maxStep, 0.5);
  EXPECT_EQ(ode.options.ode.relt, 1e-5);
  EXPECT_TRUE(std::isnan(ode.options.ode.abst));

  Settings b;
  b.solver = "bvp4c";
  b.nmax = "2000";
  const SolverChoice bvp = buildOptionSet(b);  // needs none of the ODE numbers
  EXPECT_TRUE(bvp.options.bvp);
  EXPECT_EQ(bvp.options.bvpset.NMax, "2000");

  b.solver = "BVP4C";  // not the search: the ODE path, which needs its numbers
  EXPECT_THROW(buildOptionSet(b), Failure);
}

// Only the exact names "." and ".." are refused, so "..x" and ".hidden" pass, and a backslash
// counts as an ordinary character. The name with a NUL is built with its length of 5, because a
// plain literal would end at "cl".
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
  // The table already proves that "../x" is refused; this pins the full wording of the message.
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
