// Three-stage Lobatto IIIa collocation (C1 cubic / Simpson) for two-point
// boundary-value problems, after Kierzenka and Shampine (2001).
// Order 4 at the mesh points; the continuous solution is the C1 cubic of each
// interval; its residual, not an error estimate, decides the mesh.
// Per mesh: damped Newton on the global system (collocation.hpp) with the
// structured LU of its block form (block_lu.hpp), its matrix formed with the
// midpoint Jacobians averaged from the interval ends (half the evaluations;
// the residual, and so the solution, is exact all the same); the step is accepted by the natural monotonicity test (the simplified
// Newton correction at the trial point, computed with the same LU, must be
// smaller than the correction itself). Then the residual of every interval is
// measured and the mesh redistributed (mesh.hpp) until it meets rel_tol.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "bvp/block_lu.hpp"
#include "bvp/blocked_lu.hpp"
#include "bvp/collocation.hpp"
#include "bvp/mesh.hpp"
#include "bvp/orbit_seed.hpp"
#include "bvp/solve.hpp"
#include "solvers/bvp.hpp"

namespace solvers {

namespace {

using bvp::BlockJacobian;
using bvp::BlockLu;
using bvp::CollocationSystem;
using bvp::Mesh;

// Newton stops when every component of the correction is below this fraction
// of its error weight rel_tol * |y| + abs_tol: far below what the residual
// control can see, so the residual measured is that of the collocation solution.
constexpr double kNewtonTol = 1e-3;
constexpr int kMaxNewtonIters = 12;    // Jacobians per mesh (each followed by at most kMaxReuses more steps)
constexpr double kMinDamping = 1.0 / 128;  // smallest damping factor tried
// A full step whose simplified correction shrank at least this much (the
// contraction Theta = |next correction| / |correction|) keeps its Jacobian
// for the next step, at most kMaxReuses times in a row (each such step gains
// at least a factor 4 for an evaluation and a solve, a fifth of the cost of a
// fresh Jacobian and its factorisation): convergence that fast stays fast with the old matrix
// (the Jacobian reuse of simplified Newton steps, with the contraction
// monitored as in Deuflhard, "Newton Methods for Nonlinear Problems",
// Springer 2004). A reused Jacobian that fails the monotonicity
// test is replaced by a fresh one, so the fixed point and the stopping test
// are those of Newton's method.
constexpr double kReuseContraction = 0.25;
constexpr int kMaxReuses = 4;  // steps in a row on one factorisation after its own
// Passes of seed thinning (BvpOptions::thin_seed): each removes at most every
// other point, so the seed can shrink to about a sixteenth.
constexpr int kMaxSeedThinning = 4;
// A pass that removed less than this fraction of the points ends the
// thinning: another pass costs four evaluations per point and would gain less.
constexpr double kThinningWorthwhile = 0.25;
// Redistributions of the mesh before the solve is given up as not converging.
constexpr int kMaxMeshPasses = 30;
// Reciprocal condition (1-norm estimate) below which the global Jacobian
// counts as singular: the Newton correction would carry no correct digit.
constexpr double kMinRcond = 16 * std::numeric_limits<double>::epsilon();

using bvp::num;

std::string count(long v) { return std::to_string(v); }

// Error weights of the Newton iteration: rel_tol * |y| + abs_tol, plus a
// floor of kRoundoffWeight times the component's largest magnitude on the
// mesh, so that a tolerance near rounding does not ask Newton for digits the
// arithmetic cannot give (the correction would then be noise and never pass).
constexpr double kRoundoffWeight = 1e-9;

// A parameter's weight is rel_tol * |p_j| + the smallest abs_tol.
void errorWeights(const Mat& Y, const Vec& par, double rtol, const Vec& atol, Vec& W) {
  const Vec ymax = Y.cwiseAbs().rowwise().maxCoeff();
  W.resize(Y.size() + par.size());
  for (Eigen::Index p = 0; p < Y.cols(); ++p)
    for (Eigen::Index c = 0; c < Y.rows(); ++c)
      W[p * Y.rows() + c] = rtol * std::abs(Y(c, p)) + atol[c] + kRoundoffWeight * ymax[c];
  for (Eigen::Index j = 0; j < par.size(); ++j) W[Y.size() + j] = rtol * std::abs(par[j]) + atol.minCoeff();
}

// y and p of the unknown vector z += dz
void addCorrection(Mat& Y, Vec& par, const Vec& dz, double lambda = 1.0) {
  Y.reshaped() += lambda * dz.head(Y.size());
  par += lambda * dz.tail(par.size());
}

double weightedMax(const Vec& dY, const Vec& W) { return (dY.array() / W.array()).abs().maxCoeff(); }

double weightedRms(const Vec& dY, const Vec& W) {
  return std::sqrt((dY.array() / W.array()).square().mean());
}

// The factorisation the options ask for: the blocked one, or the
// column-by-column elimination.
struct Factors {
  bool blocked = false;
  BlockLu plain;
  bvp::BlockedLu fast;

  bool factor(const BlockJacobian& J) { return blocked ? fast.factor(J) : plain.factor(J); }
  void solve(const Vec& b, Vec& x) { blocked ? fast.solve(b, x) : plain.solve(b, x); }
  void solveTransposed(const Vec& b, Vec& x) { blocked ? fast.solveTransposed(b, x) : plain.solveTransposed(b, x); }
};

// Hager's estimate of the 1-norm of the inverse ("Condition estimates", SIAM
// J. Sci. Stat. Comput. 5, 1984), from solves with the LU and its transpose.
// Two iterations (four solves, a third of a factorisation here): the
// estimate is then almost always within a small factor of the norm (Higham,
// "Accuracy and Stability of Numerical Algorithms", 2002, ch. 15), far inside
// the margin between kMinRcond and the condition of a usable Jacobian.
constexpr int kHagerIterations = 2;
double inverseNormEstimate(Factors& lu, Eigen::Index m, BvpStats& stats) {
  Vec x = Vec::Constant(m, 1.0 / static_cast<double>(m));
  Vec y, z;
  double est = 0;
  Eigen::Index last = -1;
  for (int k = 0; k < kHagerIterations; ++k) {
    lu.solve(x, y);
    ++stats.lu_solves;
    if (!y.allFinite()) return std::numeric_limits<double>::infinity();
    est = y.lpNorm<1>();
    Vec xi = y.unaryExpr([](double v) { return v >= 0 ? 1.0 : -1.0; });
    lu.solveTransposed(xi, z);
    ++stats.lu_solves;
    if (!z.allFinite()) return std::numeric_limits<double>::infinity();
    Eigen::Index j = 0;
    const double zmax = z.cwiseAbs().maxCoeff(&j);
    if (k > 0 && (zmax <= z.dot(x) || j == last)) break;
    x.setZero();
    x[j] = 1.0;
    last = j;
  }
  return est;
}

enum class NewtonEnd { Converged, Failed, Stopped };

struct Solver {
  const BvpOptions& opt;
  CollocationSystem& sys;
  BvpStats& stats;
  Vec atol;
  std::string why;
  BlockJacobian J;
  Factors lu;

  // The slopes of the converged (Y, p), for the residual control.
  NewtonEnd finalEvaluation(const Mesh& mesh, const Mat& Y, const Vec& par, Vec& F) {
    if (sys.evaluate(mesh, Y, par, F)) return NewtonEnd::Converged;
    why = "The collocation residual is not finite after the last Newton correction (mesh of " +
          count(mesh.points()) + " points).";
    return NewtonEnd::Failed;
  }

  // Solves the collocation system on `mesh`, starting from (Y, par). On
  // success (Y, par) is the solution and the latest evaluation of `sys`
  // belongs to it.
  NewtonEnd newton(const Mesh& mesh, Mat& Y, Vec& par) {
    const double rtol = opt.rel_tol;
    const Eigen::Index m = Y.size() + par.size();
    Vec F(m), Ftry(m), dY(m), dYbar(m), W(m);
    Mat Ytry(Y.rows(), Y.cols());
    Vec ptry(par.size());
    if (!sys.evaluate(mesh, Y, par, F)) {
      why = "The collocation residual is not finite at the starting values (mesh of " + count(mesh.points()) +
            " points).";
      return NewtonEnd::Failed;
    }
    bool haveLu = false;       // a factorisation to use for the next correction
    bool reused = false;       // ... formed at an earlier iterate
    bool haveCorrection = false;  // dY already solved for (the last simplified correction)
    int reuses = 0;
    for (int jacobians = 0; jacobians < kMaxNewtonIters || haveLu;) {
      if (opt.stop && opt.stop()) {
        why = "Stopped on request.";
        return NewtonEnd::Stopped;
      }
      if (!haveLu) {
        ++jacobians;
        reuses = 0;
        sys.jacobian(mesh, Y, par, J, CollocationSystem::MidpointJacobian::Averaged);
        ++stats.lu_decomps;
        if (!lu.factor(J)) {
          why = "The collocation Jacobian is singular on a mesh of " + count(mesh.points()) + " points.";
          return NewtonEnd::Failed;
        }
        const double rcond = 1.0 / (J.oneNorm() * inverseNormEstimate(lu, m, stats));
        if (!(rcond >= kMinRcond)) {
          why = "The collocation Jacobian is singular on a mesh of " + count(mesh.points()) +
                " points (reciprocal condition about " + num(rcond) + ").";
          return NewtonEnd::Failed;
        }
        haveLu = true;
        reused = false;
        haveCorrection = false;
      }
      ++stats.newton_iterations;
      errorWeights(Y, par, rtol, atol, W);
      if (!haveCorrection) {
        lu.solve(F, dY);
        dY = -dY;
        ++stats.lu_solves;
      }
      if (!dY.allFinite()) {
        why = "The Newton correction is not finite on a mesh of " + count(mesh.points()) + " points.";
        return NewtonEnd::Failed;
      }
      if (weightedMax(dY, W) <= kNewtonTol) {
        addCorrection(Y, par, dY);
        return finalEvaluation(mesh, Y, par, F);
      }
      const double size = weightedRms(dY, W);
      double lambda = 1.0;
      bool damped = true;
      for (;;) {
        Ytry = Y;
        ptry = par;
        addCorrection(Ytry, ptry, dY, lambda);
        if (sys.evaluate(mesh, Ytry, ptry, Ftry)) {
          lu.solve(Ftry, dYbar);
          dYbar = -dYbar;
          ++stats.lu_solves;
          // natural monotonicity: the next correction must shrink
          if (dYbar.allFinite() && weightedRms(dYbar, W) <= (1 - lambda / 2) * size) break;
        }
        lambda /= 2;
        if (lambda < kMinDamping) {
          damped = false;
          break;
        }
      }
      if (!damped) {
        if (reused) {
          // the old Jacobian no longer serves: the next step takes a fresh one
          // at Y (whose slopes the Jacobian needs: evaluate again)
          haveLu = false;
          if (!sys.evaluate(mesh, Y, par, F)) return finalEvaluation(mesh, Y, par, F);
          continue;
        }
        why = "Newton's method failed on a mesh of " + count(mesh.points()) +
              " points: no damped step reduced the correction (damping below " + num(kMinDamping) + ").";
        return NewtonEnd::Failed;
      }
      Y.swap(Ytry);
      par.swap(ptry);
      F.swap(Ftry);
      // a full step whose simplified correction is already negligible: take
      // that correction (one more step with the same Jacobian) and stop
      if (lambda == 1.0 && weightedMax(dYbar, W) <= kNewtonTol) {
        addCorrection(Y, par, dYbar);
        return finalEvaluation(mesh, Y, par, F);
      }
      const double theta = weightedRms(dYbar, W) / size;
      if (lambda == 1.0 && theta <= kReuseContraction && reuses < kMaxReuses) {
        ++reuses;
        dY.swap(dYbar);  // the next correction, solved already
        haveCorrection = true;
        reused = true;
      } else {
        haveLu = false;
      }
    }
    why = "Newton's method did not converge with " + count(kMaxNewtonIters) + " Jacobians (" +
          count(stats.newton_iterations) + " corrections in all) on a mesh of " + count(mesh.points()) + " points.";
    return NewtonEnd::Failed;
  }
};

BvpResult fail(BvpResult r, std::string why) {
  r.status = BvpStatus::Failed;
  r.message = std::move(why);
  r.stats.mesh_points = static_cast<long>(r.x.size());
  return r;
}

std::string limitText(long requested, long limit) {
  if (limit < requested) {
    return count(limit) + " points, the most this solver builds (NMax = " + count(requested) + ")";
  }
  return "NMax = " + count(requested) + " points";
}

}  // namespace

std::string BvpOptions::validate(int n) const {
  if (!(rel_tol > 0) || !std::isfinite(rel_tol)) return "RelTol = " + num(rel_tol) + ": must be a number > 0.";
  if (abs_tol.size() != 1 && static_cast<int>(abs_tol.size()) != n) {
    return "AbsTol has " + count(static_cast<long>(abs_tol.size())) + " values: must have 1 or " + count(n) + ".";
  }
  for (double a : abs_tol)
    if (!(a > 0) || !std::isfinite(a)) return "AbsTol = " + num(a) + ": must be a number > 0.";
  if (max_mesh_points < 2) return "NMax = " + count(max_mesh_points) + ": must be at least 2 mesh points.";
  for (double t : interfaces)
    if (!std::isfinite(t)) return "Interface time " + num(t) + ": must be finite.";
  return {};
}

namespace bvp {

BvpResult solve(const ParamRhs& f, const ParamBoundaryResidual& bc, const BoundaryJacobian& bcjac,
                const std::vector<double>& x, const Mat& y, const Vec& p0, const BvpOptions& opt,
                BlockJacobian* final_jacobian, const ParamJacobian& param_jacobian,
                const StateJacobian& state_jacobian) {
  BvpResult res;
  res.x = x;
  res.y = y;
  res.p = p0;
  const int n = static_cast<int>(y.rows());
  const int q = static_cast<int>(p0.size());
  const long M = static_cast<long>(x.size());

  // ---- the seed and the options -------------------------------------------
  if (M == 0 || y.cols() == 0 || n == 0) {
    return fail(res, "The seed is empty: it needs at least 2 mesh points with at least one component.");
  }
  if (y.cols() != M) {
    return fail(res, "The seed has " + count(M) + " times but " + count(static_cast<long>(y.cols())) +
                         " columns of values.");
  }
  if (M < 2) return fail(res, "The seed has 1 mesh point: it needs at least 2.");
  for (long i = 0; i < M; ++i) {
    if (!std::isfinite(x[i])) return fail(res, "Seed time " + count(i + 1) + " is " + num(x[i]) + ": must be finite.");
    if (i > 0 && !(x[i] > x[i - 1])) {
      return fail(res, "Seed times must increase strictly: time " + count(i + 1) + " (" + num(x[i]) +
                           ") does not exceed time " + count(i) + " (" + num(x[i - 1]) + ").");
    }
  }
  if (!y.allFinite()) return fail(res, "The seed holds values that are not finite.");
  if (!p0.allFinite()) return fail(res, "The starting parameters hold values that are not finite.");
  if (auto why = opt.validate(n); !why.empty()) return fail(res, why);

  const double rtol = opt.rel_tol;
  Vec atol = opt.abs_tol.size() == 1 ? Vec::Constant(n, opt.abs_tol[0])
                                     : Eigen::Map<const Vec>(opt.abs_tol.data(), n).eval();
  const long limit = std::min(opt.max_mesh_points, kMeshPointCap);

  Mesh mesh;
  Mat Y;
  bvp::seedMesh(x, y, opt.interfaces, mesh, Y);
  res.x = mesh.x;
  res.y = Y;
  if (mesh.points() > limit) {
    res.status = BvpStatus::NotConverged;
    res.message = "The seed mesh has " + count(mesh.points()) + " points, more than " +
                  limitText(opt.max_mesh_points, limit) + ".";
    res.stats.mesh_points = mesh.points();
    return res;
  }

  // finite differences step from max(|y|, abs_tol / rel_tol)
  CollocationSystem sys(f, bc, bcjac, n, q, opt.jac_pattern, atol.minCoeff() / rtol, res.stats);
  if (param_jacobian) sys.setParamJacobian(param_jacobian);
  if (state_jacobian) sys.setStateJacobian(state_jacobian);
  Solver solver{opt, sys, res.stats, atol, {}, {}, {}};
  solver.lu.blocked = opt.blocked_lu;
  Vec par = p0;
  std::vector<double> rho;
  try {
    if (opt.thin_seed) {
      Vec F;
      for (int pass = 0; pass < kMaxSeedThinning; ++pass) {
        if (!sys.evaluate(mesh, Y, par, F)) break;  // the solve itself says why
        sys.residuals(mesh, Y, par, rtol, atol, rho);
        const std::vector<int> kept = bvp::keptPoints(mesh, rho, rtol);
        const int removed = mesh.points() - static_cast<int>(kept.size());
        if (removed == 0) break;
        Mesh thinner;
        Mat thinnerY(n, static_cast<Eigen::Index>(kept.size()));
        for (std::size_t k = 0; k < kept.size(); ++k) {
          thinner.x.push_back(mesh.x[kept[k]]);
          thinner.fixed.push_back(mesh.fixed[kept[k]]);
          thinnerY.col(static_cast<Eigen::Index>(k)) = Y.col(kept[k]);
        }
        const bool worthAnother = removed >= kThinningWorthwhile * mesh.points();
        mesh = std::move(thinner);
        Y = std::move(thinnerY);
        if (!worthAnother) break;
      }
      res.x = mesh.x;
      res.y = Y;
    }
    for (int pass = 0;; ++pass) {
      ++res.stats.meshes;
      const NewtonEnd end = solver.newton(mesh, Y, par);
      if (end != NewtonEnd::Converged) {
        res.x = mesh.x;
        res.y = Y;
        res.p = par;
        BvpResult r = fail(res, solver.why);
        if (end == NewtonEnd::Stopped) r.status = BvpStatus::Stopped;
        return r;
      }
      sys.residuals(mesh, Y, par, rtol, atol, rho);
      const double worst = *std::max_element(rho.begin(), rho.end());
      res.stats.max_residual = worst;
      res.x = mesh.x;
      res.y = Y;
      res.p = par;
      res.stats.mesh_points = mesh.points();
      if (worst <= rtol) {
        res.status = BvpStatus::Converged;
        // the blocks at the solution itself (the slopes of the last evaluation)
        if (final_jacobian) sys.jacobian(mesh, Y, par, *final_jacobian);
        return res;
      }
      if (pass + 1 >= kMaxMeshPasses) {
        res.status = BvpStatus::NotConverged;
        res.message = "The residual " + num(worst) + " still exceeds RelTol = " + num(rtol) + " after " +
                      count(kMaxMeshPasses) + " meshes (last mesh " + count(mesh.points()) + " points).";
        return res;
      }
      const std::vector<bvp::NewPoint> next = bvp::redistribute(mesh, rho, rtol);
      if (static_cast<long>(next.size()) > limit) {
        res.status = BvpStatus::NotConverged;
        res.message = "The residual " + num(worst) + " exceeds RelTol = " + num(rtol) + " on a mesh of " +
                      count(mesh.points()) + " points, and meeting it needs more than " +
                      limitText(opt.max_mesh_points, limit) + ".";
        return res;
      }
      Mesh nextMesh;
      Mat nextY(n, static_cast<Eigen::Index>(next.size()));
      nextMesh.x.reserve(next.size());
      nextMesh.fixed.reserve(next.size());
      for (std::size_t k = 0; k < next.size(); ++k) {
        const bvp::NewPoint& pt = next[k];
        nextMesh.x.push_back(pt.x);
        nextMesh.fixed.push_back(pt.fixed);
        if (pt.old_index >= 0) {
          nextY.col(static_cast<Eigen::Index>(k)) = Y.col(pt.old_index);
        } else {
          sys.solutionAt(mesh, Y, pt.interval, pt.s, nextY.col(static_cast<Eigen::Index>(k)).data());
        }
      }
      mesh = std::move(nextMesh);
      Y = std::move(nextY);
    }
  } catch (const bvp::SizeMismatch& e) {
    return fail(res, e.what());
  }
}

}  // namespace bvp

BvpResult lobatto3aCollocation(const Rhs& f, const BoundaryResidual& bc, const std::vector<double>& x,
                               const Mat& y, const BvpOptions& opt) {
  const ParamRhs pf = [&f](double t, const Vec& yv, const Vec&, Vec& dydt) { f(t, yv, dydt); };
  const ParamBoundaryResidual pbc = [&bc](const Vec& ya, const Vec& yb, const Vec&, Vec& r) { bc(ya, yb, r); };
  bvp::StateJacobian sj;
  if (opt.jacobian) {
    sj = [&opt](double t, const Vec& yv, const Vec&, const Vec& f0, Mat& J) { opt.jacobian(t, yv, f0, J); };
  }
  return bvp::solve(pf, pbc, opt.bc_jacobian, x, y, Vec(), opt, nullptr, {}, sj);
}

BvpResult lobatto3aCollocation(const ParamRhs& f, const ParamBoundaryResidual& bc, const std::vector<double>& x,
                               const Mat& y, const Vec& p, const BvpOptions& opt) {
  BvpResult res;
  res.x = x;
  res.y = y;
  res.p = p;
  if (opt.bc_jacobian) {
    return fail(res, "BCJacobian is for problems without unknown parameters: with parameters the boundary "
                     "conditions are differenced.");
  }
  bvp::StateJacobian sj;
  if (opt.jacobian) {
    sj = [&opt](double t, const Vec& yv, const Vec&, const Vec& f0, Mat& J) { opt.jacobian(t, yv, f0, J); };
  }
  return bvp::solve(f, bc, opt.bc_jacobian, x, y, p, opt, nullptr, {}, sj);
}

}  // namespace solvers
