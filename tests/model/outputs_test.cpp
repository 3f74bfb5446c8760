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

// Listing the codes from 1 upwards puts code c at index c - 1 of OUTPUT, which the tests below
// rely on.
std::vector<int> allCodes() {
  std::vector<int> c(kOutputCodes);
  std::iota(c.begin(), c.end(), 1);
  return c;
}

// The catalogue written out once more, every power computed where it stands.
std::vector<double> plainOutputs(const std::vector<double>& yv, const std::vector<double>& pv,
                                 double L) {
  double P[71], y[18];
  for (int k = 1; k <= 70; ++k) P[k] = pv[k - 1];
  for (int k = 1; k <= 17; ++k) y[k] = yv[k - 1];
  double Dark = 1 - L;
  if (Dark < 0) Dark = 0;
  using std::pow;
  // Indexed by code, so o[0] is unused and codes 1 to 56 fill the rest.
  std::vector<double> o(57);
  for (int k = 1; k <= 13; ++k) o[k] = y[k];
  o[14] = L * P[1] * y[13] + P[2] * pow(y[9], P[3]) / (pow(P[4], P[3]) + pow(y[9], P[3]));
  o[15] = P[5] * y[1] / (P[6] + y[1]);
  o[16] = P[7] * y[1];
  // The exchange is one net value that may be negative: it leaves state 2 and enters state 3.
  // Codes 23, 29 and 35 do the same for the pairs 5 and 6, 8 and 9, 11 and 12.
  o[17] = P[8] * y[2] - P[9] * y[3];
  o[18] = P[10] * y[2] / (P[11] + y[2]);
  o[19] = P[12] * y[3] / (P[13] + y[3]);
  o[20] = P[14] * pow(y[12], P[15]) / (pow(P[16], P[15]) + pow(y[12], P[15])) *
          (pow(P[17], P[18]) / (pow(P[17], P[18]) + pow(y[3], P[18])));
  o[21] = P[19] * y[4] / (P[20] + y[4]);
  o[22] = P[21] * y[4];
  o[23] = P[22] * y[5] - P[23] * y[6];
  o[24] = (Dark * P[24] + P[25]) * (y[5] / (P[26] + y[5]));
  o[25] = (Dark * P[27] + P[28]) * (y[6] / (P[29] + y[6]));
  o[26] = P[30] * pow(y[6], P[31]) / (pow(P[32], P[31]) + pow(y[6], P[31]));
  o[27] = P[33] * y[7] / (P[34] + y[7]);
  o[28] = P[35] * y[7];
  o[29] = P[36] * y[8] - P[37] * y[9];
  o[30] = P[38] * y[8] / (P[39] + y[8]);
  o[31] = P[40] * y[9] / (P[41] + y[9]);
  o[32] = (L * P[42] * y[13] +
           (L * P[43] + P[44]) * pow(P[45], P[48]) / (pow(P[45], P[48]) + pow(y[6], P[48]))) *
          (pow(P[46], P[47]) / (pow(P[46], P[47]) + pow(y[3], P[47])));
  o[33] = P[49] * y[10] / (P[50] + y[10]);
  o[34] = P[51] * y[10];
  o[35] = P[52] * y[11] - P[53] * y[12];
  o[36] = P[54] * y[11] / (P[55] + y[11]);
  o[37] = P[56] * y[12] / (P[57] + y[12]);
  o[38] = Dark * P[58];
  // Both removals of state 13 are summed into one code here, whereas plainRates subtracts them one
  // after the other; the two can differ in the last place.
  o[39] = P[61] * y[13] / (P[59] + y[13]) + P[60] * L * y[13];
  o[40] = y[14];
  o[41] = P[62];
  o[42] = P[5] * y[14] / (P[6] + y[14]);
  o[43] = P[66] * y[14];
  o[44] = y[15];
  o[45] = P[63];
  o[46] = P[19] * y[15] / (P[20] + y[15]);
  o[47] = P[67] * y[15];
  o[48] = y[16];
  o[49] = P[64];
  // The addends of the denominator stand in the other order than in plainRates, which changes no
  // bit, since floating-point addition is commutative.
  o[50] = P[33] * y[16] / (P[34] + y[16]);
  o[51] = P[68] * y[16];
  o[52] = y[17];
  o[53] = P[65];
  o[54] = P[49] * y[17] / (P[50] + y[17]);
  o[55] = P[69] * y[17];
  o[56] = P[70];
  return o;
}

TEST_F(ModelTest, Outputs_AgreeBitwiseWithPlainCatalogue) {
  for (double light : {0.0, 0.25, 1.0, 1.5}) {
    for (int trial = 0; trial < 10; ++trial) {
      reset(light, allCodes());
      const std::vector<double> y = randomState(rng);
      // The returned rates are not needed; the call makes this the latest evaluation, the one that
      // OUTPUT describes.
      rates(1.0, y);
      const std::vector<double> ref = plainOutputs(y, in.params, light);
      for (int c = 1; c <= kOutputCodes; ++c) {
        EXPECT_EQ(std::memcmp(&outs()[c - 1], &ref[c], sizeof(double)), 0)
            << "code " << c << " light " << light;
      }
    }
  }
}

TEST_F(ModelTest, Outputs_StateCodesGiveTheStateAsARow) {
  // States 14 to 17 have the codes 40, 44, 48 and 52, so this list yields all 17 states in state
  // order and can be compared with y directly.
  reset(1.0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 40, 44, 48, 52});
  const std::vector<double> y = randomState(rng);
  rates(0.0, y);
  EXPECT_EQ(outs(), y);
}

TEST_F(ModelTest, Outputs_UnknownCodesStayZeroAndRepeatsRepeat) {
  // 0 and 57 lie just outside the codes 1 to 56 of plainOutputs. Repeating the evaluation with new
  // states shows that their places stay 0 and that both places of code 5 follow the new y(5).
  reset(1.0, {5, 0, 57, 5});
  for (int i = 0; i < 3; ++i) {
    const std::vector<double> y = randomState(rng);
    rates(i, y);
    EXPECT_EQ(outs(), (std::vector<double>{y[4], 0.0, 0.0, y[4]}));
  }
}

TEST_F(ModelTest, Outputs_EmptyListLeavesAnEmptyOutput) {
  reset(1.0, {});
  rates(0.0, randomState(rng));
  EXPECT_TRUE(outs().empty());
}

TEST_F(ModelTest, Outputs_ComposeEveryRate) {
  struct Row {
    int eq;
    std::vector<int> plus, minus;  // code a + b + ... - c - ..., left to right
    // True where adding the codes left to right repeats the operations of the rate itself.
    // Equations 2, 5, 8 and 11 subtract an exchange that was already rounded as a difference, and
    // equation 13 a removal rounded as a sum, so these match only within rounding.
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
      const std::vector<double>& out = outs();
      for (const Row& r : table) {
        // scale adds up the magnitudes of the terms, because rounding error follows their size and
        // not that of the result: terms of 10 and 9.99 leave 0.01, but the tolerance is 4e-16 *
        // 19.99, about 8e-15.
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
  // In each entry the window is 10 to 20 and the last two items are size and type: 'a' puts the
  // size in place of the parameter, 'f' multiplies by it and 'x' adds it. So P(62) becomes 5,
  // P(63) doubles, P(64) gains 1, P(65) becomes -1 and P(70) times 0 is 0.
  in.param_changes = {{62, 10, 20, 5, 'a'}, {63, 10, 20, 2, 'f'}, {64, 10, 20, 1, 'x'},
                  {65, 10, 20, -1, 'a'}, {70, 10, 20, 0, 'f'}};
  resetCaches();
  const std::vector<double> base = in.params;
  rates(15.0, randomState(rng));
  EXPECT_EQ(outs(), (std::vector<double>{5, base[62] * 2, base[63] + 1, -1, 0}));
  // At 25 the windows are over, and the base values must return unchanged.
  rates(25.0, randomState(rng));
  EXPECT_EQ(outs(), (std::vector<double>{base[61], base[62], base[63], base[64], base[69]}));
}

// OUTPUT read after any evaluation equals the catalogue computed eagerly at
// that evaluation: the lazy refresh uses the saved state, not the caller's.
TEST_F(ModelTest, Outputs_LazyRefreshMatchesTheLatestEvaluation) {
  reset(0.5, allCodes());
  in.light = grid({{0.0, 1.0}, {12.0, 0.0}});
  in.param_changes = {{8, 5.0, 15.0, 3.0, 'f'}};
  resetCaches();
  // The three times fall under different conditions: light with the base P(8), light with P(8)
  // tripled, and darkness with P(8) tripled. An OUTPUT computed with the lookups of the wrong time
  // would therefore show.
  const double times[] = {1.0, 6.0, 13.0};
  std::vector<std::vector<double>> ys, eager;
  std::vector<double> d(kStates);
  for (double t : times) {
    ys.push_back(randomState(rng));
    m().equations(t, ys.back(), d);
    // Reading after each evaluation forces OUTPUT to be computed there and then, which gives the
    // reference rows.
    eager.push_back(outs());
  }
  // the same evaluations again, reading OUTPUT only after the last one and
  // after the caller's state vectors have changed
  resetCaches();
  for (int i = 0; i < 3; ++i) m().equations(times[i], ys[i], d);
  // The vectors are overwritten in place, so a Model that had kept only a reference to the
  // caller's state would now compute from -1.
  for (auto& y : ys) y.assign(kStates, -1.0);
  for (int c = 0; c < kOutputCodes; ++c) {
    EXPECT_EQ(std::memcmp(&outs()[c], &eager.back()[c], sizeof(double)), 0) << "code " << c + 1;
  }
  // Guards the test itself: if the reference rows were alike, a stale OUTPUT could pass unnoticed.
  EXPECT_NE(eager[0], eager[1]);
}

TEST_F(ModelTest, Outputs_RefreshWithoutNewEvaluationKeepsOutput) {
  reset(1.0, {1});
  EXPECT_EQ(outs(), std::vector<double>{0.0});  // before any evaluation: zeros
  std::vector<double> y = randomState(rng);
  rates(0.0, y);
  const double y1 = outs()[0];
  EXPECT_EQ(y1, y[0]);
  // Equal addresses show that a second read without a new evaluation hands out the same storage.
  EXPECT_EQ(m().outputs().data(), m().outputs().data());  // one view, not recomputed
  y[0] += 1;  // the caller's state changing afterwards changes nothing
  EXPECT_EQ(outs()[0], y1);
}

TEST_F(ModelTest, LastEvaluationWas_ComparesTimeAndStateBitwise) {
  std::vector<double> y = randomState(rng);
  // Before the first evaluation there is nothing to match, whatever the time and state.
  EXPECT_FALSE(m().lastEvaluationWas(1.0, y));
  rates(1.0, y);
  EXPECT_TRUE(m().lastEvaluationWas(1.0, y));
  // nextafter gives the adjacent double, so the smallest possible change in time, or below in
  // state 17, must already count as different.
  EXPECT_FALSE(m().lastEvaluationWas(std::nextafter(1.0, 2.0), y));
  std::vector<double> z = y;
  z[16] = std::nextafter(z[16], 100.0);
  EXPECT_FALSE(m().lastEvaluationWas(1.0, z));
  z = y;
  z.push_back(3.0);  // entries beyond 17 are not part of the evaluation
  EXPECT_TRUE(m().lastEvaluationWas(1.0, z));
  // With 10 entries the state cannot match an evaluation of 17, even though those 10 are equal.
  z.resize(10);
  EXPECT_FALSE(m().lastEvaluationWas(1.0, z));
  // Just the latest evaluation is remembered, so the earlier pair no longer matches.
  rates(2.0, randomState(rng));
  EXPECT_FALSE(m().lastEvaluationWas(1.0, y));
}

}  // namespace
}  // namespace tavix::model::testing
