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

using tavix::runState;
using tavix::sim::WriteData;
namespace model = tavix::model;

class WriteDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    y0_ = simtest::loadScenario();
    simtest::sizeTables(24);
  }
  // What a fresh evaluation at (t, y) gives as OUTPUT.
  static std::vector<double> outputsAt(double t, const std::vector<double>& y) {
    std::array<double, model::kStates> dydt{};
    model::equations(t, y, dydt);
    model::refreshOutputs();
    return runState().OUTPUT;
  }
  std::vector<double> y0_;
};

TEST_F(WriteDataTest, WriteData_InitTwiceWritesOneRowStampedZero) {
  for (double t : {7.5, -3.0, 1e6}) {
    SCOPED_TRACE(t);
    SetUp();
    const std::vector<double> expected = outputsAt(t, y0_);
    EXPECT_EQ(WriteData(t, y0_, "init"), 0);
    EXPECT_EQ(simtest::cursor(), 1u);
    EXPECT_EQ(runState().TIME_POINTS.at(0, 0), 0.0);
    EXPECT_EQ(simtest::row(runState().RESULTS, 0), expected);

    // a second "init" (the next span's) changes nothing, the cursor included
    std::vector<double> other = y0_;
    other[0] += 1;
    EXPECT_EQ(WriteData(t + 1, other, "init"), 0);
    EXPECT_EQ(simtest::cursor(), 1u);
    EXPECT_EQ(runState().RESULTS.storedRows(), 1u);
    EXPECT_EQ(simtest::row(runState().RESULTS, 0), expected);
  }
}

TEST_F(WriteDataTest, WriteData_OtherFlagsWriteNothing) {
  // before row 1 and after it
  for (const char* flag : {"done", "Init", "INIT", " ", "init ", "x"}) {
    SCOPED_TRACE(flag);
    SetUp();
    EXPECT_EQ(WriteData(1.0, y0_, flag), 0);
    EXPECT_EQ(simtest::cursor(), 0u);
    EXPECT_EQ(runState().RESULTS.storedRows(), 0u);
    ASSERT_EQ(WriteData(0.0, y0_, "init"), 0);
    EXPECT_EQ(WriteData(2.0, y0_, flag), 0);
    EXPECT_EQ(simtest::cursor(), 1u);
    EXPECT_EQ(runState().RESULTS.storedRows(), 1u);
    EXPECT_EQ(runState().TIME_POINTS.storedRows(), 1u);
  }
}

TEST_F(WriteDataTest, WriteData_StepAdvancesCursorAndStampsItsTime) {
  ASSERT_EQ(WriteData(0.0, y0_, "init"), 0);
  const double times[] = {0.25, 0.5, 3.0};
  for (double t : times) EXPECT_EQ(WriteData(t, y0_, ""), 0);
  EXPECT_EQ(simtest::cursor(), 4u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(runState().TIME_POINTS.at(k + 1, 0), times[k]);
}

TEST_F(WriteDataTest, WriteData_RowIsTheLatestEvaluationWhenItMatches) {
  const double t = 5.0;
  const std::vector<double> expected = outputsAt(t, y0_);
  const long before = tavix::sim::recordingEvaluations();
  WriteData(t, y0_, "init");
  WriteData(t, y0_, "");
  // the latest evaluation is the recorded point: nothing is evaluated again
  EXPECT_EQ(tavix::sim::recordingEvaluations(), before);
  EXPECT_EQ(simtest::row(runState().RESULTS, 0), expected);
  EXPECT_EQ(simtest::row(runState().RESULTS, 1), expected);
}

TEST_F(WriteDataTest, WriteData_RowIsEvaluatedAtTheRecordedPointOtherwise) {
  // the latest evaluation was elsewhere (an interior point, a Newton iterate)
  std::vector<double> y1 = y0_;
  y1[8] *= 1.5;  // y(9) enters the rate codes 14 and 15
  const double t1 = 13.0;  // dark: LD_VAL differs from t = 5
  const std::vector<double> expected = outputsAt(t1, y1);
  const std::vector<double> ld_expected(runState().LD_VAL.begin(), runState().LD_VAL.end());
  outputsAt(5.0, y0_);

  const long before = tavix::sim::recordingEvaluations();
  WriteData(0.0, y0_, "init");  // also not the latest: evaluated once more
  WriteData(t1, y1, "");
  EXPECT_EQ(tavix::sim::recordingEvaluations(), before + 2);
  EXPECT_EQ(simtest::row(runState().RESULTS, 1), expected);
  EXPECT_EQ(simtest::row(runState().LD_CYCLE, 1), ld_expected);
  EXPECT_EQ(runState().TIME_POINTS.at(1, 0), t1);
  EXPECT_EQ(runState().LD_CYCLE.at(0, 0), 1.0);  // t = 0 is light
  EXPECT_EQ(runState().LD_CYCLE.at(1, 0), 0.0);
}

struct TableCase {
  const char* name;
  int ld_channels;
  bool temp;
  std::vector<int> perturbed;
};
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class WriteDataTables : public WriteDataTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(WriteDataTables, WriteData_OptionalTablesOnlyUnderTheirConditions) {
  const TableCase& c = GetParam();
  tavix::RunState& rs = runState();
  if (c.ld_channels == 2) {
    // a second channel that only the recording sees
    tavix::Table two;
    for (std::size_t r = 0; r < rs.LD_DEF.rows(); ++r) {
      const double v[] = {rs.LD_DEF.at(r, 0), rs.LD_DEF.at(r, 1), 0.5 + r};
      two.appendRow(v);
    }
    rs.LD_DEF = two;
    rs.HAS_LD = 2;
  }
  if (c.temp) {
    const double rows[][2] = {{0, 20}, {12, 25}};
    for (const auto& r : rows) rs.TEMP_DEF.appendRow(r);
    rs.HAS_TEMP = 1;
  }
  for (int k : c.perturbed) rs.PARAM_PET.push_back({k, 0, 100, 2.0, 'f'});
  rs.PETURBED_PARAMS = c.perturbed;
  model::resetCaches();
  simtest::sizeTables(24);

  WriteData(0.0, y0_, "init");
  WriteData(14.0, y0_, "");

  EXPECT_EQ(rs.RESULTS.storedRows(), 2u);
  EXPECT_EQ(rs.TIME_POINTS.storedRows(), 2u);
  EXPECT_EQ(rs.LD_CYCLE.storedRows(), 2u);
  EXPECT_EQ(rs.LD_CYCLE.cols(), static_cast<std::size_t>(c.ld_channels));
  if (c.ld_channels == 2) {
    EXPECT_EQ(simtest::row(rs.LD_CYCLE, 0), (std::vector<double>{1.0, 0.5}));
    EXPECT_EQ(simtest::row(rs.LD_CYCLE, 1), (std::vector<double>{0.0, 1.5}));
  }
  if (c.temp) {
    EXPECT_EQ(rs.TEMP_CYCLE.storedRows(), 2u);
    EXPECT_EQ(rs.TEMP_CYCLE.at(0, 0), 20.0);
    EXPECT_EQ(rs.TEMP_CYCLE.at(1, 0), 25.0);
  } else {
    EXPECT_TRUE(rs.TEMP_CYCLE.empty());
    EXPECT_EQ(rs.TEMP_CYCLE.storedRows(), 0u);
  }
  if (c.perturbed.empty()) {
    EXPECT_TRUE(rs.PARAMETERS.empty());
  } else {
    ASSERT_EQ(rs.PARAMETERS.storedRows(), 2u);
    for (std::size_t j = 0; j < c.perturbed.size(); ++j) {
      const double base = rs.PARAM_VALS[static_cast<std::size_t>(c.perturbed[j] - 1)];
      EXPECT_EQ(rs.PARAMETERS.at(0, j), base * 2.0) << c.perturbed[j];
      EXPECT_EQ(rs.PARAMETERS.at(1, j), base * 2.0) << c.perturbed[j];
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
  tavix::RunState& rs = runState();
  rs.HAS_TEMP = 1;
  const double temp[] = {0, 18};
  rs.TEMP_DEF.appendRow(temp);
  rs.PARAM_PET.push_back({5, 0, 0, 1.0, 'z'});  // a window that is never in force
  rs.PETURBED_PARAMS = {5};
  model::resetCaches();
  simtest::sizeTables(1);  // 2 rows
  ASSERT_EQ(rs.RESULTS.rows(), 2u);

  WriteData(0.0, y0_, "init");
  std::vector<std::vector<double>> expected{simtest::row(rs.RESULTS, 0)};
  std::vector<double> y = y0_;
  for (int k = 1; k < 6; ++k) {
    y[0] = y0_[0] + k;
    WriteData(k * 0.5, y, "");
    expected.push_back(simtest::row(rs.RESULTS, static_cast<std::size_t>(k)));
  }
  EXPECT_EQ(simtest::cursor(), 6u);
  for (const tavix::Table* t : {&rs.RESULTS, &rs.TIME_POINTS, &rs.LD_CYCLE, &rs.TEMP_CYCLE, &rs.PARAMETERS}) {
    EXPECT_EQ(t->rows(), 6u);
  }
  // growing kept the rows written before
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(simtest::row(rs.RESULTS, k), expected[k]);
    EXPECT_EQ(rs.RESULTS.at(k, 0), y0_[0] + static_cast<double>(k));
    EXPECT_EQ(rs.PARAMETERS.at(k, 0), rs.PARAM_VALS[4]);
    EXPECT_EQ(rs.TEMP_CYCLE.at(k, 0), 18.0);
  }
}

}  // namespace
