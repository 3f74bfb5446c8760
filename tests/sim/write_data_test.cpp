// WriteData: the row cursor, the first row, the flags, what a row holds and
// which tables receive it.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sim/simulation.hpp"
#include "sim/solver_table.hpp"
#include "sim_fixture.hpp"

namespace {

namespace model = tavix::model;

// Drives a Recorder through Run::WriteData and compares the tables it fills with values worked out
// beforehand. Each test starts from the scenario's inputs with tables sized for 24 h. The expected
// rows come from the very model the recorder writes from, so computing them also changes which
// evaluation is the model's latest, and the order of these calls matters in tests that count
// evaluations. A test that alters the inputs has to size the tables again, because the model,
// tables and recorder are built from the inputs.
class WriteDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    y0_ = run.loadScenario();
    run.sizeTables(24);
  }
  // What a fresh evaluation at (t, y) gives as outputs.
  std::vector<double> outputsAt(double t, const std::vector<double>& y) {
    // The rates are needed only to make the call; the outputs are read from the model afterwards.
    std::array<double, model::kStates> dydt{};
    run.m().equations(t, y, dydt);
    const auto o = run.m().outputs();
    // Copied into a vector, so the expected values stay put when the model is evaluated again.
    return {o.begin(), o.end()};
  }
  simtest::Run run;
  std::vector<double> y0_;
};

TEST_F(WriteDataTest, WriteData_InitTwiceWritesOneRowStampedZero) {
  // None of these times is zero, so the stamp of 0 cannot have come from t.
  for (double t : {7.5, -3.0, 1e6}) {
    SCOPED_TRACE(t);
    // Rebuilds everything for each time. Otherwise the row of the first pass would still be there
    // and the later "init" calls would be ignored.
    SetUp();
    const std::vector<double> expected = outputsAt(t, y0_);
    EXPECT_EQ(run.WriteData(t, y0_, "init"), 0);
    EXPECT_EQ(run.cursor(), 1u);
    EXPECT_EQ(run.tables.time.at(0, 0), 0.0);
    EXPECT_EQ(simtest::row(run.tables.results, 0), expected);

    // a second "init" (the next span's) changes nothing, the cursor included
    std::vector<double> other = y0_;
    // The first output is the first state, so an overwritten row would show in the comparison
    // below.
    other[0] += 1;
    EXPECT_EQ(run.WriteData(t + 1, other, "init"), 0);
    EXPECT_EQ(run.cursor(), 1u);
    EXPECT_EQ(run.tables.results.storedRows(), 1u);
    EXPECT_EQ(simtest::row(run.tables.results, 0), expected);
  }
}

TEST_F(WriteDataTest, WriteData_OtherFlagsWriteNothing) {
  // before row 1 and after it
  for (const char* flag : {"done", "Init", "INIT", " ", "init ", "x"}) {
    SCOPED_TRACE(flag);
    SetUp();
    EXPECT_EQ(run.WriteData(1.0, y0_, flag), 0);
    EXPECT_EQ(run.cursor(), 0u);
    EXPECT_EQ(run.tables.results.storedRows(), 0u);
    ASSERT_EQ(run.WriteData(0.0, y0_, "init"), 0);
    EXPECT_EQ(run.WriteData(2.0, y0_, flag), 0);
    EXPECT_EQ(run.cursor(), 1u);
    EXPECT_EQ(run.tables.results.storedRows(), 1u);
    EXPECT_EQ(run.tables.time.storedRows(), 1u);
  }
}

TEST_F(WriteDataTest, WriteData_StepAdvancesCursorAndStampsItsTime) {
  ASSERT_EQ(run.WriteData(0.0, y0_, "init"), 0);
  const double times[] = {0.25, 0.5, 3.0};
  for (double t : times) EXPECT_EQ(run.WriteData(t, y0_, ""), 0);
  EXPECT_EQ(run.cursor(), 4u);
  // Row 0 belongs to "init", so step k lands in row k + 1 and three steps leave the cursor at 4.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(run.tables.time.at(k + 1, 0), times[k]);
}

TEST_F(WriteDataTest, WriteData_RowIsTheLatestEvaluationWhenItMatches) {
  const double t = 5.0;
  const std::vector<double> expected = outputsAt(t, y0_);
  // Read after outputsAt(), so that only evaluations caused by the writes can change the count.
  const long before = run.recorder->evaluations();
  run.WriteData(t, y0_, "init");
  run.WriteData(t, y0_, "");
  // the latest evaluation is the recorded point: nothing is evaluated again
  EXPECT_EQ(run.recorder->evaluations(), before);
  EXPECT_EQ(simtest::row(run.tables.results, 0), expected);
  EXPECT_EQ(simtest::row(run.tables.results, 1), expected);
}

TEST_F(WriteDataTest, WriteData_RowIsEvaluatedAtTheRecordedPointOtherwise) {
  // the latest evaluation was elsewhere (an interior point, a Newton iterate)
  std::vector<double> y1 = y0_;
  y1[8] *= 1.5;  // y(9) enters the rate codes 14 and 15
  const double t1 = 13.0;  // dark: LD_VAL differs from t = 5
  const std::vector<double> expected = outputsAt(t1, y1);
  // Copied now, while the model still holds the light of t1; the next evaluation is at another
  // time.
  const std::vector<double> ld_expected(run.m().lightInForce().begin(), run.m().lightInForce().end());
  // Called for its effect alone: it moves the latest evaluation away from both points recorded
  // below.
  outputsAt(5.0, y0_);

  const long before = run.recorder->evaluations();
  run.WriteData(0.0, y0_, "init");  // also not the latest: evaluated once more
  run.WriteData(t1, y1, "");
  EXPECT_EQ(run.recorder->evaluations(), before + 2);
  EXPECT_EQ(simtest::row(run.tables.results, 1), expected);
  EXPECT_EQ(simtest::row(run.tables.light, 1), ld_expected);
  EXPECT_EQ(run.tables.time.at(1, 0), t1);
  EXPECT_EQ(run.tables.light.at(0, 0), 1.0);  // t = 0 is light
  EXPECT_EQ(run.tables.light.at(1, 0), 0.0);
}

struct TableCase {
  const char* name;
  int ld_channels;
  bool temp;
  // Parameter numbers counted from 1, in the order of their columns in the params table.
  std::vector<int> perturbed;
};
// Lets GoogleTest print a failing case by name instead of as raw bytes.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter; TestWithParam would bring in a second Test base
// beside the fixture's.
class WriteDataTables : public WriteDataTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(WriteDataTables, WriteData_OptionalTablesOnlyUnderTheirConditions) {
  const TableCase& c = GetParam();
  if (c.ld_channels == 2) {
    // a second channel that only the recording sees
    const tavix::Grid one = *run.in.light;
    // Columns are time, the original channel and the new one, which holds 0.5 in row 0 and 1.5 in
    // row 1.
    tavix::Grid two{one.rows, 3, {}};
    for (std::size_t r = 0; r < one.rows; ++r) {
      for (const double v : {one(r, 0), one(r, 1), 0.5 + static_cast<double>(r)}) two.values.push_back(v);
    }
    run.in.light = two;
  }
  // Rows of time and value: the write at 0 finds 20, the one at 14 finds 25.
  if (c.temp) run.in.temperature = tavix::Grid{2, 2, {0, 20, 12, 25}};
  // The window from 0 to 100 covers both writes, so each must show the doubled value.
  for (int k : c.perturbed) run.in.param_changes.push_back({k, 0, 100, 2.0, 'f'});
  // SetUp() built the model and tables from the unaltered inputs; this builds them anew with the
  // changes.
  run.sizeTables(24);

  run.WriteData(0.0, y0_, "init");
  run.WriteData(14.0, y0_, "");

  EXPECT_EQ(run.tables.results.storedRows(), 2u);
  EXPECT_EQ(run.tables.time.storedRows(), 2u);
  EXPECT_EQ(run.tables.light.storedRows(), 2u);
  EXPECT_EQ(run.tables.light.cols(), static_cast<std::size_t>(c.ld_channels));
  if (c.ld_channels == 2) {
    EXPECT_EQ(simtest::row(run.tables.light, 0), (std::vector<double>{1.0, 0.5}));
    EXPECT_EQ(simtest::row(run.tables.light, 1), (std::vector<double>{0.0, 1.5}));
  }
  if (c.temp) {
    EXPECT_EQ(run.tables.temperature.storedRows(), 2u);
    EXPECT_EQ(run.tables.temperature.at(0, 0), 20.0);
    EXPECT_EQ(run.tables.temperature.at(1, 0), 25.0);
  } else {
    EXPECT_TRUE(run.tables.temperature.empty());
    EXPECT_EQ(run.tables.temperature.storedRows(), 0u);
  }
  if (c.perturbed.empty()) {
    EXPECT_TRUE(run.tables.params.empty());
  } else {
    ASSERT_EQ(run.tables.params.storedRows(), 2u);
    for (std::size_t j = 0; j < c.perturbed.size(); ++j) {
      // The inputs keep the unperturbed value; parameter 3 is at index 2.
      const double base = run.in.params[static_cast<std::size_t>(c.perturbed[j] - 1)];
      EXPECT_EQ(run.tables.params.at(0, j), base * 2.0) << c.perturbed[j];
      EXPECT_EQ(run.tables.params.at(1, j), base * 2.0) << c.perturbed[j];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, WriteDataTables,
    ::testing::Values(TableCase{"LightOnly", 1, false, {}}, TableCase{"TwoChannels", 2, false, {}},
                      TableCase{"Temperature", 1, true, {}},
                      TableCase{"PerturbedParams", 1, false, {3, 12}},
                      TableCase{"Everything", 2, true, {7}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteDataTest, WriteData_TablesGrowPastTheEstimate) {
  run.in.temperature = tavix::Grid{1, 2, {0, 18}};
  run.in.param_changes.push_back({5, 0, 0, 1.0, 'z'});  // a window that is never in force
  // At 50 rows per 24 h, one hour gives 50 / 24, about 2.08, hence 2 rows; the third write must
  // already grow the tables.
  run.sizeTables(1);  // 2 rows
  ASSERT_EQ(run.tables.results.rows(), 2u);

  run.WriteData(0.0, y0_, "init");
  std::vector<std::vector<double>> expected{simtest::row(run.tables.results, 0)};
  std::vector<double> y = y0_;
  for (int k = 1; k < 6; ++k) {
    // Gives each row its own first column, so a lost or shifted row is noticed.
    y[0] = y0_[0] + k;
    run.WriteData(k * 0.5, y, "");
    // Taken right after the write, before later growth can touch the row.
    expected.push_back(simtest::row(run.tables.results, static_cast<std::size_t>(k)));
  }
  EXPECT_EQ(run.cursor(), 6u);
  for (const tavix::Table* t : {&run.tables.results, &run.tables.time, &run.tables.light, &run.tables.temperature, &run.tables.params}) {
    // Exactly 6: after these writes no table has spare rows or lags behind the others.
    EXPECT_EQ(t->rows(), 6u);
  }
  // growing kept the rows written before
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(simtest::row(run.tables.results, k), expected[k]);
    EXPECT_EQ(run.tables.results.at(k, 0), y0_[0] + static_cast<double>(k));
    // A listed change gives the parameter a column even when its window is never in force; the
    // column then holds the base value.
    EXPECT_EQ(run.tables.params.at(k, 0), run.in.params[4]);
    EXPECT_EQ(run.tables.temperature.at(k, 0), 18.0);
  }
}

}  // namespace
