// Small helpers shared by the model tests: a fresh run state with a light
// schedule and a parameter set, and random states.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <vector>

#include "app/run_state.hpp"
#include "model/model.hpp"

namespace tavix::model::testing {

inline void setTable(Table& T, std::initializer_list<std::vector<double>> rows) {
  T.clear();
  for (const auto& r : rows) T.appendRow(r);
}

// Parameters in the ranges a clock of this shape uses: rates and constants in
// [0.2, 3], Hill exponents (3, 15, 18, 31, 47, 48) in [1, 4].
inline std::vector<double> randomParams(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> rate(0.2, 3.0), hill(1.0, 4.0);
  std::vector<double> p(kParams);
  for (int k = 1; k <= kParams; ++k) {
    const bool exponent = k == 3 || k == 15 || k == 18 || k == 31 || k == 47 || k == 48;
    p[k - 1] = exponent ? hill(rng) : rate(rng);
  }
  return p;
}

inline std::vector<double> randomState(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> v(0.05, 8.0);
  std::vector<double> y(kStates);
  for (double& x : y) x = v(rng);
  return y;
}

// Fresh run state: one light channel at value `light` from t = 0, random
// parameters, no temperature, no perturbations, the given output codes.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    runState() = {};
    resetCaches();
  }
  void reset(double light = 1.0, std::vector<int> ops = {}) {
    runState() = {};
    resetCaches();
    RunState& rs = runState();
    setTable(rs.LD_DEF, {{0.0, light}});
    rs.HAS_LD = 1;
    rs.PARAM_VALS = randomParams(rng);
    rs.OPREQUIRED = ops;
    rs.OUTPUT.assign(ops.size(), 0.0);
  }
  std::vector<double> rates(double t, const std::vector<double>& y) {
    std::vector<double> d(kStates);
    equations(t, y, d);
    return d;
  }
  std::mt19937_64 rng{20261222};
};

}  // namespace tavix::model::testing
