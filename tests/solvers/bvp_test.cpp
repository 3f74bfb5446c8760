// Lobatto IIIa collocation with residual control: exact on a linear problem,
// accurate on a forced periodic problem, the three outcomes, and interfaces
// where the right-hand side jumps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "solvers/bvp.hpp"

namespace solvers {
namespace {

// Needs at least 2 points, because the spacing divides by points - 1. Multiplying by i before
// dividing keeps simple meshes exact: evenMesh(0, 2, 9) gives x[4] = 0 + 2 * 4 / 8 = 1.0, which
// the seed-time interface test relies on.
std::vector<double> evenMesh(double a, double b, int points) {
  std::vector<double> x(points);
  for (int i = 0; i < points; ++i) x[i] = a + (b - a) * i / (points - 1);
  // The formula can round the last point slightly off b. Storing b itself lets tests compare the
  // end time with exact equality.
  x.back() = b;
  return x;
}

const BoundaryResidual kPeriodic = [](const Vec& ya, const Vec& yb, Vec& r) { r = ya - yb; };
const BoundaryJacobian kPeriodicJac = [](const Vec&, const Vec&, Mat& dya, Mat& dyb) {
  dya.setIdentity();
  dyb = -Mat::Identity(dya.rows(), dya.cols());
};

// y' = -y + cos t with y(0) = y(2 pi): y = (cos t + sin t) / 2.
const Rhs kForced = [](double t, const Vec& y, Vec& d) { d[0] = -y[0] + std::cos(t); };
// Check: y' = (cos t - sin t) / 2, and -y + cos t gives the same. Both terms have period 2 pi, so
// the boundary condition holds too.
double forcedExact(double t) { return (std::cos(t) + std::sin(t)) / 2; }

TEST(Lobatto3a, LinearProblemIsSolvedExactlyOnTheSeedMesh) {
  // y1'' = 0, y1(0) = 1, y1(1) = 3: the cubic collocation reproduces y1 = 1 + 2t
  const Rhs f = [](double, const Vec& y, Vec& d) {
    // The second-order equation as a first-order system: y[0] is the function, y[1] its slope,
    // which stays constant at 2.
    d[0] = y[1];
    d[1] = 0;
  };
  const BoundaryResidual bc = [](const Vec& ya, const Vec& yb, Vec& r) {
    r[0] = ya[0] - 1;
    r[1] = yb[0] - 3;
  };
  const std::vector<double> x = evenMesh(0, 1, 5);
  // The all-zero guess violates both boundary conditions, so the solution has to come from the
  // Newton iteration and not from the seed.
  const BvpResult r = lobatto3aCollocation(f, bc, x, Mat::Zero(2, 5), BvpOptions{});
  ASSERT_EQ(r.status, BvpStatus::Converged) << r.message;
  EXPECT_TRUE(r.message.empty());
  // Exact comparison of the times: no point may be added, moved or rounded. It also guards the
  // indexing by x below.
  ASSERT_EQ(r.x, x);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NEAR(r.y(0, i), 1 + 2 * x[i], 1e-12);
    EXPECT_NEAR(r.y(1, i), 2, 1e-12);
  }
  EXPECT_EQ(r.stats.mesh_points, 5);
  EXPECT_GE(r.stats.newton_iterations, 1);
  EXPECT_EQ(r.stats.meshes, 1);
}

TEST(Lobatto3a, ForcedPeriodicProblemMeetsTheToleranceWithOrWithoutBcJacobian) {
  // The second pass leaves bc_jacobian unset, so the solver has to obtain the boundary derivatives
  // itself and must meet the same bounds.
  for (bool withJac : {true, false}) {
    SCOPED_TRACE(withJac ? "bcjac" : "finite differences");
    BvpOptions opt;
    if (withJac) opt.bc_jacobian = kPeriodicJac;
    const std::vector<double> x = evenMesh(0, 2 * std::numbers::pi, 6);
    const BvpResult r = lobatto3aCollocation(kForced, kPeriodic, x, Mat::Zero(1, 6), opt);
    ASSERT_EQ(r.status, BvpStatus::Converged) << r.message;
    EXPECT_GT(r.stats.mesh_points, 6);  // the coarse seed needed refinement
    EXPECT_LE(r.stats.max_residual, opt.rel_tol);
    EXPECT_EQ(r.x.front(), 0.0);
    EXPECT_EQ(r.x.back(), 2 * std::numbers::pi);
    // One column per time; asserted first because the loop indexes both by i.
    ASSERT_EQ(r.y.cols(), static_cast<Eigen::Index>(r.x.size()));
    for (std::size_t i = 0; i < r.x.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(r.x[i - 1], r.x[i]);
      }
      // The tolerance controls the residual, not the error of y, so the distance to the exact
      // solution gets its own bound.
      EXPECT_NEAR(r.y(0, i), forcedExact(r.x[i]), 1e-4) << "t = " << r.x[i];
    }
  }
}

TEST(Lobatto3a, TooSmallNMaxIsNotConverged) {
  struct Case {
    long nmax;
    int seedPoints;
    const char* what;
  };
  // The limit is hit at two different moments: 8 seed points already exceed 5, while 6 fit within
  // 8 and only the refinement runs out of room.
  for (const Case c : {Case{5, 8, "seed larger than NMax"}, Case{8, 6, "refinement needs more than NMax"}}) {
    SCOPED_TRACE(c.what);
    BvpOptions opt;
    opt.max_mesh_points = c.nmax;
    const BvpResult r = lobatto3aCollocation(kForced, kPeriodic, evenMesh(0, 2 * std::numbers::pi, c.seedPoints),
                                             Mat::Zero(1, c.seedPoints), opt);
    EXPECT_EQ(r.status, BvpStatus::NotConverged);
    EXPECT_NE(r.message.find("NMax = " + std::to_string(c.nmax)), std::string::npos) << r.message;
  }
}

TEST(Lobatto3a, HugeNMaxIsCappedAndNamedInTheMessage) {
  // a tolerance near rounding: the mesh grows everywhere until the cap stops it
  BvpOptions opt;
  // Above 2147483647, the largest 32-bit signed value, so the message check below also catches a
  // limit that was narrowed on the way.
  opt.max_mesh_points = 3'000'000'000L;
  opt.rel_tol = 1e-13;
  opt.abs_tol = {1e-16};
  const BvpResult r =
      lobatto3aCollocation(kForced, kPeriodic, evenMesh(0, 2 * std::numbers::pi, 6), Mat::Zero(1, 6), opt);
  EXPECT_EQ(r.status, BvpStatus::NotConverged);
  EXPECT_LE(r.stats.mesh_points, kMeshPointCap);
  EXPECT_NE(r.message.find(std::to_string(kMeshPointCap) + " points"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("NMax = 3000000000"), std::string::npos) << r.message;
}

TEST(Lobatto3a, SingularSystemFails) {
  // y' = 0 with y(a) = y(b): every constant solves it
  const Rhs f = [](double, const Vec&, Vec& d) { d.setZero(); };
  const std::vector<double> x = evenMesh(0, 1, 5);
  // A constant seed would already satisfy every equation. This one starts with y(a) - y(b) = 0 - 4
  // = -4, so a correction has to be solved for, and adding a constant to it changes no equation:
  // the linear system has no unique solution.
  Mat seed(1, 5);
  seed << 0, 1, 2, 3, 4;
  BvpOptions opt;
  opt.bc_jacobian = kPeriodicJac;
  const BvpResult r = lobatto3aCollocation(f, kPeriodic, x, seed, opt);
  EXPECT_EQ(r.status, BvpStatus::Failed);
  EXPECT_NE(r.message.find("singular"), std::string::npos) << r.message;
}

// y' = -y + s(t) on [0, 2], periodic, with s = 1 on [0, 1) and from 2 on, 0 on
// [1, 2): a jump inside at 1, and one at the end b that must not enter.
const Rhs kSwitched = [](double t, const Vec& y, Vec& d) {
  d[0] = -y[0] + ((t < 1.0 || t >= 2.0) ? 1.0 : 0.0);
};
// With y1 = y(1) = 1 + (y0 - 1) / e, periodicity asks y1 / e = y0, which gives y0 = 1 / (e + 1),
// about 0.269. Then y1 is about 0.731, and 0.731 / e returns to 0.269.
double switchedExact(double t) {
  const double y0 = 1 / (std::numbers::e + 1);
  if (t < 1) return 1 + (y0 - 1) * std::exp(-t);
  const double y1 = 1 + (y0 - 1) * std::exp(-1.0);
  return y1 * std::exp(-(t - 1));
}

TEST(Lobatto3a, JumpAtAnInterfaceConvergesWithTheInterfaceAndNotWithout) {
  // The spacing is 2/7, so the jump falls inside the interval from 6/7 to 8/7.
  const std::vector<double> x = evenMesh(0, 2, 8);  // no seed time at 1
  BvpOptions opt;
  opt.max_mesh_points = 500;
  opt.bc_jacobian = kPeriodicJac;

  const BvpResult without = lobatto3aCollocation(kSwitched, kPeriodic, x, Mat::Zero(1, 8), opt);
  // Either unsuccessful outcome is accepted; the point is that the unmarked jump must not be
  // reported as solved.
  EXPECT_NE(without.status, BvpStatus::Converged);

  opt.interfaces = {1.0, -3.0, 1.0, 2.0, 7.0};  // duplicates and times outside (a, b) are ignored
  const BvpResult with = lobatto3aCollocation(kSwitched, kPeriodic, x, Mat::Zero(1, 8), opt);
  ASSERT_EQ(with.status, BvpStatus::Converged) << with.message;
  int atInterface = 0;
  for (std::size_t i = 0; i < with.x.size(); ++i) {
    // Exact equality is intended: the interface has to enter the mesh as the very value given, not
    // as a nearby refined point.
    if (with.x[i] == 1.0) ++atInterface;
    if (i > 0) {
      EXPECT_LT(with.x[i - 1], with.x[i]);
    }
    EXPECT_NEAR(with.y(0, i), switchedExact(with.x[i]), 2e-4) << "t = " << with.x[i];
  }
  EXPECT_EQ(atInterface, 1);  // one row per distinct time, the interface included
  EXPECT_NEAR(with.y(0, 0), with.y(0, with.x.size() - 1), 1e-12);
}

TEST(Lobatto3a, InterfaceOnASeedTimeKeepsTheSeedMesh) {
  const std::vector<double> x = evenMesh(0, 2, 9);  // 1.0 is a seed time
  BvpOptions opt;
  opt.interfaces = {1.0};
  const BvpResult r = lobatto3aCollocation(kSwitched, kPeriodic, x, Mat::Zero(1, 9), opt);
  ASSERT_EQ(r.status, BvpStatus::Converged) << r.message;
  int atInterface = 0;
  // The comparison adds 1 for a match and 0 otherwise, so a time doubled by the interface would
  // count 2.
  for (double t : r.x) atInterface += t == 1.0;
  EXPECT_EQ(atInterface, 1);
}

TEST(Lobatto3a, BadSeedFailsWithAMessage) {
  struct Case {
    std::vector<double> x;
    Mat y;
    const char* expect;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {{0, 1, 1, 2}, Mat::Zero(1, 4), "must increase strictly"},
      {{0, 2, 1, 3}, Mat::Zero(1, 4), "must increase strictly"},
      {{0, nan, 2}, Mat::Zero(1, 3), "must be finite"},
      {{0, 1, 2}, Mat::Zero(1, 2), "3 times but 2 columns"},
      {{}, Mat::Zero(1, 0), "empty"},
      {{0, 1}, Mat::Zero(0, 2), "empty"},
      {{0}, Mat::Zero(1, 1), "at least 2"},
      {{0, 1, 2}, Mat::Constant(1, 3, nan), "not finite"},
  };
  for (const Case& c : cases) {
    const BvpResult r = lobatto3aCollocation(kForced, kPeriodic, c.x, c.y, BvpOptions{});
    EXPECT_EQ(r.status, BvpStatus::Failed) << c.expect;
    EXPECT_NE(r.message.find(c.expect), std::string::npos) << r.message;
    // Zero iterations shows that the seed is rejected before any solving starts.
    EXPECT_EQ(r.stats.newton_iterations, 0);
  }
}

TEST(Lobatto3a, BadOptionsAndSizesFail) {
  const std::vector<double> x = evenMesh(0, 1, 4);
  BvpOptions opt;
  opt.rel_tol = 0;
  EXPECT_NE(lobatto3aCollocation(kForced, kPeriodic, x, Mat::Zero(1, 4), opt).message.find("RelTol"),
            std::string::npos);
  // Resets rel_tol to its default, so the mesh limit of 1 is the only bad option left.
  opt = {};
  opt.max_mesh_points = 1;
  EXPECT_EQ(lobatto3aCollocation(kForced, kPeriodic, x, Mat::Zero(1, 4), opt).status, BvpStatus::Failed);
  // boundary conditions of the wrong size
  const BoundaryResidual twoRows = [](const Vec&, const Vec&, Vec& r) { r = Vec::Zero(2); };
  // The problem has one state and so needs exactly one boundary value; two would make the system
  // overdetermined.
  const BvpResult r = lobatto3aCollocation(kForced, twoRows, x, Mat::Zero(1, 4), BvpOptions{});
  EXPECT_EQ(r.status, BvpStatus::Failed);
  EXPECT_NE(r.message.find("boundary conditions returned 2 values"), std::string::npos) << r.message;
}

TEST(Lobatto3a, NonFiniteRatesFailAndExceptionsFromFPassThrough) {
  const std::vector<double> x = evenMesh(0, 1, 4);
  const Rhs nanRates = [](double, const Vec&, Vec& d) { d[0] = std::numeric_limits<double>::quiet_NaN(); };
  // Seed and mesh are finite here, so the message must stem from the values f returns.
  const BvpResult r = lobatto3aCollocation(nanRates, kPeriodic, x, Mat::Zero(1, 4), BvpOptions{});
  EXPECT_EQ(r.status, BvpStatus::Failed);
  EXPECT_NE(r.message.find("not finite"), std::string::npos) << r.message;

  const Rhs throwing = [](double, const Vec&, Vec&) { throw std::runtime_error("model failure"); };
  // An exception from the model must reach the caller with its type intact, not be turned into a
  // Failed result.
  EXPECT_THROW(lobatto3aCollocation(throwing, kPeriodic, x, Mat::Zero(1, 4), BvpOptions{}), std::runtime_error);
}

}  // namespace
}  // namespace solvers
