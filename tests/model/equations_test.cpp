// Rate equations: a plain transcription agrees bitwise, light enters through
// LD_VAL(1) and Dark only, temperature through nothing, and bad inputs fail
// with a message that names the file at fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "model_fixture.hpp"

namespace tavix::model::testing {
namespace {

// The 17 rates written out once more, every power computed where it stands.
std::vector<double> plainRates(const std::vector<double>& yv, const std::vector<double>& pv,
                               double L) {
  // One spare element at the front lets the indices below be the 1-based numbers of P(k) and y(k).
  // P[0] and y[0] stay unset and must not be read.
  double P[71], y[18];
  for (int k = 1; k <= 70; ++k) P[k] = pv[k - 1];
  for (int k = 1; k <= 17; ++k) y[k] = yv[k - 1];
  // Light is not confined to 0..1 here: L = 1.5 gives 1 - 1.5 = -0.5, which is raised to 0, while
  // L = -0.5 gives 1.5, since there is no upper limit.
  double Dark = 1 - L;
  if (Dark < 0) Dark = 0;
  using std::pow;
  std::vector<double> d(17);
  // Results are compared by bits, so the order of operations below is part of the test: regrouping
  // a sum or product that is equal on paper can round differently in the last place.
  d[0] = L * P[1] * y[13] + P[2] * pow(y[9], P[3]) / (pow(P[4], P[3]) + pow(y[9], P[3])) -
         P[5] * y[1] / (P[6] + y[1]);
  d[1] = P[66] * y[14] + P[7] * y[1] - P[8] * y[2] + P[9] * y[3] - P[10] * y[2] / (P[11] + y[2]);
  d[2] = P[8] * y[2] - P[9] * y[3] - P[12] * y[3] / (P[13] + y[3]);
  d[3] = P[14] * pow(y[12], P[15]) / (pow(P[16], P[15]) + pow(y[12], P[15])) *
             (pow(P[17], P[18]) / (pow(P[17], P[18]) + pow(y[3], P[18]))) -
         P[19] * y[4] / (P[20] + y[4]);
  d[4] = P[67] * y[15] + P[21] * y[4] - P[22] * y[5] + P[23] * y[6] -
         (Dark * P[24] + P[25]) * (y[5] / (P[26] + y[5]));
  d[5] = P[22] * y[5] - P[23] * y[6] - (Dark * P[27] + P[28]) * (y[6] / (P[29] + y[6]));
  d[6] = P[30] * pow(y[6], P[31]) / (pow(P[32], P[31]) + pow(y[6], P[31])) -
         P[33] * y[7] / (P[34] + y[7]);
  d[7] = P[68] * y[16] + P[35] * y[7] - P[36] * y[8] + P[37] * y[9] - P[38] * y[8] / (P[39] + y[8]);
  d[8] = P[36] * y[8] - P[37] * y[9] - P[40] * y[9] / (P[41] + y[9]);
  // y(6) and y(3) stand only in denominators here, so for positive light raising either one lowers
  // the gain. Light enters twice, through y(13) and through P(43).
  d[9] = (L * P[42] * y[13] +
          (L * P[43] + P[44]) * pow(P[45], P[48]) / (pow(P[45], P[48]) + pow(y[6], P[48]))) *
             (pow(P[46], P[47]) / (pow(P[46], P[47]) + pow(y[3], P[47]))) -
         P[49] * y[10] / (P[50] + y[10]);
  d[10] = P[69] * y[17] + P[51] * y[10] - P[52] * y[11] + P[53] * y[12] -
          P[54] * y[11] / (P[55] + y[11]);
  d[11] = P[52] * y[11] - P[53] * y[12] - P[56] * y[12] / (P[57] + y[12]);
  d[12] = P[70] + Dark * P[58] - P[61] * y[13] / (P[59] + y[13]) - P[60] * L * y[13];
  d[13] = P[62] - P[5] * y[14] / (P[6] + y[14]);
  d[14] = P[63] - P[19] * y[15] / (P[20] + y[15]);
  d[15] = P[64] - P[33] * y[16] / (y[16] + P[34]);
  d[16] = P[65] - P[49] * y[17] / (y[17] + P[50]);
  return d;
}

// Unlike ==, this tells 0.0 from -0.0 and accepts two NaN values of the same bits, which the tests
// with NaN states need.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(ModelTest, Equations_AgreeBitwiseWithPlainTranscription) {
  // The values cover both ends, a partial light, and one value beyond each end, where the floor on
  // Dark acts (1.5) or Dark exceeds 1 (-0.5). Each trial draws new parameters and a new state.
  for (double light : {0.0, 0.25, 1.0, 1.5, -0.5}) {
    for (int trial = 0; trial < 20; ++trial) {
      reset(light);
      const std::vector<double> y = randomState(rng);
      const std::vector<double> d = rates(3.0, y);
      const std::vector<double> ref = plainRates(y, in.params, light);
      for (int k = 0; k < kStates; ++k) {
        EXPECT_TRUE(sameBits(d[k], ref[k]))
            << "dydt(" << k + 1 << ") light " << light << ": " << d[k] << " vs " << ref[k];
      }
    }
  }
}

// Evaluations in the order a finite-difference Jacobian makes them: the
// states that carry powers (3, 6, 9, 12) move alone, together and back, the
// Hill exponents change between evaluations, and signed zeros and NaN
// appear as bases; every evaluation still agrees bitwise with the plain
// transcription (a remembered power must never stand in for another).
TEST_F(ModelTest, Equations_SequencesOfNearbyStatesAgreeBitwise) {
  const std::vector<double> base = randomState(rng);
  std::vector<std::vector<double>> states;
  // 0 stands for the unmoved base state; other entries are 1-based state numbers. The relative
  // step of 1.5e-8 is about the square root of the double precision epsilon, the usual
  // forward-difference step, so neighbouring states differ only in their low digits.
  for (int moved : {0, 3, 6, 9, 12, 0, 3, 3, 6, 12, 9, 0}) {
    std::vector<double> y = base;
    if (moved > 0) y[moved - 1] *= 1.0 + 1.5e-8;
    states.push_back(y);
  }
  std::vector<double> both = base;
  both[2] += 1e-7;
  both[5] -= 1e-7;
  states.push_back(both);
  states.push_back(base);
  // 0.0 and -0.0 compare equal and NaN compares unequal even to itself, so a power looked up by
  // comparing bases with == is put to the test on both counts.
  for (double z : {0.0, -0.0, std::nan("")}) {
    std::vector<double> y = base;
    y[2] = y[5] = y[8] = y[11] = z;
    states.push_back(y);
  }
  // Coming back to ordinary numbers straight after the NaN state shows that no NaN lingers in
  // later rates. The list now holds 18 states.
  states.push_back(base);
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      // new Hill exponents for the same states
      std::vector<double> P = in.params;
      // reset() draws a whole new parameter set, but only its six Hill exponents are taken over;
      // the other 64 parameters return from the copy P. It also drops the Model, so the round
      // starts on a newly built one.
      reset(1.0);
      for (int k : {3, 15, 18, 31, 47, 48}) P[k - 1] = in.params[k - 1];
      in.params = P;
    }
    // The inputs stay the same within a round, so m() keeps one Model through all 18 states. That
    // continuity matters: a Model rebuilt for each state would have nothing remembered to reuse
    // wrongly.
    for (std::size_t s = 0; s < states.size(); ++s) {
      const std::vector<double> d = rates(1.0, states[s]);
      const std::vector<double> ref = plainRates(states[s], in.params, 1.0);
      for (int k = 0; k < kStates; ++k) {
        EXPECT_TRUE(sameBits(d[k], ref[k]))
            << "round " << round << " state " << s << " dydt(" << k + 1 << "): " << d[k]
            << " vs " << ref[k];
      }
    }
  }
}

// Dark is not exposed directly, so it is read through output code 38, which is Dark * P(58). The
// light and dark values in the cases are exact in binary, which allows exact comparison.
TEST_F(ModelTest, Equations_DarkIsOneMinusLightFlooredAtZero) {
  struct Case {
    double light, dark;
  };
  for (const Case c : {Case{0.25, 0.75}, Case{1.5, 0.0}, Case{-0.5, 1.5}, Case{0.0, 1.0},
                       Case{1.0, 0.0}}) {
    reset(c.light, {38});
    const std::vector<double> y = randomState(rng);
    const std::vector<double> d = rates(0.0, y);
    EXPECT_EQ(outs()[0], c.dark * in.params[57]) << "light " << c.light;
    // equation 13 uses the light value itself in its light-driven removal
    const double* P = in.params.data();  // P[k - 1] is P(k)
    const double y13 = y[12];
    // The floor applies to Dark alone: at light 1.5 the dark gain is 0 while the last term still
    // uses the full 1.5, and at -0.5 that term changes sign and adds to the rate. The terms keep
    // the order of plainRates so that the sums round alike.
    EXPECT_EQ(d[12], P[69] + c.dark * P[57] - P[60] * y13 / (P[58] + y13) - P[59] * c.light * y13)
        << "light " << c.light;
  }
}

TEST_F(ModelTest, Equations_OnlyTheFirstLightColumnCounts) {
  const std::vector<double> y = randomState(rng);
  const std::vector<double> one = rates(5.0, y);
  // The row is a time followed by three light values. The first equals the 1.0 set by SetUp, so
  // the rates must not change; the lookup still returns all three values, without the time.
  in.light = grid({{0.0, 1.0, 0.3, 7.0}});
  const std::vector<double> three = rates(5.0, y);
  EXPECT_EQ(one, three);
  EXPECT_EQ(m().lightInForce().size(), 3u);
  EXPECT_EQ(m().lightInForce()[2], 7.0);
}

TEST_F(ModelTest, Equations_TemperatureEntersNoRate) {
  const std::vector<double> y = randomState(rng);
  const std::vector<double> none = rates(5.0, y);
  EXPECT_FALSE(m().temperatureInForce().has_value());
  // At t = 5 the row starting at 4.0 is in force, hence 35. Changing the inputs makes m() build a
  // new Model, so both evaluations start fresh.
  in.temperature = grid({{0.0, 12.0}, {4.0, 35.0}});
  const std::vector<double> with = rates(5.0, y);
  EXPECT_EQ(none, with);
  ASSERT_TRUE(m().temperatureInForce().has_value());
  EXPECT_EQ(*m().temperatureInForce(), 35.0);
}

TEST_F(ModelTest, Equations_ZeroStateGivesTheConstantGains) {
  for (double light : {0.0, 0.4, 1.0}) {
    reset(light);
    const std::vector<double> d = rates(0.0, std::vector<double>(kStates, 0.0));
    const std::vector<double>& P = in.params;
    // Equation 10 is left out because its gain survives at zero: with y(6) and y(3) at 0 both
    // inhibition fractions become x / x = 1, leaving L * P(43) + P(44).
    for (int k : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}) EXPECT_EQ(d[k - 1], 0.0) << "dydt " << k;
    EXPECT_EQ(d[12], P[69] + (1 - light) * P[57]);
    // Index 61 + k - 14 runs from P(62) for equation 14 to P(65) for equation 17.
    for (int k = 14; k <= 17; ++k) EXPECT_EQ(d[k - 1], P[61 + k - 14]) << "dydt " << k;
    // A tolerance is needed because the gain is multiplied by a power and then divided by it,
    // which may not round back to the same value.
    EXPECT_NEAR(d[9], light * P[42] + P[43], 1e-13);
  }
}

TEST_F(ModelTest, Equations_ExchangeEntersStates2And3WithOppositeSigns) {
  // Zeroing these four removes all but the exchange P(8) * y(2) - P(9) * y(3). Equation 2 carries
  // it negated, and as rounding is symmetric about zero the two rates match exactly.
  for (int k : {7, 10, 12, 66}) in.params[k - 1] = 0;
  for (int trial = 0; trial < 10; ++trial) {
    const std::vector<double> d = rates(1.0, randomState(rng));
    EXPECT_EQ(d[1], -d[2]);
  }
}

TEST_F(ModelTest, Equations_ExtraStatesAreIgnoredAndSeventeenRatesWritten) {
  std::vector<double> y = randomState(rng);
  const std::vector<double> d17 = rates(0.0, y);
  y.push_back(1e300);
  // A NaN would spread into any rate that read it, so equal rates prove the extra entries are
  // unused.
  y.push_back(std::nan(""));
  std::vector<double> d(20, -1.0);
  m().equations(0.0, y, d);
  for (int k = 0; k < kStates; ++k) EXPECT_EQ(d[k], d17[k]);
  for (int k = kStates; k < 20; ++k) EXPECT_EQ(d[k], -1.0);
}

TEST_F(ModelTest, Equations_RatesIntoTheStateStorageUseTheWholeState) {
  std::vector<double> y = randomState(rng);
  const std::vector<double> want = rates(2.0, y);
  // Rate 1 lands on y(1), which rate 2 still needs, so the state has to be read in full before the
  // first rate is stored.
  m().equations(2.0, y, y);  // the same storage for both
  EXPECT_EQ(y, want);
}

TEST_F(ModelTest, Equations_SetLightTemperatureAndParametersOfTheirTime) {
  in.light = grid({{0.0, 1.0}, {12.0, 0.0}});
  in.temperature = grid({{0.0, 20.0}, {6.0, 25.0}});
  in.param_changes = {{62, 10.0, 20.0, 4.0, 'a'}};
  resetCaches();
  std::vector<double> d(kStates);
  m().equations(15.0, randomState(rng), d);
  EXPECT_EQ(m().lightInForce()[0], 0.0);
  EXPECT_EQ(*m().temperatureInForce(), 25.0);
  EXPECT_EQ(m().paramsInForce()[61], 4.0);
  // Going back from 15 to 3 checks that lookups also work against the direction of time, and that
  // P(62) returns to its base value outside its window of 10 to 20.
  m().equations(3.0, randomState(rng), d);
  EXPECT_EQ(m().lightInForce()[0], 1.0);
  EXPECT_EQ(*m().temperatureInForce(), 20.0);
  EXPECT_EQ(m().paramsInForce()[61], in.params[61]);
}

// The light and temperature of the walks below: switches at -5, 0, 6, 9,
// 12, 18, 21, 24 and 30, with the parameter changes of each walk between.
void walkSchedules(Inputs& in) {
  in.light = grid({{0.0, 1.0}, {6.0, 1.0}, {12.0, 0.0}, {18.0, 0.0}, {18.0, 0.7}, {24.0, 1.0},
                   {30.0, 0.25}, {30.0, 0.0}});
  in.temperature = grid({{-5.0, 20.0}, {9.0, 25.0}, {21.0, 18.0}});
}

// The times of a walk: every switch of the schedules and of the walks'
// parameter changes, with the doubles on either side, and `scattered` times
// anywhere in [-10, 40), shuffled; then a stretch of times close together,
// as the steps of an integration make them.
std::vector<double> walkOfTimes(std::mt19937_64& rng, int scattered) {
  const std::vector<double> switches = {-5.0, 0.0, 5.0, 6.0, 9.0, 10.0, 12.0, 15.0,
                                        18.0, 20.0, 21.0, 24.0, 25.0, 27.0, 30.0};
  std::vector<double> times;
  for (double s : switches) {
    times.push_back(s);
    times.push_back(std::nextafter(s, -1e9));
    times.push_back(std::nextafter(s, 1e9));
  }
  std::uniform_real_distribution<double> anywhere(-10.0, 40.0);
  for (int i = 0; i < scattered; ++i) times.push_back(anywhere(rng));
  std::shuffle(times.begin(), times.end(), rng);
  for (double t = -8.0; t < 36.0; t += 0.37) times.push_back(t);
  return times;
}

bool sameSpans(std::span<const double> a, std::span<const double> b) {
  return tavix::model::testing::sameBits(std::vector<double>(a.begin(), a.end()),
                                         std::vector<double>(b.begin(), b.end()));
}

// One Model evaluated along a long walk of times (forward, backward, on
// the switches and the doubles next to them, with schedule and parameter
// lookups and recorded points between the evaluations) gives at every point
// exactly what a Model built afresh gives there: the values in force it
// keeps between evaluations are never those of another time, and the
// powers it remembers (or not) are those std::pow gives.
TEST_F(ModelTest, Equations_AWalkOfTimesAgreesBitwiseWithAFreshModel) {
  walkSchedules(in);
  in.param_changes = {{62, 10.0, 20.0, 4.0, 'a'},
                      {3, 15.0, 27.0, 1.5, 'f'},
                      {58, 25.0, 5.0, 0.5, 'p'},  // endless from 25
                      {1, 40.0, 40.0, 9.0, 'a'}};  // never in force
  in.outputs = {1, 14, 24, 32, 38, 39, 41, 56};
  resetCaches();
  std::vector<double> times = walkOfTimes(rng, 200);
  for (double t = 36.0; t > -8.0; t -= 0.41) times.push_back(t);  // and back
  std::uniform_real_distribution<double> anywhere(-10.0, 40.0);

  Model& kept = m();
  std::uniform_int_distribution<int> what(0, 5);
  std::size_t i = 0;
  for (double t : times) {
    SCOPED_TRACE("point " + std::to_string(i++) + " t = " + std::to_string(t));
    const std::vector<double> y = randomState(rng);
    // lookups in between move the cursors elsewhere
    switch (what(rng)) {
      case 0: kept.LD(anywhere(rng)); break;
      case 1: kept.TEMP(anywhere(rng)); break;
      case 2: kept.param_t(anywhere(rng)); break;
      case 3: kept.outputsWithoutRates(anywhere(rng), y); break;
      default: break;
    }
    std::vector<double> d(kStates), dref(kStates);
    kept.rememberStatePowers(i % 3 != 0);  // with and without the remembered powers
    kept.equations(t, y, d);
    Model fresh(in);
    fresh.equations(t, y, dref);
    EXPECT_TRUE(sameSpans(d, dref));
    EXPECT_TRUE(sameSpans(kept.lightInForce(), fresh.lightInForce()));
    EXPECT_EQ(kept.temperatureInForce(), fresh.temperatureInForce());
    EXPECT_TRUE(sameSpans(kept.paramsInForce(), fresh.paramsInForce()));
    EXPECT_TRUE(sameSpans(kept.outputs(), fresh.outputs()));
  }
}

// A recorded point between evaluations, as the implicit methods' rows are
// recorded (every output a state or a parameter): on a walk of times, each
// point right after an evaluation elsewhere (the same span between switches,
// a switch itself, the doubles next to it, another span), one Model gives
// what a Model built afresh gives there, and the evaluation after the point
// too, whether the point kept the values in force or looked them up.
TEST_F(ModelTest, OutputsWithoutRates_AWalkOfPointsAgreesBitwiseWithAFreshModel) {
  walkSchedules(in);
  in.param_changes = {{62, 10.0, 20.0, 4.0, 'a'},
                      {63, 15.0, 27.0, 1.5, 'f'},
                      {70, 25.0, 5.0, 0.5, 'p'},  // endless from 25
                      {64, 40.0, 40.0, 9.0, 'a'}};  // never in force
  in.outputs = {1, 13, 40, 41, 45, 52, 56};
  resetCaches();
  const std::vector<double> times = walkOfTimes(rng, 100);

  Model& kept = m();
  std::uniform_real_distribution<double> near(-0.3, 0.3);
  std::size_t i = 0;
  for (double t : times) {
    SCOPED_TRACE("point " + std::to_string(i++) + " t = " + std::to_string(t));
    const std::vector<double> y = randomState(rng);
    std::vector<double> d(kStates), dref(kStates);
    // the step's evaluation: near the point, on it, or just before a switch at it
    const double before = i % 3 == 0 ? std::nextafter(t, -1e9) : i % 3 == 1 ? t + near(rng) : t;
    kept.equations(before, randomState(rng), d);
    Model fresh(in);
    EXPECT_EQ(kept.outputsWithoutRates(t, y), fresh.outputsWithoutRates(t, y));
    EXPECT_TRUE(sameSpans(kept.lightInForce(), fresh.lightInForce()));
    EXPECT_EQ(kept.temperatureInForce(), fresh.temperatureInForce());
    EXPECT_TRUE(sameSpans(kept.paramsInForce(), fresh.paramsInForce()));
    EXPECT_TRUE(sameSpans(kept.outputs(), fresh.outputs()));
    EXPECT_FALSE(kept.lastEvaluationWas(t, y));
    // the next evaluation, at the point's time
    kept.equations(t, y, d);
    fresh.equations(t, y, dref);
    EXPECT_TRUE(sameSpans(d, dref));
    EXPECT_TRUE(sameSpans(kept.paramsInForce(), fresh.paramsInForce()));
  }
}

struct FailureCase {
  const char* name;
  void (*setup)(Inputs&, std::vector<double>& y);
  const char* message;  // a part of the failure text
};

// The light schedule fails in four distinct ways: absent, present without columns, with a time
// column only, and with columns but no rows. With 9 parameters left, the message names the tenth,
// the first one lacking.
const FailureCase kFailures[] = {
    {"short state", [](Inputs&, std::vector<double>& y) { y.resize(16); },
     "The state has 16 values; the model reads state 17 (States.txt must hold 17 numbers)."},
    {"short parameters", [](Inputs& in, std::vector<double>&) { in.params.resize(9); },
     "Params.txt holds 9 numbers; the model reads parameter 10"},
    {"no LD.txt",
     [](Inputs& in, std::vector<double>&) {
       in.light.reset();
     },
     "no light schedule (no LD.txt)"},
    {"LD.txt without numbers",
     [](Inputs& in, std::vector<double>&) {
       in.light = Grid{};
     },
     "LD.txt holds no numbers"},
    {"LD.txt of times only",
     [](Inputs& in, std::vector<double>&) { in.light = grid({{0.0}, {12.0}}); },
     "LD.txt holds only times (one number a line), no light values"},
    {"light schedule of no rows",
     [](Inputs& in, std::vector<double>&) { in.light = Grid{0, 2, {}}; },
     "LD.txt: the light schedule has no rows"},
};

TEST_F(ModelTest, Equations_FailWithMessageNamingTheInput) {
  for (const FailureCase& c : kFailures) {
    reset();
    std::vector<double> y = randomState(rng);
    c.setup(in, y);
    resetCaches();
    std::vector<double> d(kStates, 0.0);
    try {
      m().equations(1.0, y, d);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const Failure& f) {
      EXPECT_NE(std::string(f.what()).find(c.message), std::string::npos)
          << c.name << ": " << f.what();
    }
    // This call is outside the try, so building the Model from the bad inputs must not throw; the
    // failure has to come from equations(). A failed evaluation must not count as the latest one.
    EXPECT_FALSE(m().lastEvaluationWas(1.0, y)) << c.name;
  }
}

TEST_F(ModelTest, Equations_FailingEvaluationStillReplacesLookups) {
  in.temperature = grid({{0.0, 17.0}});
  std::vector<double> y = randomState(rng);
  y.resize(5);
  std::vector<double> d(kStates);
  // The state is too short to evaluate, yet the light, temperature and parameters of t = 2 must
  // already be in place, so the lookups have to come before the check of the state's length.
  EXPECT_THROW(m().equations(2.0, y, d), Failure);
  EXPECT_EQ(m().lightInForce().size(), 1u);
  EXPECT_EQ(*m().temperatureInForce(), 17.0);
  EXPECT_EQ(m().paramsInForce().size(), static_cast<std::size_t>(kParams));
}

TEST_F(ModelTest, Pattern_CoversEveryStateEachRateReads) {
  // a state j is read by rate i exactly when perturbing y(j) can move dydt(i)
  in = {};
  // Light 0.6 leaves Dark at 0.4, so both light-driven and dark-driven terms are active. At light
  // 0, y(13) would not move rate 1 and its entry would look wrong.
  in.light = grid({{0.0, 0.6}});
  in.params = randomParams(rng);
  const auto pattern = Model::jacobianPattern();
  ASSERT_EQ(pattern.size(), 17u);
  const std::vector<double> y = randomState(rng);
  std::vector<double> d0(kStates), d1(kStates);
  m().equations(0.0, y, d0);
  for (int j = 0; j < kStates; ++j) {
    std::vector<double> yj = y;
    yj[j] *= 1.5;
    m().equations(0.0, yj, d1);
    for (int i = 0; i < kStates; ++i) {
      ASSERT_EQ(pattern[i].size(), 17u);
      // The comparison works both ways: a missing entry fails, and so does a superfluous one. Row
      // 1, for example, must mark exactly states 1, 9 and 13. The diagonal is required whether or
      // not the rate moves.
      EXPECT_EQ(pattern[i][j], d1[i] != d0[i] || i == j) << "rate " << i + 1 << " state " << j + 1;
    }
  }
}

}  // namespace
}  // namespace tavix::model::testing
