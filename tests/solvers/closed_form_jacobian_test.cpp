// Implicit methods with df/dy in closed form: no finite differences are
// formed, and the solution agrees with the finite-difference one within the
// tolerance (Robertson's stiff kinetics, a classic test problem).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "solvers/ivp.hpp"

namespace solvers {
namespace {

// The Jacobian lambda in the test differentiates these rates by hand, so a change here must be
// made there too.
void robertson(double, const Vec& y, Vec& d) {
  d[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
  d[1] = 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1];
  d[2] = 3e7 * y[1] * y[1];
}

struct Method {
  const char* name;
  IvpEntry entry;
};

class ClosedFormJacobian : public ::testing::TestWithParam<Method> {};

TEST_P(ClosedFormJacobian, ReplacesTheDifferencesAndKeepsTheSolution) {
  IvpOptions o;
  o.rel_tol = 1e-6;
  o.abs_tol = {1e-10};
  Vec y0(3);
  y0 << 1, 0, 0;
  // Runs before o.jacobian is set, so this solve has to form its own differences.
  const IvpResult fd = GetParam().entry(robertson, 0.0, 40.0, y0, o);
  long calls = 0;
  o.jacobian = [&](double, const Vec& y, const Vec& fy, Mat& J) {
    ++calls;
    EXPECT_EQ(fy.size(), 3);
    // Row i holds the derivatives of d[i]; the -6e7 * y[1] comes from -3e7 * y[1] * y[1]. Each
    // column sums to zero, as the three rates do.
    J << -0.04, 1e4 * y[2], 1e4 * y[1],  //
        0.04, -1e4 * y[2] - 6e7 * y[1], -1e4 * y[1],  //
        0, 6e7 * y[1], 0;
  };
  const IvpResult ad = GetParam().entry(robertson, 0.0, 40.0, y0, o);
  ASSERT_EQ(fd.status, IvpStatus::Success) << fd.message;
  ASSERT_EQ(ad.status, IvpStatus::Success) << ad.message;
  EXPECT_GT(calls, 0);
  EXPECT_EQ(calls, ad.stats.jac_evals);
  EXPECT_EQ(ad.stats.rhs_evals_fd, 0);
  // Shows that the zero above comes from the callback, not from a counter that never moves.
  EXPECT_GT(fd.stats.rhs_evals_fd, 0);
  const Vec a = ad.lastState(), b = fd.lastState();
  // Ten times each tolerance; for a component near 1e-5 the relative part is just 1e-10, so the
  // 1e-9 decides.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-5 * std::abs(b[i]) + 1e-9) << "y" << i + 1;
}

// The names become test name suffixes, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Implicit, ClosedFormJacobian,
                         ::testing::Values(Method{"ndf", &ndf}, Method{"rosenbrock23", &rosenbrock23},
                                           Method{"trapezoidal", &trapezoidal}, Method{"trBdf2", &trBdf2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace solvers
