// Parameter and state perturbations: windows, file order, index rules, and the
// cached lookup agreeing bitwise with a walk over all records at every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>
#include <random>
#include <string>
#include <vector>

#include "model_fixture.hpp"

namespace tavix::model::testing {
namespace {

class PerturbationTest : public ModelTest {
 protected:
  void records(std::vector<ParamChange> pet) {
    in.param_changes = std::move(pet);
    resetCaches();
  }
  std::vector<double> paramsAt(double t) {
    const auto v = m().param_t(t);
    return {v.begin(), v.end()};
  }
  std::vector<double> naiveParams(double t) { return walkParams(in, t); }
};

TEST_F(PerturbationTest, ParamT_WindowIncludesOnAndExcludesOff) {
  records({{5, 24, 48, 9, 'a'}});
  struct Case {
    double t;
    bool in;
  };
  for (const Case c : {Case{24, true}, Case{47.99, true}, Case{48, false}, Case{23.99, false},
                       Case{30, true}, Case{1e6, false}}) {
    EXPECT_EQ(m().param_t(c.t)[4] == 9, c.in) << "t = " << c.t;
  }
}

TEST_F(PerturbationTest, ParamT_OnAfterOffHasNoEnd) {
  records({{5, 48, 0, 9, 'a'}});
  for (double t : {48.0, 100.0, 1e12}) EXPECT_EQ(m().param_t(t)[4], 9) << t;
  for (double t : {0.0, 47.0, -1.0}) EXPECT_NE(m().param_t(t)[4], 9) << t;
}

TEST_F(PerturbationTest, ParamT_OnEqualOffIsNeverInForce) {
  records({{5, 10, 10, 9, 'a'}});
  for (double t : {9.0, 10.0, 11.0}) EXPECT_EQ(paramsAt(t), in.params);
}

TEST_F(PerturbationTest, ParamT_NoRecordsGivesTheBaseVector) {
  EXPECT_EQ(paramsAt(3.0), in.params);
}

TEST_F(PerturbationTest, ParamT_RecordsActInFileOrder) {
  records({{7, 0, 10, 2, 'a'}, {7, 0, 10, 3, 'f'}});
  EXPECT_EQ(m().param_t(5)[6], 6);
  records({{7, 0, 10, 3, 'f'}, {7, 0, 10, 2, 'a'}});
  EXPECT_EQ(m().param_t(5)[6], 2);
  in.params[2] = 3;
  records({{3, 0, 10, -5, 'x'}, {4, 0, 10, 0, 'f'}});
  EXPECT_EQ(m().param_t(5)[2], -2);  // parameters have no floor
  EXPECT_EQ(m().param_t(5)[3], 0);
}

TEST_F(PerturbationTest, ParamT_SetBeyondTheEndLengthensWithZeros) {
  records({{73, 0, 10, 4, 'a'}});
  const auto v = paramsAt(5);
  ASSERT_EQ(v.size(), 73u);
  EXPECT_EQ(v[70], 0);
  EXPECT_EQ(v[71], 0);
  EXPECT_EQ(v[72], 4);
  EXPECT_EQ(paramsAt(20).size(), 70u);
}

TEST_F(PerturbationTest, ParamT_BadParameterNumbersFailOnlyWhileInForce) {
  struct Case {
    ParamChange r;
    const char* message;
  };
  const Case cases[] = {
      {{0, 10, 20, 1, 'a'}, "names parameter 0; parameter numbers start at 1 (Params.txt holds 70 numbers)"},
      {{-3, 10, 20, 1, 'x'}, "names parameter -3"},
      {{71, 10, 20, 2, 'f'}, "names parameter 71, beyond the end (Params.txt holds 70 numbers)"},
      {{90, 10, 20, 2, '+'}, "names parameter 90, beyond the end"},
      {{2000000000, 10, 20, 2, 'a'}, "at most 100000"},
  };
  for (const Case& c : cases) {
    records({c.r});
    EXPECT_NO_THROW(m().param_t(5));
    EXPECT_NO_THROW(m().param_t(20));
    try {
      m().param_t(15);
      ADD_FAILURE() << c.message << ": no failure";
    } catch (const Failure& f) {
      EXPECT_NE(std::string(f.what()).find(c.message), std::string::npos) << f.what();
      EXPECT_NE(std::string(f.what()).find("At t = 15 h"), std::string::npos) << f.what();
    }
  }
}

// Random record sets over a few edge times (so that windows share edges and
// overlap), looked up at random times, at the edges, around them and at
// non-finite times, in an order that jumps back and forth.
TEST_F(PerturbationTest, ParamT_EqualsAWalkOverAllRecords) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  const double grid[] = {0, 6, 12, 12, 24, 30.5, 48, -inf, inf, nan};
  // wide sets spread over all entries (and a few beyond the end); narrow sets
  // pile several records on the same entries
  std::uniform_int_distribution<int> pick(0, 9), wide(1, 75), narrow(1, 3), count(0, 25),
      kind(0, 2);
  std::uniform_real_distribution<double> size(-2, 3), tdist(-10, 60);
  for (int set = 0; set < 200; ++set) {
    std::vector<ParamChange> pet(count(rng));
    for (ParamChange& r : pet) {
      r.param = set % 2 ? wide(rng) : narrow(rng);
      r.on = grid[pick(rng)];
      r.off = grid[pick(rng)];
      r.size = size(rng);
      r.type = "afx"[kind(rng)];
      if (r.param > 70 && r.type != 'a') r.param = 70;  // errors are tested above
    }
    records(pet);
    std::vector<double> times;
    for (double g : grid) {
      times.push_back(g);
      times.push_back(std::nextafter(g, -inf));
      times.push_back(std::nextafter(g, inf));
    }
    for (int i = 0; i < 40; ++i) times.push_back(tdist(rng));
    std::shuffle(times.begin(), times.end(), rng);
    for (double t : times) {
      const std::vector<double> want = naiveParams(t);
      const std::vector<double> got = paramsAt(t);
      ASSERT_EQ(got.size(), want.size()) << "set " << set << " t = " << t;
      ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0)
          << "set " << set << " t = " << t;
    }
  }
}

// Windows far past the times looked up so far are left out of the cache and
// come in once a lookup (or a search for switches) reaches them: a run that
// goes forward, then jumps far ahead and back, sees every record in force
// bitwise as a walk over all of them, and every window edge inside the range
// it asks for.
TEST_F(PerturbationTest, ParamT_FarWindowsComeInWhenALookupReachesThem) {
  const double inf = std::numeric_limits<double>::infinity();
  std::uniform_int_distribution<int> param(1, 70), kind(0, 2);
  std::uniform_real_distribution<double> size(0.5, 2), expo(-1, 7);
  std::vector<ParamChange> pet;
  for (int i = 0; i < 300; ++i) {
    // starts from 0.1 h to 1e7 h, a few endless, a few negative
    const double on = (i % 17 == 0 ? -1 : 1) * std::pow(10.0, expo(rng));
    const double off = i % 11 == 0 ? on - 1 : on + std::pow(10.0, expo(rng) - 2);
    pet.push_back({param(rng), on, off, size(rng), "afx"[kind(rng)]});
  }
  pet.push_back({5, inf, 0, 3, 'a'});  // in force at +inf only
  records(pet);
  // a pointer handed out before the cache grows keeps its values
  const std::span<const double> early = m().param_t(0.05);
  const std::vector<double> early_values(early.begin(), early.end());
  std::vector<double> times;
  for (double t = 0.05; t < 2e7; t *= 1.7) times.push_back(t);
  for (double t = 3e7; t > -2e7; t -= 7.3e5) times.push_back(t);
  for (const ParamChange& r : pet) times.insert(times.end(), {r.on, r.off});
  times.push_back(inf);
  for (double t : times) {
    const std::vector<double> want = naiveParams(t);
    const std::vector<double> got = paramsAt(t);
    ASSERT_EQ(got.size(), want.size()) << "t = " << t;
    ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0) << "t = " << t;
  }
  EXPECT_EQ(std::vector<double>(early.begin(), early.end()), early_values);

  // the switches of a range past every lookup so far: all the edges inside it
  const struct {
    double a, b;
  } ranges[] = {{0, 10}, {10, 1e3}, {-5, 1e5}, {1e5, 2e7}, {0, inf}};
  for (const auto& r : ranges) {
    records(pet);  // a fresh model: its cache has seen no lookup
    (void)m().param_t(0);
    std::vector<double> want;
    for (const ParamChange& c : pet) {
      for (double e : {c.on, c.off}) {
        const bool edge = e == c.on ? c.on != c.off : c.on < c.off;
        if (edge && r.a < e && e < r.b) want.push_back(e);
      }
    }
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    const std::vector<double> got = m().discontinuities(r.a, r.b);
    std::vector<double> windows;  // the light rows of the fixture are no window edges
    std::set_intersection(got.begin(), got.end(), want.begin(), want.end(),
                          std::back_inserter(windows));
    EXPECT_EQ(windows, want) << r.a << " .. " << r.b;
  }
}

TEST_F(PerturbationTest, ParamT_RecordsWithNaNBoundsAreNeverInForce) {
  const double nan = std::nan("");
  records({{5, nan, 10, 9, 'a'}, {6, 0, nan, 9, 'a'}});
  for (double t : {-1.0, 0.0, 5.0, 20.0, nan}) EXPECT_EQ(paramsAt(t), in.params);
  EXPECT_TRUE(m().discontinuities(1, 100).empty());  // the light row at 0 lies outside
}

TEST_F(PerturbationTest, StateT_AppliesRecordsAtExactlyT) {
  struct Case {
    const char* name;
    std::vector<StateChange> pet;
    double t;
    int state;     // 1-based entry to look at
    double value;  // expected value after the changes
  };
  const Case cases[] = {
      {"add below zero floors", {{3, 10, -5, 'x'}}, 10, 3, 0},
      {"set negative floors", {{3, 10, -1, 'a'}}, 10, 3, 0},
      {"factor zero", {{3, 10, 0, 'f'}}, 10, 3, 0},
      {"set", {{2, 10, 7.5, 'a'}}, 10, 2, 7.5},
      {"file order", {{2, 10, 2, 'a'}, {2, 10, 3, 'f'}, {2, 10, 1, 'x'}}, 10, 2, 7},
      {"floor after each change", {{2, 10, -9, 'x'}, {2, 10, 4, 'x'}}, 10, 2, 4},
      {"other time untouched", {{2, 10.0000001, 9, 'a'}}, 10, 2, 3},
  };
  for (const Case& c : cases) {
    in.state_changes = c.pet;
    std::vector<double> y(kStates, 3.0);
    const std::vector<double> out = m().state_t(y, c.t);
    ASSERT_EQ(out.size(), y.size()) << c.name;
    EXPECT_EQ(out[c.state - 1], c.value) << c.name;
    for (int k = 0; k < kStates; ++k) {
      if (k != c.state - 1) {
        EXPECT_EQ(out[k], 3.0) << c.name;
      }
    }
  }
}

TEST_F(PerturbationTest, StateT_IndexRules) {
  in.state_changes = {{19, 5, 2, 'a'}};
  const std::vector<double> longer = m().state_t(std::vector<double>(kStates, 1.0), 5);
  ASSERT_EQ(longer.size(), 19u);
  EXPECT_EQ(longer[17], 0);
  EXPECT_EQ(longer[18], 2);
  for (StateChange r : {StateChange{0, 5, 1, 'a'}, StateChange{18, 5, 1, 'f'}, StateChange{18, 5, 1, 'x'}}) {
    in.state_changes = {r};
    EXPECT_THROW(m().state_t(std::vector<double>(kStates, 1.0), 5), Failure) << r.state;
    EXPECT_NO_THROW(m().state_t(std::vector<double>(kStates, 1.0), 6)) << r.state;
  }
}

TEST_F(PerturbationTest, Discontinuities_LightRowsAndWindowEdgesInside) {
  in.light = grid({{0, 1}, {12, 0}, {12, 0.5}, {24, 1}, {36, 0}});
  in.temperature = grid({{0, 20}, {7, 30}});
  records({{5, 24, 30, 1, 'a'}, {6, 40, 3, 1, 'a'}, {7, 9, 9, 1, 'a'}});
  EXPECT_EQ(m().discontinuities(0, 36), (std::vector<double>{12, 24, 30}));
  // before its first row the schedule gives the first row's light: 0 is no switch
  EXPECT_EQ(m().discontinuities(-1, 100), (std::vector<double>{12, 24, 30, 36, 40}));
  EXPECT_TRUE(m().discontinuities(12, 24).empty());
  in.light.reset();
  EXPECT_EQ(m().discontinuities(0, 36), (std::vector<double>{24, 30}));
}

// Only rows where the light that drives the model changes are switches: a
// row repeating the light in force, a pulse of zero length (two rows at one
// time) and a change of the second channel alone change no rate.
TEST_F(PerturbationTest, Discontinuities_OnlyWhereTheDrivingLightChanges) {
  records({});
  struct Case {
    const char* what;
    std::vector<std::vector<double>> light;
    std::vector<double> switches;
  };
  const Case cases[] = {
      {"repeated value", {{0, 1}, {6, 1}, {12, 0}, {18, 0}, {24, 1}}, {12, 24}},
      {"zero-length pulse", {{0, 1}, {10, 0}, {10, 1}, {24, 1}}, {}},
      {"pulse of 2 h", {{0, 1}, {10, 0}, {12, 1}}, {10, 12}},
      {"second channel only", {{0, 1, 0}, {5, 1, 1}, {12, 0, 1}}, {12}},
      {"equal times, new value", {{0, 1}, {10, 0.5}, {10, 0}}, {10}},
      {"NaN light", {{0, 1}, {10, std::nan("")}}, {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    in.light = grid(c.light);
    EXPECT_EQ(m().discontinuities(-1, 100), c.switches);
  }
}

// New values copied into the same parameter vector (same storage, same
// size) reach the next Model; a Model built before keeps the values it was
// built from, with and without parameter windows.
TEST_F(PerturbationTest, NewValuesInTheSameVectorReachTheNextModel) {
  for (const bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "with parameter windows" : "without parameter windows");
    in.params.assign(kParams, 1.0);
    in.param_changes.clear();
    if (windows) in.param_changes = {{5, 10, 20, 3, 'f'}};
    const double* storage = in.params.data();
    Model before(in);
    const std::vector<double> y(kStates, 0.5);
    std::vector<double> d(kStates);
    before.equations(15, y, d);
    EXPECT_EQ(before.paramsInForce()[0], 1.0);

    std::fill(in.params.begin(), in.params.end(), 2.0);
    ASSERT_EQ(in.params.data(), storage);
    Model after(in);
    after.equations(15, y, d);
    EXPECT_EQ(after.paramsInForce()[0], 2.0);
    EXPECT_EQ(after.paramsInForce()[4], windows ? 6.0 : 2.0);
    EXPECT_EQ(after.param_t(0)[4], 2.0);
    before.equations(15, y, d);
    EXPECT_EQ(before.paramsInForce()[0], 1.0);
    EXPECT_EQ(before.paramsInForce()[4], windows ? 3.0 : 1.0);
  }
}

TEST_F(PerturbationTest, PerturbedParamsAreDistinctAndAscending) {
  records({{7, 0, 1, 2, 'a'}, {3, 1, 2, 3, 'f'}, {7, 2, 3, 4, 'A'}, {12, 3, 4, 5, '+'},
           {3, 4, 5, 6, 'F'}});
  EXPECT_EQ(m().perturbedParams(), (std::vector<int>{3, 7, 12}));
  records({});
  EXPECT_TRUE(m().perturbedParams().empty());
}

}  // namespace
}  // namespace tavix::model::testing
