// Small helpers shared by the model tests: inputs with a light schedule and
// a parameter set, the Model built from them, and random states.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "model/model.hpp"
#include "tavix/tavix.hpp"

namespace tavix::model::testing {

// A schedule of the given rows (all of one width).
template <typename Rows = std::initializer_list<std::vector<double>>>
inline Grid grid(const Rows& rows) {
  Grid g;
  for (const auto& r : rows) {
    g.cols = r.size();
    g.values.insert(g.values.end(), r.begin(), r.end());
    ++g.rows;
  }
  return g;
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

// The numbers of a text file (a scenario's Params.txt, States.txt or
// reference table), read up to the first text that is not one.
inline std::vector<double> readNumbers(const std::string& path) {
  std::ifstream in(path);
  std::vector<double> v;
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

// The parameter vector in force at t, by walking every record in file order
// (the definition the cached lookup must agree with bit for bit); a record
// in force that names no entry throws.
inline std::vector<double> walkParams(const Inputs& in, double t) {
  std::vector<double> P = in.params;
  for (const ParamChange& r : in.param_changes) {
    if (!(t >= r.on && (t < r.off || r.on > r.off))) continue;
    if (r.param < 1) throw Failure("below");
    const std::size_t k = static_cast<std::size_t>(r.param) - 1;
    if (k >= P.size()) {
      if (r.type != 'a') throw Failure("beyond");
      P.resize(k + 1, 0.0);
    }
    if (r.type == 'a') {
      P[k] = r.size;
    } else if (r.type == 'f') {
      P[k] = P[k] * r.size;
    } else {
      P[k] = P[k] + r.size;
    }
  }
  return P;
}

// Inputs equal bit for bit (NaN values included): the Model built from them
// can be kept.
inline bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}
inline bool sameBits(const std::optional<Grid>& a, const std::optional<Grid>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->rows == b->rows && a->cols == b->cols && sameBits(a->values, b->values));
}
inline bool sameBits(const Inputs& a, const Inputs& b) {
  const auto pc = [](const ParamChange& c) { return std::vector<double>{double(c.param), c.on, c.off, c.size, double(c.type)}; };
  const auto sc = [](const StateChange& c) { return std::vector<double>{double(c.state), c.time, c.size, double(c.type)}; };
  if (a.param_changes.size() != b.param_changes.size()) return false;
  for (std::size_t i = 0; i < a.param_changes.size(); ++i) {
    if (!sameBits(pc(a.param_changes[i]), pc(b.param_changes[i]))) return false;
  }
  if (a.state_changes.size() != b.state_changes.size()) return false;
  for (std::size_t i = 0; i < a.state_changes.size(); ++i) {
    if (!sameBits(sc(a.state_changes[i]), sc(b.state_changes[i]))) return false;
  }
  return a.outputs == b.outputs && sameBits(a.params, b.params) && sameBits(a.light, b.light) &&
         sameBits(a.temperature, b.temperature);
}

// Fresh inputs: one light channel at value `light` from t = 0, random
// parameters, no temperature, no perturbations, the given output codes.
// m() is the Model of the inputs as they stand: built again whenever they
// changed since it was built, kept (with its cursors and latest evaluation)
// while they stay.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void reset(double light = 1.0, std::vector<int> ops = {}) {
    in = {};
    in.light = grid({{0.0, light}});
    in.params = randomParams(rng);
    in.outputs = std::move(ops);
    resetCaches();
  }
  Model& m() {
    if (!model_ || !sameBits(in, built_from_)) {
      model_ = std::make_unique<Model>(in);
      built_from_ = in;
    }
    return *model_;
  }
  // a Model built afresh at its next use
  void resetCaches() { model_.reset(); }
  std::vector<double> outs() {
    const std::span<const double> o = m().outputs();
    return {o.begin(), o.end()};
  }
  std::vector<double> rates(double t, const std::vector<double>& y) {
    std::vector<double> d(kStates);
    m().equations(t, y, d);
    return d;
  }
  Inputs in;
  std::mt19937_64 rng{20261222};

 private:
  std::unique_ptr<Model> model_;
  Inputs built_from_;
};

}  // namespace tavix::model::testing
