// Output catalogue: codes map to their quantities, unknown codes leave 0, the
// terms make up the rates, and the lazily computed OUTPUT is what computing it
// at every evaluation would give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "model_fixture.hpp"

namespace tavix::model::testing {
namespace {

std::vector<int> allCodes() {
  std::vector<int> c(kOutputCodes);
  std::iota(c.begin(), c.end(), 1);
  return c;
}

TEST_F(ModelTest, Outputs_StateCodesGiveTheStateAsARow) {
  reset(1.0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 40, 44, 48, 52});
  const std::vector<double> y = randomState(rng);
  rates(0.0, y);
  refreshOutputs();
  EXPECT_EQ(runState().OUTPUT, y);
}

TEST_F(ModelTest, Outputs_UnknownCodesStayZeroAndRepeatsRepeat) {
  reset(1.0, {5, 0, 57, 5});
  for (int i = 0; i < 3; ++i) {
    const std::vector<double> y = randomState(rng);
    rates(i, y);
    refreshOutputs();
    EXPECT_EQ(runState().OUTPUT, (std::vector<double>{y[4], 0.0, 0.0, y[4]}));
  }
}

TEST_F(ModelTest, Outputs_EmptyListLeavesAnEmptyOutput) {
  reset(1.0, {});
  rates(0.0, randomState(rng));
  refreshOutputs();
  EXPECT_TRUE(runState().OUTPUT.empty());
}

TEST_F(ModelTest, Outputs_ComposeEveryRate) {
  struct Row {
    int eq;
    std::vector<int> plus, minus;  // code a + b + ... - c - ..., left to right
    bool exact;
  };
  const Row table[] = {
      {1, {14}, {15}, true},          {2, {43, 16}, {17, 18}, false},
      {3, {17}, {19}, true},          {4, {20}, {21}, true},
      {5, {47, 22}, {23, 24}, false}, {6, {23}, {25}, true},
      {7, {26}, {27}, true},          {8, {51, 28}, {29, 30}, false},
      {9, {29}, {31}, true},          {10, {32}, {33}, true},
      {11, {55, 34}, {35, 36}, false}, {12, {35}, {37}, true},
      {13, {56, 38}, {39}, false},    {14, {41}, {42}, true},
      {15, {45}, {46}, true},         {16, {49}, {50}, true},
      {17, {53}, {54}, true},
  };
  for (double light : {0.0, 0.3, 1.0}) {
    for (int trial = 0; trial < 10; ++trial) {
      reset(light, allCodes());
      const std::vector<double> d = rates(2.0, randomState(rng));
      refreshOutputs();
      const std::vector<double>& out = runState().OUTPUT;
      for (const Row& r : table) {
        double v = out[r.plus[0] - 1], scale = std::fabs(v);
        for (std::size_t i = 1; i < r.plus.size(); ++i) {
          v = v + out[r.plus[i] - 1];
          scale += std::fabs(out[r.plus[i] - 1]);
        }
        for (int c : r.minus) {
          v = v - out[c - 1];
          scale += std::fabs(out[c - 1]);
        }
        if (r.exact) {
          EXPECT_EQ(v, d[r.eq - 1]) << "equation " << r.eq;
        } else {
          EXPECT_NEAR(v, d[r.eq - 1], 4e-16 * scale) << "equation " << r.eq;
        }
      }
    }
  }
}

TEST_F(ModelTest, Outputs_ParameterCodesReportTheVectorInForce) {
  reset(1.0, {41, 45, 49, 53, 56});
  RunState& rs = runState();
  rs.PARAM_PET = {{62, 10, 20, 5, 'a'}, {63, 10, 20, 2, 'f'}, {64, 10, 20, 1, 'x'},
                  {65, 10, 20, -1, 'a'}, {70, 10, 20, 0, 'f'}};
  resetCaches();
  const std::vector<double> base = rs.PARAM_VALS;
  rates(15.0, randomState(rng));
  refreshOutputs();
  EXPECT_EQ(rs.OUTPUT, (std::vector<double>{5, base[62] * 2, base[63] + 1, -1, 0}));
  rates(25.0, randomState(rng));
  refreshOutputs();
  EXPECT_EQ(rs.OUTPUT, (std::vector<double>{base[61], base[62], base[63], base[64], base[69]}));
}

// OUTPUT read after any evaluation equals the catalogue computed eagerly at
// that evaluation: the lazy refresh uses the saved state, not the caller's.
TEST_F(ModelTest, Outputs_LazyRefreshMatchesTheLatestEvaluation) {
  reset(0.5, allCodes());
  RunState& rs = runState();
  setTable(rs.LD_DEF, {{0.0, 1.0}, {12.0, 0.0}});
  rs.PARAM_PET = {{8, 5.0, 15.0, 3.0, 'f'}};
  resetCaches();
  const double times[] = {1.0, 6.0, 13.0};
  std::vector<std::vector<double>> ys, eager;
  std::vector<double> d(kStates);
  for (double t : times) {
    ys.push_back(randomState(rng));
    equations(t, ys.back(), d);
    refreshOutputs();
    eager.push_back(rs.OUTPUT);
  }
  // the same evaluations again, reading OUTPUT only after the last one and
  // after the caller's state vectors have changed
  resetCaches();
  rs.kept = {};
  rs.OUTPUT.assign(kOutputCodes, 0.0);
  for (int i = 0; i < 3; ++i) equations(times[i], ys[i], d);
  for (auto& y : ys) y.assign(kStates, -1.0);
  refreshOutputs();
  for (int c = 0; c < kOutputCodes; ++c) {
    EXPECT_EQ(std::memcmp(&rs.OUTPUT[c], &eager.back()[c], sizeof(double)), 0) << "code " << c + 1;
  }
  EXPECT_NE(eager[0], eager[1]);
}

TEST_F(ModelTest, Outputs_RefreshWithoutNewEvaluationKeepsOutput) {
  reset(1.0, {1});
  refreshOutputs();  // before any evaluation: nothing to do
  EXPECT_EQ(runState().OUTPUT, std::vector<double>{0.0});
  std::vector<double> y = randomState(rng);
  rates(0.0, y);
  refreshOutputs();
  runState().OUTPUT[0] = 42;  // only a new evaluation makes OUTPUT stale again
  refreshOutputs();
  EXPECT_EQ(runState().OUTPUT[0], 42);
}

TEST_F(ModelTest, LastEvaluationWas_ComparesTimeAndStateBitwise) {
  std::vector<double> y = randomState(rng);
  EXPECT_FALSE(lastEvaluationWas(1.0, y));
  rates(1.0, y);
  EXPECT_TRUE(lastEvaluationWas(1.0, y));
  EXPECT_FALSE(lastEvaluationWas(std::nextafter(1.0, 2.0), y));
  std::vector<double> z = y;
  z[16] = std::nextafter(z[16], 100.0);
  EXPECT_FALSE(lastEvaluationWas(1.0, z));
  z = y;
  z.push_back(3.0);  // entries beyond 17 are not part of the evaluation
  EXPECT_TRUE(lastEvaluationWas(1.0, z));
  z.resize(10);
  EXPECT_FALSE(lastEvaluationWas(1.0, z));
  rates(2.0, randomState(rng));
  EXPECT_FALSE(lastEvaluationWas(1.0, y));
}

}  // namespace
}  // namespace tavix::model::testing
