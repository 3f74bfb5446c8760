// The exact derivatives of the rates against central differences of the
// rates themselves, on the scenarios' parameters and states and on random
// ones; their f is the rates bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "model/derivatives.hpp"
#include "model_fixture.hpp"

namespace tavix::model::testing {
namespace {

// Fourth-order central difference of g at x in direction of one component.
template <class G>
std::vector<double> slope(G&& g, std::vector<double> x, std::size_t k) {
  // The step grows with the component but never drops below 1e-4, so one at zero still moves: x[k]
  // = 50 gives h = 0.005.
  const double h = 1e-4 * std::max(1.0, std::fabs(x[k]));
  const double x0 = x[k];
  std::vector<std::vector<double>> v;
  // The order of these offsets fixes what v[0] to v[3] hold, which the weights below depend on.
  // Each is taken from the saved x0, so the shifts don't add up.
  for (double s : {-2.0, -1.0, 1.0, 2.0}) {
    x[k] = x0 + s * h;
    v.push_back(g(x));
  }
  std::vector<double> d(v[0].size());
  // The weights cancel the h^2 error. For g = x^3 at 0 the sum is -8 + 8 + 8 - 8 times h^3, the
  // exact slope 0.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = (v[0][i] - 8 * v[1][i] + 8 * v[2][i] - v[3][i]) / (12 * h);
  return d;
}

struct Case {
  std::string name;
  Inputs in;
  std::vector<double> y;
};

// Three scenarios read from disk, then four random cases. These share one generator with a fixed
// seed, so an added or reordered draw changes the cases after it.
std::vector<Case> cases() {
  std::vector<Case> out;
  for (const char* s : {"ll_free_10d", "ld1212_10d", "stiff_fast"}) {
    const std::string dir = std::string(TAVIX_DATA_DIR) + "/scenarios/" + s + "/";
    Case c{s, {}, readNumbers(dir + "States.txt")};
    c.in.params = readNumbers(dir + "Params.txt");
    const std::vector<double> ld = readNumbers(dir + "LD.txt");
    // One row, time 0 and its light level; a file with fewer than two numbers gives darkness.
    c.in.light = grid({{0.0, ld.size() > 1 ? ld[1] : 0.0}});
    out.push_back(c);
  }
  std::mt19937_64 rng(77);
  for (int r = 0; r < 4; ++r) {
    Case c{"random " + std::to_string(r), {}, randomState(rng)};
    c.in.params = randomParams(rng);
    c.in.light = grid({{0.0, r % 2 ? 0.0 : 0.4}});
    out.push_back(c);
  }
  return out;
}

// The tolerance follows the largest difference in the column, so small entries beside large ones
// aren't failed for rounding noise: a scale of 50 allows 5.1e-6. The 1 keeps it above zero for a
// column of zeros.
void expectClose(const std::vector<double>& exact, const std::vector<double>& fd, const std::string& what) {
  double scale = 0;
  for (double v : fd) scale = std::max(scale, std::fabs(v));
  for (std::size_t i = 0; i < exact.size(); ++i) {
    EXPECT_NEAR(exact[i], fd[i], 1e-7 * (1 + scale)) << what << " row " << i + 1;
  }
}

TEST(ModelDerivatives, StateJacobianMatchesDifferencesAndItsRatesAreTheRates) {
  for (const Case& c : cases()) {
    ASSERT_GE(c.in.params.size(), 70u) << c.name;
    ASSERT_GE(c.y.size(), 17u) << c.name;
    Model m(c.in);
    std::vector<double> f(kStates), J(kStates * kStates), plain(kStates);
    rateJacobian(m, 1.0, c.y, f.data(), J.data());
    m.equations(1.0, c.y, plain);
    // Compares bytes, so even 0.0 against -0.0 would fail.
    EXPECT_EQ(0, std::memcmp(f.data(), plain.data(), sizeof(double) * kStates)) << c.name;
    for (std::size_t j = 0; j < kStates; ++j) {
      const auto g = [&](const std::vector<double>& y) {
        std::vector<double> d(kStates);
        m.equations(1.0, y, d);
        return d;
      };
      const std::vector<double> fd = slope(g, c.y, j);
      std::vector<double> col(kStates);
      // J is stored by rows, one per rate, so a state's column is read with stride kStates.
      for (int i = 0; i < kStates; ++i) col[i] = J[i * kStates + j];
      expectClose(col, fd, c.name + ": d/dy" + std::to_string(j + 1));
    }
  }
}

TEST(ModelDerivatives, ParameterJacobianMatchesDifferences) {
  for (const Case& c : cases()) {
    Model m(c.in);
    std::vector<double> f(kStates), Jp(kStates * kParams);
    rateParamJacobian(m, 1.0, c.y, f.data(), Jp.data());
    for (std::size_t k = 0; k < kParams; ++k) {
      const auto g = [&](const std::vector<double>& p) {
        Inputs in = c.in;
        in.params = p;
        // Parameters reach the rates through Inputs, so each shifted vector gets its own Model.
        Model mk(in);
        std::vector<double> d(kStates);
        mk.equations(1.0, c.y, d);
        return d;
      };
      const std::vector<double> fd = slope(g, c.in.params, k);
      std::vector<double> col(kStates);
      for (int i = 0; i < kStates; ++i) col[i] = Jp[i * kParams + k];
      expectClose(col, fd, c.name + ": d/dP" + std::to_string(k + 1));
    }
  }
}

TEST(ModelDerivatives, LightDerivativeMatchesDifferences) {
  for (const Case& c : cases()) {
    // values[0] is the row's time, values[1] its light.
    const double light = c.in.light->values[1];
    Model m(c.in);
    std::vector<double> f(kStates), dl(kStates);
    rateLightDerivative(m, 1.0, c.y, f.data(), dl.data());
    const auto g = [&](const std::vector<double>& l) {
      Inputs in = c.in;
      in.light = grid({{0.0, l[0]}});
      Model mk(in);
      std::vector<double> d(kStates);
      mk.equations(1.0, c.y, d);
      return d;
    };
    // one side of light 1, where the dark term stops
    if (light > 0.9) continue;
    // For light 0.4 the samples run from 0.3998 to 0.4002; at 0 two of them are negative.
    expectClose(dl, slope(g, std::vector<double>{light}, 0), c.name + ": d/dlight");
  }
}

}  // namespace
}  // namespace tavix::model::testing
