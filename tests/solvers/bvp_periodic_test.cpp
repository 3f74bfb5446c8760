// Unknown parameters in the collocation solve, and periodic orbits with the
// period unknown: problems whose period and Floquet multipliers are known in
// closed form (Hopf normal form with a decoupled decaying component), Van der
// Pol at mu = 1 (period from the literature), and the failures a user can
// cause (seed at a rest point, bad options, no cycle near the seed).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "solvers/bvp.hpp"
#include "solvers/ivp.hpp"

namespace solvers {
namespace {

constexpr double kPi = std::numbers::pi;

std::vector<double> evenMesh(double a, double b, int points) {
  std::vector<double> x(points);
  for (int i = 0; i < points; ++i) x[i] = a + (b - a) * i / (points - 1);
  x.back() = b;
  return x;
}

// ---- unknown parameters ----------------------------------------------------

// y'' + lambda y = 0 on [0, 1], y(0) = y(1) = 0, y'(0) = k pi: the eigenvalue
// lambda = (k pi)^2 nearest the guess, with y = sin(k pi t).
struct EigenCase {
  int k;
  double guess;
};

class Eigenvalue : public ::testing::TestWithParam<EigenCase> {};

TEST_P(Eigenvalue, ParameterComesOutAsTheExactEigenvalue) {
  const EigenCase c = GetParam();
  const double kpi = c.k * kPi;
  const ParamRhs f = [](double, const Vec& y, const Vec& p, Vec& d) {
    d[0] = y[1];
    d[1] = -p[0] * y[0];
  };
  const ParamBoundaryResidual bc = [kpi](const Vec& ya, const Vec& yb, const Vec&, Vec& r) {
    r[0] = ya[0];
    r[1] = yb[0];
    r[2] = ya[1] - kpi;
  };
  const std::vector<double> x = evenMesh(0, 1, 11);
  Mat y(2, 11);
  for (int i = 0; i < 11; ++i) {
    // a rough seed: the right number of humps, wrong amplitude
    y(0, i) = 0.7 * std::sin(kpi * x[i]);
    y(1, i) = 0.7 * kpi * std::cos(kpi * x[i]);
  }
  BvpOptions opt;
  opt.rel_tol = 1e-6;
  opt.abs_tol = {1e-9};
  const BvpResult r = lobatto3aCollocation(f, bc, x, y, Vec::Constant(1, c.guess), opt);
  ASSERT_EQ(r.status, BvpStatus::Converged) << r.message;
  ASSERT_EQ(r.p.size(), 1);
  EXPECT_NEAR(r.p[0], kpi * kpi, 1e-5 * kpi * kpi);
  for (std::size_t i = 0; i < r.x.size(); ++i) EXPECT_NEAR(r.y(0, i), std::sin(kpi * r.x[i]), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Modes, Eigenvalue,
                         ::testing::Values(EigenCase{1, 8.0}, EigenCase{1, 12.0}, EigenCase{2, 35.0},
                                           EigenCase{3, 80.0}));

TEST(ParameterBvp, BcJacobianIsRejectedWithParameters) {
  const ParamRhs f = [](double, const Vec&, const Vec&, Vec& d) { d.setZero(); };
  const ParamBoundaryResidual bc = [](const Vec& ya, const Vec&, const Vec& p, Vec& r) {
    r[0] = ya[0];
    r[1] = p[0];
  };
  BvpOptions opt;
  opt.bc_jacobian = [](const Vec&, const Vec&, Mat&, Mat&) {};
  const BvpResult r = lobatto3aCollocation(f, bc, evenMesh(0, 1, 3), Mat::Zero(1, 3), Vec::Zero(1), opt);
  EXPECT_EQ(r.status, BvpStatus::Failed);
  EXPECT_NE(r.message.find("BCJacobian"), std::string::npos) << r.message;
}

TEST(ParameterBvp, BoundaryResidualOfTheWrongSizeFails) {
  const ParamRhs f = [](double, const Vec&, const Vec&, Vec& d) { d.setZero(); };
  // one condition short: n + q = 2 are needed
  const ParamBoundaryResidual bc = [](const Vec& ya, const Vec&, const Vec&, Vec& r) {
    r.resize(1);
    r[0] = ya[0];
  };
  const BvpResult r = lobatto3aCollocation(f, bc, evenMesh(0, 1, 3), Mat::Zero(1, 3), Vec::Zero(1), BvpOptions{});
  EXPECT_EQ(r.status, BvpStatus::Failed);
  EXPECT_FALSE(r.message.empty());
}

// ---- periodic orbits ---------------------------------------------------------

// Hopf normal form x' = mu x - omega y - x r^2, y' = omega x + mu y - y r^2
// with z' = -kappa z beside it: the cycle r = sqrt(mu), z = 0 has period
// 2 pi / omega and the multipliers 1, exp(-2 mu T), exp(-kappa T).
struct HopfCase {
  double mu, omega, kappa;
  double periodGuess;   // 0: the seed's span
  double seedRadius;    // relative to the cycle's
  double seedSpan;      // in periods
};

Rhs hopf(double mu, double omega, double kappa) {
  return [=](double, const Vec& y, Vec& d) {
    const double r2 = y[0] * y[0] + y[1] * y[1];
    d[0] = mu * y[0] - omega * y[1] - y[0] * r2;
    d[1] = omega * y[0] + mu * y[1] - y[1] * r2;
    d[2] = -kappa * y[2];
  };
}

class HopfCycle : public ::testing::TestWithParam<HopfCase> {};

TEST_P(HopfCycle, PeriodAndMultipliersAreExact) {
  const HopfCase c = GetParam();
  const double T = 2 * kPi / c.omega, rad = std::sqrt(c.mu);
  const int M = 40;
  const std::vector<double> t = evenMesh(5.0, 5.0 + c.seedSpan * T, M);
  Mat y(3, M);
  for (int i = 0; i < M; ++i) {
    const double th = 2 * kPi * (t[i] - 5.0) / (c.seedSpan * T) + 0.3;  // the seed closes on its span
    y(0, i) = c.seedRadius * rad * std::cos(th);
    y(1, i) = c.seedRadius * rad * std::sin(th);
    y(2, i) = 0.05 * std::cos(th);
  }
  PeriodicOrbitOptions opt;
  opt.period = c.periodGuess;
  long calls = 0;
  const Rhs f = hopf(c.mu, c.omega, c.kappa);
  const Rhs counted = [&](double tt, const Vec& yy, Vec& d) {
    ++calls;
    f(tt, yy, d);
  };
  const PeriodicOrbitResult r = periodicOrbit(counted, t, y, opt);
  ASSERT_EQ(r.status, BvpStatus::Converged) << r.message;
  EXPECT_TRUE(r.message.empty());
  EXPECT_NEAR(r.period, T, 1e-7 * T);
  EXPECT_LE(r.residual, opt.rel_tol);
  ASSERT_EQ(r.x.size(), static_cast<std::size_t>(r.y.cols()));
  EXPECT_EQ(r.x.front(), 5.0);
  EXPECT_DOUBLE_EQ(r.x.back(), 5.0 + r.period);
  for (Eigen::Index i = 0; i < r.y.cols(); ++i) {
    EXPECT_NEAR(std::hypot(r.y(0, i), r.y(1, i)), rad, 1e-6 * rad) << "point " << i;
    EXPECT_NEAR(r.y(2, i), 0.0, 1e-8);
  }
  EXPECT_LE((r.y.col(0) - r.y.col(r.y.cols() - 1)).norm(), 1e-9);
  // multipliers: 1, exp(-2 mu T), exp(-kappa T), all real, largest first
  std::vector<double> want{1.0, std::exp(-2 * c.mu * T), std::exp(-c.kappa * T)};
  std::sort(want.rbegin(), want.rend());
  ASSERT_EQ(r.floquet.size(), 3);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(r.floquet[k].real(), want[k], 1e-6) << "multiplier " << k;
    EXPECT_NEAR(r.floquet[k].imag(), 0.0, 1e-6) << "multiplier " << k;
  }
  ASSERT_GE(r.floquet_trivial, 0);
  EXPECT_NEAR(r.floquet[r.floquet_trivial].real(), 1.0, 1e-6);
  EXPECT_NEAR(r.floquet_max_nontrivial, std::max(std::exp(-2 * c.mu * T), std::exp(-c.kappa * T)), 1e-6);
  // every evaluation is counted, the multipliers' Jacobian among them
  EXPECT_EQ(r.stats.rhs_evals + r.stats.rhs_evals_fd, calls);
  EXPECT_GT(r.stats.rhs_evals_fd, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HopfCycle,
    ::testing::Values(HopfCase{1.0, 1.0, 0.5, 0, 1.0, 1.0},       // seed on the cycle, its span one period
                      HopfCase{0.25, 2.0, 3.0, 0, 1.3, 1.15},
                      HopfCase{0.5, 0.5, 0.1, 0, 0.8, 0.9},       // seed inside, guess 10% short
                      HopfCase{0.1, 3.0, 1.0, 2.2, 1.1, 1.05}));  // period given apart from the seed

// A seed sampled far finer than the tolerance needs (an integration's steps)
// is thinned before the first factorisation: no Jacobian is formed at its
// size, and the cycle is the one a coarse seed finds. A seed off the cycle
// (its residual above the tolerance) keeps its points.
struct SeedCase {
  int points;
  double radius;     // relative to the cycle's
  bool thinned;      // whether the first factorisation is smaller than the seed
};

class SeedThinning : public ::testing::TestWithParam<SeedCase> {};

TEST_P(SeedThinning, FineSeedOnTheCycleIsThinnedBeforeTheFirstSolve) {
  const SeedCase c = GetParam();
  const double mu = 1.0, omega = 1.0, T = 2 * kPi / omega, rad = std::sqrt(mu);
  const std::vector<double> t = evenMesh(0.0, T, c.points);
  Mat y(3, c.points);
  for (int i = 0; i < c.points; ++i) {
    y(0, i) = c.radius * rad * std::cos(t[i]);
    y(1, i) = c.radius * rad * std::sin(t[i]);
    y(2, i) = 0.0;
  }
  PeriodicOrbitOptions opt;
  opt.rel_tol = 1e-4;
  const PeriodicOrbitResult r = periodicOrbit(hopf(mu, omega, 0.5), t, y, opt);
  ASSERT_EQ(r.status, BvpStatus::Converged) << r.message;
  EXPECT_NEAR(r.period, T, 1e-6 * T);
  // ODE Jacobians: one per mesh point for each Newton matrix (midpoints
  // averaged), then 2 N + 1 for the multipliers at the solution; all the
  // Newton matrices together stay below the seed's size only if the first
  // was formed on a thinner mesh
  const long newtonJacobians = r.stats.jac_evals - (2 * static_cast<long>(r.x.size()) - 1);
  if (c.thinned) {
    EXPECT_LT(newtonJacobians, c.points) << "the seed's own size was factored";
  } else {
    EXPECT_GE(newtonJacobians, c.points);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeedThinning,
                         ::testing::Values(SeedCase{2000, 1.0, true},    // 40x finer than needed
                                           SeedCase{400, 1.0, true},
                                           SeedCase{60, 1.3, false}));   // off the cycle: kept

// Van der Pol, mu = 1: x'' - (1 - x^2) x' + x = 0.
void vanDerPol(double, const Vec& y, Vec& d) {
  d[0] = y[1];
  d[1] = (1 - y[0] * y[0]) * y[1] - y[0];
}

// A seed for its cycle from a settled run of a different method: the last
// ~7 time units of a Dormand-Prince run to t = 60 (a little over one cycle).
void settledVanDerPolSeed(std::vector<double>& t, Mat& y) {
  IvpOptions io;
  io.rel_tol = 1e-8;
  io.abs_tol = {1e-10};
  io.max_step = 0.1;
  const IvpResult run = dormandPrince45(vanDerPol, 0.0, 60.0, Vec::Constant(2, 0.5), io);
  ASSERT_EQ(run.status, IvpStatus::Success);
  std::vector<Vec> cols;
  t.clear();
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (run.t[i] >= 53.0) {
      t.push_back(run.t[i]);
      cols.push_back(run.state(i));
    }
  }
  y.resize(2, static_cast<Eigen::Index>(t.size()));
  for (std::size_t i = 0; i < t.size(); ++i) y.col(static_cast<Eigen::Index>(i)) = cols[i];
}

// The period of Van der Pol's limit cycle (mu = 1) is 6.663286859323130
// (Hairer, Norsett and Wanner's value, also found by long integrations).
TEST(PeriodicOrbit, VanDerPolPeriodFromASettledRun) {
  const Rhs f = vanDerPol;
  std::vector<double> t;
  Mat y;
  ASSERT_NO_FATAL_FAILURE(settledVanDerPolSeed(t, y));
  PeriodicOrbitOptions opt;
  opt.period = 6.5;  // a rough guess, as a crossing readout of a short run gives
  const PeriodicOrbitResult r = periodicOrbit(f, t, y, opt);
  ASSERT_EQ(r.status, BvpStatus::Converged) << r.message;
  EXPECT_NEAR(r.period, 6.663286859323130, 1e-6);
  ASSERT_EQ(r.floquet.size(), 2);
  EXPECT_NEAR(std::abs(r.floquet[0]), 1.0, 1e-5);
  // the other multiplier is exp of the integral of the divergence 1 - x^2
  // over the cycle: strongly contracting, real, positive
  EXPECT_GT(r.floquet[1].real(), 0.0);
  EXPECT_LT(std::abs(r.floquet[1]), 1e-3);
}

// With df/dy given in closed form the solve forms no finite differences and
// finds the same cycle, period and multipliers; a wrong Jacobian (only the
// Newton matrix) still converges to the same orbit, or fails, never to
// another answer.
TEST(PeriodicOrbit, ClosedFormJacobianReplacesTheDifferences) {
  const Rhs f = vanDerPol;
  std::vector<double> t;
  Mat y;
  ASSERT_NO_FATAL_FAILURE(settledVanDerPolSeed(t, y));
  PeriodicOrbitOptions opt;
  opt.period = 6.5;
  const PeriodicOrbitResult fd = periodicOrbit(f, t, y, opt);
  long calls = 0;
  double seen_t = NAN;
  opt.jacobian = [&](double tt, const Vec& v, const Vec& f0, Mat& J) {
    ++calls;
    seen_t = tt;
    EXPECT_NEAR(f0[0], v[1], 1e-12);  // the slope of f itself, not of T f
    J(0, 1) = 1;
    J(1, 0) = -2 * v[0] * v[1] - 1;
    J(1, 1) = 1 - v[0] * v[0];
  };
  const PeriodicOrbitResult ad = periodicOrbit(f, t, y, opt);
  ASSERT_EQ(fd.status, BvpStatus::Converged) << fd.message;
  ASSERT_EQ(ad.status, BvpStatus::Converged) << ad.message;
  EXPECT_GT(calls, 0);
  EXPECT_EQ(seen_t, t.front());
  EXPECT_EQ(ad.stats.rhs_evals_fd, 0);
  EXPECT_GT(fd.stats.rhs_evals_fd, 0);
  EXPECT_NEAR(ad.period, 6.663286859323130, 1e-6);
  EXPECT_NEAR(ad.period, fd.period, 1e-8);
  ASSERT_EQ(ad.floquet.size(), 2);
  EXPECT_NEAR(std::abs(ad.floquet[1]), std::abs(fd.floquet[1]), 1e-6 + 1e-3 * std::abs(fd.floquet[1]));

  // a Jacobian that is far off: Newton does not reach another orbit
  opt.jacobian = [](double, const Vec&, const Vec&, Mat& J) { J.setIdentity(); };
  const PeriodicOrbitResult bad = periodicOrbit(f, t, y, opt);
  if (bad.status == BvpStatus::Converged) {
    EXPECT_NEAR(bad.period, fd.period, 1e-6);
  }
}

TEST(PeriodicOrbit, UnstableCycleIsFoundWithItsGrowingMultiplier) {
  // the reversed normal form x' = -mu x - omega y + x r^2, y' = omega x - mu y + y r^2:
  // the cycle r = sqrt(mu) repels, with the multiplier exp(2 mu T) beside 1;
  // a run would leave it, the boundary-value solve does not care
  const double mu = 0.2, omega = 2.0, T = 2 * kPi / omega;
  const Rhs f = [=](double, const Vec& y, Vec& d) {
    const double r2 = y[0] * y[0] + y[1] * y[1];
    d[0] = -mu * y[0] - omega * y[1] + y[0] * r2;
    d[1] = omega * y[0] - mu * y[1] + y[1] * r2;
  };
  const std::vector<double> t = evenMesh(0, 1.05 * T, 30);
  Mat y(2, 30);
  for (int i = 0; i < 30; ++i) {
    const double th = 2 * kPi * t[i] / (1.05 * T);
    y(0, i) = 1.05 * std::sqrt(mu) * std::cos(th);
    y(1, i) = 1.05 * std::sqrt(mu) * std::sin(th);
  }
  const PeriodicOrbitResult r = periodicOrbit(f, t, y, PeriodicOrbitOptions{});
  ASSERT_EQ(r.status, BvpStatus::Converged) << r.message;
  EXPECT_NEAR(r.period, T, 1e-7 * T);
  ASSERT_EQ(r.floquet.size(), 2);
  EXPECT_NEAR(std::abs(r.floquet[0]), std::exp(2 * mu * T), 1e-5 * std::exp(2 * mu * T));
  EXPECT_EQ(r.floquet_trivial, 1);  // the growing one comes first
  EXPECT_NEAR(r.floquet[1].real(), 1.0, 1e-6);
  EXPECT_GT(r.floquet_max_nontrivial, 1.0);
}

TEST(PeriodicOrbit, SeedAtARestPointFails) {
  const Rhs f = hopf(1.0, 1.0, 1.0);
  const std::vector<double> t = evenMesh(0, 6, 7);
  const PeriodicOrbitResult r = periodicOrbit(f, t, Mat::Zero(3, 7), PeriodicOrbitOptions{});
  EXPECT_EQ(r.status, BvpStatus::Failed);
  EXPECT_NE(r.message.find("rest point"), std::string::npos) << r.message;
  EXPECT_TRUE(std::isnan(r.period));
  EXPECT_EQ(r.floquet.size(), 0);
}

TEST(PeriodicOrbit, InvalidInputsFailNamingTheFault) {
  const Rhs f = hopf(1.0, 1.0, 1.0);
  const std::vector<double> t = evenMesh(0, 6, 7);
  const Mat y = Mat::Ones(3, 7);
  struct Case {
    const char* what;
    std::vector<double> t;
    Mat y;
    PeriodicOrbitOptions opt;
    const char* expected;
  };
  PeriodicOrbitOptions badTol, badPeriod;
  badTol.rel_tol = -1;
  badPeriod.period = NAN;
  const std::vector<Case> cases{
      {"times not increasing", {0, 1, 1, 2, 3, 4, 5}, y, {}, "increase strictly"},
      {"columns and times differ", t, Mat::Ones(3, 6), {}, "columns"},
      {"one time", {0}, Mat::Ones(3, 1), {}, "at least 2"},
      {"NaN in the seed", t, Mat::Constant(3, 7, NAN), {}, "not finite"},
      {"negative RelTol", t, y, badTol, "RelTol"},
      {"NaN period", t, y, badPeriod, "Period"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PeriodicOrbitResult r = periodicOrbit(f, c.t, c.y, c.opt);
    EXPECT_EQ(r.status, BvpStatus::Failed);
    EXPECT_NE(r.message.find(c.expected), std::string::npos) << r.message;
  }
}

TEST(PeriodicOrbit, NoCycleNearTheSeedIsNotReportedAsConverged) {
  // a linear focus spiralling in: no periodic orbit at all
  const Rhs f = [](double, const Vec& y, Vec& d) {
    d[0] = -0.2 * y[0] - y[1];
    d[1] = y[0] - 0.2 * y[1];
  };
  const std::vector<double> t = evenMesh(0, 2 * kPi, 30);
  Mat y(2, 30);
  for (int i = 0; i < 30; ++i) {
    y(0, i) = std::cos(t[i]);
    y(1, i) = std::sin(t[i]);
  }
  const PeriodicOrbitResult r = periodicOrbit(f, t, y, PeriodicOrbitOptions{});
  EXPECT_NE(r.status, BvpStatus::Converged) << "period " << r.period;
  EXPECT_FALSE(r.message.empty());
}

}  // namespace
}  // namespace solvers
