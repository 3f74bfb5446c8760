// Explicit Runge-Kutta pairs: tableaus, orders, dense output, FSAL and
// counters, accuracy and cost on classic non-stiff problems.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "core/stepper.hpp"
#include "methods/bogacki_shampine23.hpp"
#include "methods/dormand_prince45.hpp"
#include "methods/tableaus.hpp"
#include "solvers/classic_problems.hpp"

namespace {

using solvers::IvpOptions;
using solvers::IvpResult;
using solvers::IvpStatus;
using solvers::Vec;

// ---------------------------------------------------------------------------
// Order conditions of explicit Runge-Kutta methods, all 17 rooted trees up
// to order 5. Each tree is given by its elementary weight Phi (a vector over
// the stages) and its density gamma; with weights w the condition is
// w . Phi = theta^order / gamma (theta = 1 for the step's end).
struct Tree {
  int order;
  double gamma;
  Vec phi;
};

std::vector<Tree> trees(const Eigen::MatrixXd& A, const Vec& c) {
  const Vec one = Vec::Ones(c.size());
  const Vec c2 = c.cwiseProduct(c), c3 = c2.cwiseProduct(c), c4 = c3.cwiseProduct(c);
  const Vec Ac = A * c, Ac2 = A * c2, Ac3 = A * c3, AAc = A * Ac, AAc2 = A * Ac2;
  return {
      {1, 1, one},
      {2, 2, c},
      {3, 3, c2},
      {3, 6, Ac},
      {4, 4, c3},
      {4, 8, c.cwiseProduct(Ac)},
      {4, 12, Ac2},
      {4, 24, AAc},
      {5, 5, c4},
      {5, 10, c2.cwiseProduct(Ac)},
      {5, 15, c.cwiseProduct(Ac2)},
      {5, 30, c.cwiseProduct(AAc)},
      {5, 20, Ac.cwiseProduct(Ac)},
      {5, 20, Ac3},
      {5, 40, A * c.cwiseProduct(Ac)},
      {5, 60, AAc2},
      {5, 120, A * AAc},
  };
}

// Largest order p such that every condition up to p holds (to 1e-14).
int orderOf(const Vec& w, const Eigen::MatrixXd& A, const Vec& c, double theta = 1.0) {
  int p = 5;
  for (const auto& t : trees(A, c)) {
    const double want = std::pow(theta, t.order) / t.gamma;
    if (std::abs(w.dot(t.phi) - want) > 1e-14) p = std::min(p, t.order - 1);
  }
  return p;
}

struct TableauCase {
  const char* name;
  Eigen::MatrixXd A;
  Vec c, b, bhat;
  std::function<double(int, double)> dense;  // w_i(theta)
  int order, embedded_order, dense_order;
};

template <int S, int D>
TableauCase makeCase(const char* name, const solvers::methods::ExplicitTableau<S>& t,
                     const solvers::methods::DenseWeights<S, D>& d, int p, int q, int dq) {
  TableauCase tc{name, Eigen::MatrixXd::Zero(S, S), Vec(S), Vec(S), Vec(S),
                 [&d](int i, double th) { return d.w(i, th); }, p, q, dq};
  for (int i = 0; i < S; ++i) {
    tc.c[i] = t.c[i];
    tc.b[i] = t.b[i];
    tc.bhat[i] = t.bhat[i];
    for (int j = 0; j < S; ++j) tc.A(i, j) = t.a[i][j];
  }
  return tc;
}

std::vector<TableauCase> tableauCases() {
  using namespace solvers::methods;
  return {makeCase("DormandPrince45", kDormandPrince45, kDormandPrince45Dense, 5, 4, 4),
          makeCase("BogackiShampine23", kBogackiShampine23, kBogackiShampine23Dense, 3, 2, 3)};
}

TEST(Tableau, WeightsSumToOneRowSumsAreNodesAndLastRowIsB) {
  for (const auto& tc : tableauCases()) {
    SCOPED_TRACE(tc.name);
    EXPECT_NEAR(tc.b.sum(), 1.0, 1e-15);
    EXPECT_NEAR(tc.bhat.sum(), 1.0, 1e-15);
    const int s = static_cast<int>(tc.c.size());
    for (int i = 0; i < s; ++i) {
      EXPECT_NEAR(tc.A.row(i).sum(), tc.c[i], 1e-15) << "row " << i;
      for (int j = i; j < s; ++j) EXPECT_EQ(tc.A(i, j), 0.0) << "explicit: a(" << i << "," << j << ")";
    }
    // first same as last: the last stage is f(t + h, y_new)
    EXPECT_EQ(tc.c[s - 1], 1.0);
    for (int j = 0; j < s; ++j) EXPECT_EQ(tc.A(s - 1, j), tc.b[j]);
  }
}

TEST(Tableau, OrderConditionsGiveThePublishedOrders) {
  for (const auto& tc : tableauCases()) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(orderOf(tc.b, tc.A, tc.c), tc.order);
    EXPECT_EQ(orderOf(tc.bhat, tc.A, tc.c), tc.embedded_order);
  }
}

TEST(Tableau, DenseOutputMatchesEndsAndHasItsOrderInsideTheStep) {
  for (const auto& tc : tableauCases()) {
    SCOPED_TRACE(tc.name);
    const int s = static_cast<int>(tc.c.size());
    for (int i = 0; i < s; ++i) {
      EXPECT_EQ(tc.dense(i, 0.0), 0.0);
      EXPECT_NEAR(tc.dense(i, 1.0), tc.b[i], 1e-14) << "stage " << i;
    }
    for (double theta : {0.1, 0.25, 0.5, 0.8, 0.95}) {
      Vec w(s);
      for (int i = 0; i < s; ++i) w[i] = tc.dense(i, theta);
      EXPECT_GE(orderOf(w, tc.A, tc.c, theta), tc.dense_order) << "theta " << theta;
    }
  }
}

TEST(Tableau, DormandPrinceInterpolantPassesThroughShampineMidpoint) {
  using namespace solvers::methods;
  for (int i = 0; i < 7; ++i) {
    EXPECT_NEAR(kDormandPrince45Dense.w(i, 0.5), 0.5 * kDormandPrince45Mid[i], 1e-15) << i;
  }
}

// ---------------------------------------------------------------------------
// Stepping the methods directly with fixed steps, on a smooth non-autonomous
// problem with known solution: a rotation and y3' = -y3 / (1 + t).
void smoothRhs(double t, const Vec& y, Vec& d) {
  d[0] = -y[1];
  d[1] = y[0];
  d[2] = -y[2] / (1.0 + t);
}
Vec smoothExact(double t) { return classic::vec({std::cos(t), std::sin(t), 1.0 / (1.0 + t)}); }

struct MethodCase {
  const char* name;
  std::function<std::unique_ptr<solvers::core::Stepper>()> make;
  solvers::IvpEntry entry;
  int order;        // of the propagated solution
  int dense_order;  // of the interpolant
  int stages;
};

std::vector<MethodCase> methodCases() {
  return {
      {"DormandPrince45", [] { return std::make_unique<solvers::methods::DormandPrince45>(); },
       &solvers::dormandPrince45, 5, 4, 7},
      {"BogackiShampine23", [] { return std::make_unique<solvers::methods::BogackiShampine23>(); },
       &solvers::bogackiShampine23, 3, 3, 4},
  };
}

struct FixedRun {
  double end_error = 0;     // global error at T
  double interp_error = 0;  // largest interpolation error inside the steps
  double first_err = 0;     // scaled estimate of the first step
};

FixedRun runFixed(const MethodCase& mc, double T, int nsteps) {
  solvers::IvpOptions opt;
  opt.rel_tol = 1e-3;
  opt.abs_tol = {1e-3};
  solvers::IvpStats stats;
  const solvers::Rhs f = smoothRhs;  // the context keeps a reference
  solvers::core::StepContext ctx(f, opt, 3, 1.0, stats);
  auto m = mc.make();
  Vec y0 = smoothExact(0.0), f0(3), yi(3);
  smoothRhs(0.0, y0, f0);
  m->start(ctx, 0.0, y0, f0);
  FixedRun r;
  const double h = T / nsteps;
  for (int k = 0; k < nsteps; ++k) {
    const double tnew = k + 1 == nsteps ? T : (k + 1) * h;
    const auto a = m->attempt(tnew - m->t(), tnew);
    if (k == 0) r.first_err = a.err;
    const double tprev = m->t();
    m->accept();
    for (double theta : {0.3, 0.5, 0.7}) {
      const double ti = tprev + theta * (m->t() - tprev);
      m->interpolate(ti, yi);
      r.interp_error = std::max(r.interp_error, (yi - smoothExact(ti)).cwiseAbs().maxCoeff());
    }
  }
  r.end_error = (m->y() - smoothExact(T)).cwiseAbs().maxCoeff();
  return r;
}

TEST(ExplicitPair, FixedStepGlobalErrorHasTheMethodsOrder) {
  for (const auto& mc : methodCases()) {
    SCOPED_TRACE(mc.name);
    const auto coarse = runFixed(mc, 2.0, 20), fine = runFixed(mc, 2.0, 40);
    const double p = std::log2(coarse.end_error / fine.end_error);
    EXPECT_NEAR(p, mc.order, 0.25);
  }
}

TEST(ExplicitPair, ErrorEstimateScalesWithTheEmbeddedOrder) {
  // one step from the exact start: the estimate behaves like h^(q+1)
  for (const auto& mc : methodCases()) {
    SCOPED_TRACE(mc.name);
    const int q = mc.make()->errorOrder();
    EXPECT_EQ(q, mc.order - 1);
    const auto big = runFixed(mc, 0.1, 1), small = runFixed(mc, 0.05, 1);
    EXPECT_NEAR(std::log2(big.first_err / small.first_err), q + 1, 0.25);
  }
}

TEST(ExplicitPair, InterpolantErrorHasTheDenseOrder) {
  // interpolation error over fixed steps behaves like h^(min(p, dense order + 1))
  for (const auto& mc : methodCases()) {
    SCOPED_TRACE(mc.name);
    const auto coarse = runFixed(mc, 2.0, 20), fine = runFixed(mc, 2.0, 40);
    const double p = std::log2(coarse.interp_error / fine.interp_error);
    EXPECT_NEAR(p, std::min(mc.order, mc.dense_order + 1), 0.3);
  }
}

// ---------------------------------------------------------------------------
// Through the driver.

TEST(ExplicitPair, LastEvaluationBeforeEachStepIsAtTheNewPoint) {
  for (const auto& mc : methodCases()) {
    SCOPED_TRACE(mc.name);
    double last_t = NAN;
    Vec last_y;
    long mismatches = 0, steps = 0;
    auto f = [&](double t, const Vec& y, Vec& d) {
      last_t = t;
      last_y = y;
      smoothRhs(t, y, d);
    };
    IvpOptions opt;
    opt.rel_tol = 1e-6;
    opt.output = [&](solvers::OutputEvent e, double t, const Vec& y) {
      if (e == solvers::OutputEvent::Step) {
        ++steps;
        // at the span's end the rates are taken from the left: the double before it
        const double t_eval = t == 3.0 ? std::nextafter(3.0, 0.0) : t;
        if (t_eval != last_t || y != last_y) ++mismatches;
      }
      return 0;
    };
    const auto r = mc.entry(f, 0.0, 3.0, smoothExact(0.0), opt);
    ASSERT_EQ(r.status, IvpStatus::Success);
    EXPECT_GT(steps, 5);
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(ExplicitPair, CountersFollowFromStagesAndAttempts) {
  // with rejections (Van der Pol at a loose start) and without
  for (const auto& mc : methodCases()) {
    for (const auto& p : {classic::vanDerPol(1.0), classic::brusselator(), classic::kepler()}) {
      SCOPED_TRACE(std::string(mc.name) + " " + p.name);
      IvpOptions opt;
      opt.rel_tol = 1e-5;
      opt.abs_tol = {1e-8};
      const auto r = mc.entry(p.f, p.t0, p.t1, p.y0, opt);
      ASSERT_EQ(r.status, IvpStatus::Success);
      const auto& s = r.stats;
      EXPECT_EQ(s.rhs_evals, 1 + (mc.stages - 1) * (s.steps + s.failed_steps));
      EXPECT_EQ(s.rhs_evals_fd, 0);
      EXPECT_EQ(s.jac_evals, 0);
      EXPECT_EQ(s.lu_decomps, 0);
      EXPECT_EQ(s.lu_solves, 0);
      EXPECT_EQ(s.solver_failures, 0);
    }
  }
}

// Accuracy at the end of the interval and cost against the published peer
// figures (scipy RK45 / RK23 at rtol 1e-6, atol 1e-8: accepted steps).
struct AccuracyCase {
  classic::Problem (*problem)();
  int peer_steps45, peer_steps23;
};

classic::Problem vdp1() { return classic::vanDerPol(1.0); }

TEST(ExplicitPair, ClassicProblemsMeetTheToleranceAtModestCost) {
  const AccuracyCase cases[] = {{&vdp1, 174, 1298},
                                {&classic::brusselator, 130, 732},
                                {&classic::kepler, 37, 332}};
  for (const auto& mc : methodCases()) {
    for (const auto& c : cases) {
      const auto p = c.problem();
      for (double rtol : {1e-6, 1e-8, 1e-10}) {
        SCOPED_TRACE(std::string(mc.name) + " " + p.name + " rtol " + std::to_string(rtol));
        IvpOptions opt;
        opt.rel_tol = rtol;
        opt.abs_tol = {rtol * 1e-2};
        const auto r = mc.entry(p.f, p.t0, p.t1, p.y0, opt);
        ASSERT_EQ(r.status, IvpStatus::Success);
        // global error over a few orbits: a modest multiple of the tolerance
        EXPECT_LT(classic::normRelError(r.lastState(), p.ref), 100 * rtol);
        if (rtol == 1e-6) {
          const int peer = mc.order == 5 ? c.peer_steps45 : c.peer_steps23;
          EXPECT_LT(r.stats.steps, 2 * peer);
          EXPECT_GT(r.stats.steps, peer / 2);
        }
      }
    }
  }
}

}  // namespace
