// The rates agree with the slope of an independently computed reference
// trajectory (12:12 light/dark scenario), read off by a five-point stencil.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "model_fixture.hpp"

namespace tavix::model::testing {
namespace {

TEST(ModelReference, Equations_MatchTheSlopeOfTheReferenceTrajectory) {
  const std::string dir = std::string(TAVIX_DATA_DIR) + "/scenarios/ld1212_10d/";
  const std::vector<double> params = readNumbers(dir + "Params.txt");
  const std::vector<double> flat = readNumbers(dir + "ref_states.txt");
  ASSERT_GE(params.size(), 70u);
  constexpr std::size_t kCols = 18;  // time, then the 17 states
  ASSERT_GT(flat.size(), 300 * kCols);
  const auto row = [&](std::size_t r) { return flat.data() + r * kCols; };
  const double h = row(1)[0] - row(0)[0];

  Inputs in;
  in.light = grid({{0, 1}, {12, 0}, {24, 1}, {36, 0}});
  in.params = params;
  Model model(in);
  // rows well away from the light switches at 12 and 24 h
  for (std::size_t r : {30u, 60u, 90u, 150u, 180u, 210u}) {
    const std::vector<double> y(row(r) + 1, row(r) + kCols);
    std::vector<double> d(kStates);
    model.equations(row(r)[0], y, d);
    for (int k = 0; k < kStates; ++k) {
      const double slope = (-row(r + 2)[k + 1] + 8 * row(r + 1)[k + 1] - 8 * row(r - 1)[k + 1] +
                            row(r - 2)[k + 1]) /
                           (12 * h);
      EXPECT_NEAR(d[k], slope, 3e-5 * (1 + std::fabs(slope)))
          << "t = " << row(r)[0] << " dydt(" << k + 1 << ")";
    }
  }
}

}  // namespace
}  // namespace tavix::model::testing
