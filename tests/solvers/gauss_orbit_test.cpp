// Periodic orbits by Gauss-Legendre collocation: a cycle whose period and
// multipliers are known in closed form, with a speed along it that varies
// strongly (x' = g (-y + x (1 - r^2)), y' = g (x + y (1 - r^2)),
// g = 1 + a x: on r = 1 the angle obeys theta' = 1 + a cos(theta), so
// T = 2 pi / sqrt(1 - a^2), and the radial multiplier is exp(-4 pi)).
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "solvers/gauss_orbit.hpp"

namespace solvers {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kA = 0.8;
const double kPeriod = 2 * kPi / std::sqrt(1 - kA * kA);

void rhs(double, const Vec& y, Vec& d) {
  const double g = 1 + kA * y[0], w = 1 - y[0] * y[0] - y[1] * y[1];
  d[0] = g * (-y[1] + y[0] * w);
  d[1] = g * (y[0] + y[1] * w);
}

void jac(double, const Vec& y, const Vec& f0, Mat& J) {
  const double x = y[0], v = y[1], g = 1 + kA * x, w = 1 - x * x - v * v;
  J(0, 0) = kA * f0[0] / g + g * (w - 2 * x * x);
  J(0, 1) = g * (-1 - 2 * x * v);
  J(1, 0) = kA * f0[1] / g + g * (1 - 2 * x * v);
  J(1, 1) = g * (w - 2 * v * v);
}

// a seed off the cycle: the exact angle, the radius 5% too large and the
// period 5% too long
void seed(std::vector<double>& t, Mat& y) {
  const int M = 60;
  const double w = std::sqrt(1 - kA * kA), k = std::sqrt((1 + kA) / (1 - kA));
  t.resize(M + 1);
  y.resize(2, M + 1);
  for (int i = 0; i <= M; ++i) {
    const double ti = kPeriod * i / M, theta = 2 * std::atan2(k * std::sin(w * ti / 2), std::cos(w * ti / 2));
    t[i] = 1.05 * ti;
    y(0, i) = 1.05 * std::cos(theta);
    y(1, i) = 1.05 * std::sin(theta);
  }
}

double periodError(int degree, long intervals, GaussOrbitWorkspace& ws) {
  std::vector<double> t;
  Mat y;
  seed(t, y);
  GaussOrbitOptions o;
  o.degree = degree;
  o.initial_intervals = intervals;
  o.adapt = false;
  o.rel_tol = 1e-13;
  o.abs_tol = {1e-13};
  o.jacobian = jac;
  const PeriodicOrbitResult r = gaussPeriodicOrbit(rhs, t, y, o, ws);
  EXPECT_EQ(r.status, BvpStatus::Converged) << r.message;
  return std::abs(r.period - kPeriod);
}

struct OrderCase {
  int degree;
  long coarse;  // intervals of the coarser mesh; the finer has twice as many
};

class GaussOrder : public ::testing::TestWithParam<OrderCase> {};

// the period is superconvergent: error of order h^(2m)
TEST_P(GaussOrder, PeriodErrorFallsAsTheMeshWidthToTwiceTheDegree) {
  const OrderCase c = GetParam();
  GaussOrbitWorkspace ws;
  const double e1 = periodError(c.degree, c.coarse, ws), e2 = periodError(c.degree, 2 * c.coarse, ws);
  const double order = std::log2(e1 / e2);
  EXPECT_NEAR(order, 2 * c.degree, 0.6) << "errors " << e1 << " " << e2;
}

INSTANTIATE_TEST_SUITE_P(Degrees, GaussOrder,
                         ::testing::Values(OrderCase{1, 80}, OrderCase{2, 40}, OrderCase{3, 20}, OrderCase{4, 16}));

struct TolCase {
  double rel_tol;
  bool exact_jacobian;
};

class GaussAdaptive : public ::testing::TestWithParam<TolCase> {};

TEST_P(GaussAdaptive, PeriodAndMultipliersMeetTheTolerance) {
  const TolCase c = GetParam();
  std::vector<double> t;
  Mat y;
  seed(t, y);
  GaussOrbitOptions o;
  o.rel_tol = c.rel_tol;
  o.abs_tol = {c.rel_tol};
  o.initial_intervals = 6;
  if (c.exact_jacobian) o.jacobian = jac;
  GaussOrbitWorkspace ws;
  const PeriodicOrbitResult r = gaussPeriodicOrbit(rhs, t, y, o, ws);
  ASSERT_EQ(r.status, BvpStatus::Converged) << r.message;
  EXPECT_NEAR(r.period, kPeriod, 10 * c.rel_tol * kPeriod);
  EXPECT_NEAR(r.x.back() - r.x.front(), r.period, 1e-12);
  for (Eigen::Index j = 0; j < r.y.cols(); ++j) EXPECT_NEAR(r.y.col(j).norm(), 1.0, 10 * c.rel_tol);
  ASSERT_EQ(r.floquet.size(), 2);
  // differenced Jacobians carry errors of order sqrt(eps) into the monodromy
  EXPECT_NEAR(std::abs(r.floquet[r.floquet_trivial] - 1.0), 0.0, c.exact_jacobian ? 1e-6 : 1e-4);
  EXPECT_NEAR(r.floquet_max_nontrivial / std::exp(-4 * kPi), 1.0, 1e-3);
  EXPECT_GT(r.stats.meshes, 1);  // the first mesh is far too coarse
  // the same solve in the workspace it left behind: the same numbers
  const PeriodicOrbitResult again = gaussPeriodicOrbit(rhs, t, y, o, ws);
  EXPECT_EQ(again.period, r.period);
  EXPECT_EQ(again.x, r.x);
}

INSTANTIATE_TEST_SUITE_P(Tolerances, GaussAdaptive,
                         ::testing::Values(TolCase{1e-4, true}, TolCase{1e-8, true}, TolCase{1e-6, false}));

struct BadCase {
  const char* what;
  GaussOrbitOptions opt;
  const char* message_has;
};

TEST(GaussOrbitErrors, BadOptionsAndSeedsFailWithAMessage) {
  GaussOrbitOptions deg;
  deg.degree = 9;
  GaussOrbitOptions tol;
  tol.abs_tol = {1e-6, 1e-6, 1e-6};
  GaussOrbitOptions mesh;
  mesh.initial_intervals = 1;
  const std::vector<BadCase> cases{{"degree", deg, "Degree = 9"},
                                   {"abs_tol", tol, "AbsTol has 3 values"},
                                   {"intervals", mesh, "Intervals"}};
  std::vector<double> t;
  Mat y;
  seed(t, y);
  GaussOrbitWorkspace ws;
  for (const BadCase& c : cases) {
    const PeriodicOrbitResult r = gaussPeriodicOrbit(rhs, t, y, c.opt, ws);
    EXPECT_EQ(r.status, BvpStatus::Failed) << c.what;
    EXPECT_NE(r.message.find(c.message_has), std::string::npos) << c.what << ": " << r.message;
  }
  std::vector<double> back = t;
  back[3] = back[2];
  const PeriodicOrbitResult r = gaussPeriodicOrbit(rhs, back, y, GaussOrbitOptions{}, ws);
  EXPECT_EQ(r.status, BvpStatus::Failed);
  EXPECT_NE(r.message.find("time 4"), std::string::npos) << r.message;
  // a first time that is not finite is named, not taken as the period's start
  for (double first : {-INFINITY, NAN}) {
    std::vector<double> bad = t;
    bad[0] = first;
    const PeriodicOrbitResult rb = gaussPeriodicOrbit(rhs, bad, y, GaussOrbitOptions{}, ws);
    EXPECT_EQ(rb.status, BvpStatus::Failed) << first;
    EXPECT_NE(rb.message.find("Seed time 1 is not finite"), std::string::npos) << rb.message;
  }
}

}  // namespace
}  // namespace solvers
