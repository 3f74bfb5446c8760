// Inputs far outside real use: many overlapping parameter windows, parameter
// and state numbers in the billions, rates written over the state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "model_fixture.hpp"

namespace tavix::model::testing {
namespace {

void expectBitwiseEqual(std::span<const double> got, const std::vector<double>& want, double t) {
  ASSERT_EQ(got.size(), want.size()) << "t = " << t;
  EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0) << "t = " << t;
}

// Nested and staggered windows, every one overlapping many others, on a few
// entries of every kind of change.
std::vector<ParamChange> overlappingWindows(int n) {
  std::vector<ParamChange> pet;
  pet.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double on = 0.5 * i;
    const double off = i % 2 ? 2.0 * n - 0.5 * i : on + 0.25 * n;  // nested / staggered
    const char type = "afx"[i % 3];
    const double size = type == 'f' ? 1.0 + 1e-4 * (i % 7) : 0.001 * (i % 11);
    pet.push_back({1 + (i * 7) % 70, on, off, size, type});
  }
  return pet;
}

class ModelRobustnessTest : public ModelTest {};

TEST_F(ModelRobustnessTest, ParamT_TenThousandOverlappingWindowsMatchAWalk) {
  constexpr int kWindows = 10000;
  in.param_changes = overlappingWindows(kWindows);
  resetCaches();
  // the first lookup builds the cache over all 20000 edges
  for (double t : {-1.0, 0.0, 0.25, 1234.5, 2499.75, 2500.0, 4999.5, 5000.0, 7500.25, 15000.0,
                   19999.0, 20000.0, 1e9}) {
    expectBitwiseEqual(m().param_t(t), walkParams(in, t), t);
  }
}

TEST_F(ModelRobustnessTest, ParamT_OverlappingWindowsMatchAWalkAtEveryEdge) {
  in.param_changes = overlappingWindows(300);
  resetCaches();
  std::vector<double> times;
  for (const ParamChange& r : in.param_changes) {
    for (double e : {r.on, r.off}) {
      times.push_back(e);
      times.push_back(std::nextafter(e, -1e300));
    }
  }
  for (double t : times) expectBitwiseEqual(m().param_t(t), walkParams(in, t), t);
}

// Windows by the hundred thousand, as a sweep generator writes them: all on
// one entry, identical or open-ended one after the other (in file order and
// against it), or all past the times a run reaches. Each vector in force is
// the walk's, bit for bit, along a forward pass over every edge (as a run
// goes), and back again.
TEST_F(ModelRobustnessTest, ParamT_HundredThousandsOfWindowsOnOneEntryMatchAWalk) {
  const auto identical = [](int n) {
    std::vector<ParamChange> pet;
    for (int i = 0; i < n; ++i) pet.push_back({5, 10, 20, i % 2 ? 1.0000001 : 1e-9, "fx"[i % 2]});
    return pet;
  };
  const auto openEnded = [](int n, bool reversed) {
    std::vector<ParamChange> pet;
    for (int i = 0; i < n; ++i) {
      const int k = reversed ? n - 1 - i : i;
      pet.push_back({7, 0.001 * k, -1, k % 3 ? 1.0 + 1e-7 * (k % 5) : 1e-6, "ffx"[k % 3]});
    }
    return pet;
  };
  const auto pastTheRun = [](int n) {
    std::vector<ParamChange> pet;
    for (int i = 0; i < n; ++i) pet.push_back({1 + i % 70, 1e6 + i, 1e6 + i + 0.5, 2.0, 'f'});
    return pet;
  };
  const struct {
    const char* name;
    std::vector<ParamChange> pet;
    std::vector<double> probes;  // checked against the walk
    double scanTo;               // every edge below it is looked up in order
  } cases[] = {
      {"200,000 identical windows", identical(200000), {0, 10, 15, 19.999, 20, 30}, 100},
      {"160,000 open-ended windows in file order", openEnded(160000, false),
       {-1, 0, 0.0005, 1, 80.0005, 159.999, 1e9}, 1e9},
      {"3,000 open-ended windows against file order", openEnded(3000, true),
       {0, 1.5, 2.999, 3}, 1e9},
      {"1,000,000 windows past the run", pastTheRun(1000000), {0, 500, 999999.9}, 1e5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in.param_changes = c.pet;
    resetCaches();
    std::vector<double> edges;
    for (const ParamChange& r : c.pet) {
      for (double e : {r.on, r.off}) {
        if (e < c.scanTo) edges.push_back(e);
      }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    Model& model = m();  // once: m() compares the inputs at every call
    for (double e : edges) (void)model.param_t(e);  // forward over every edge
    for (double t : c.probes) expectBitwiseEqual(model.param_t(t), walkParams(in, t), t);
    for (auto it = c.probes.rbegin(); it != c.probes.rend(); ++it) {
      expectBitwiseEqual(model.param_t(*it), walkParams(in, *it), *it);  // and back
    }
  }
}

// A set record naming a number in the billions would lengthen the vector by
// gigabytes: it fails with a message when it comes into force, through the
// evaluation of the rates as in a run.
TEST_F(ModelRobustnessTest, Equations_SetRecordOfAHugeParameterNumberFailsWithAMessage) {
  in.param_changes = {{2000000000, 10, 20, 1.0, 'a'}};
  resetCaches();
  const std::vector<double> y = randomState(rng);
  std::vector<double> d(kStates);
  EXPECT_NO_THROW(m().equations(5, y, d));
  try {
    m().equations(15, y, d);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    const std::string m = f.what();
    EXPECT_NE(m.find("parameter 2000000000"), std::string::npos) << m;
    EXPECT_NE(m.find("at most 100000"), std::string::npos) << m;
  }
  EXPECT_NO_THROW(m().equations(25, y, d));
}

TEST_F(ModelRobustnessTest, StateT_SetRecordOfAHugeStateNumberFailsWithAMessage) {
  in.state_changes = {{2000000000, 12, 1.0, 'a'}};
  const std::vector<double> y = randomState(rng);
  EXPECT_EQ(m().state_t(y, 11), y);
  try {
    m().state_t(y, 12);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    const std::string m = f.what();
    EXPECT_NE(m.find("state 2000000000"), std::string::npos) << m;
    EXPECT_NE(m.find("at most 100000"), std::string::npos) << m;
  }
}

// Rates written into the state's own storage: the same rates and the same
// outputs as with separate storage, in light and in the dark.
TEST_F(ModelRobustnessTest, Equations_SameStorageForStateAndRatesGivesTheSameRates) {
  std::vector<int> ops(kOutputCodes);
  std::iota(ops.begin(), ops.end(), 1);
  for (double light : {1.0, 0.0, 0.3}) {
    reset(light, ops);
    for (int i = 0; i < 20; ++i) {
      const std::vector<double> y = randomState(rng);
      const double t = 0.37 * i;
      std::vector<double> separate(kStates);
      m().equations(t, y, separate);
      const std::vector<double> outputsSeparate = outs();

      std::vector<double> shared = y;
      m().equations(t, shared, shared);
      ASSERT_EQ(std::memcmp(shared.data(), separate.data(), sizeof(double) * kStates), 0)
          << "light " << light << " state " << i;
      EXPECT_EQ(outs(), outputsSeparate) << "light " << light << " state " << i;
      EXPECT_TRUE(m().lastEvaluationWas(t, y));
    }
  }
}

}  // namespace
}  // namespace tavix::model::testing
