// Boundary-value solver: collocation with the three-stage Lobatto IIIa
// formula (the C1 cubic / Simpson method of Kierzenka and Shampine, "A BVP
// solver based on residual control and the MATLAB PSE", 2001) with control of
// the residual of the continuous solution. Generic: f is any callable
// (t, y) -> dydt; nothing here knows what is being solved.
//
// Contract:
//  1. Problem: y' = f(t, y) on [a, b] with the n boundary conditions
//     bc(y(a), y(b)) = 0. The seed gives the first mesh a = x[0] < ... <
//     x[M-1] = b (strictly increasing) and a guess y (n x M, column i at x[i]).
//  2. All collocation equations and the boundary conditions form one nonlinear
//     system, solved by a damped Newton method. Its Jacobian is kept in block
//     form (interval blocks, the boundary rows coupling the first and last
//     point, unknown parameters as a border) and factored by structured
//     Gaussian elimination with partial pivoting, work linear in the mesh; a
//     factorisation serves further steps while they contract fast. ODE
//     Jacobians come from finite differences at the mesh points (columns
//     grouped by `jac_pattern` when given), the midpoints' as their average;
//     the boundary-condition Jacobians from `bc_jacobian` (finite differences
//     when it is empty). Only the Newton matrix is approximate: the residual,
//     and so the solution and its stopping test, is exact.
//  3. Residual control: on each mesh the residual r(t) = S'(t) - f(t, S(t)) of
//     the continuous solution S is measured in every interval (RMS over the
//     interval by Lobatto quadrature, componentwise relative to
//     max(|f|, abs_tol / rel_tol)). When some interval exceeds rel_tol the
//     mesh is redistributed (points added where the residual is large, removed
//     where it is far below the tolerance) and the system solved again.
//  4. Interfaces: f may jump at the times in `interfaces` (right-continuous:
//     from an interface on, the new piece is in force). Each interface strictly
//     inside (a, b) is a mesh point that is never removed (inserted into the
//     seed with a linearly interpolated value where no seed time falls on it);
//     the solution is continuous across it; the interval that ends there
//     evaluates f at nextafter(t, -inf), the one that starts there at t. The end
//     b is evaluated from the left in the same way, so nothing of f at or after
//     b enters the solve. Interfaces outside (a, b) are ignored.
//  5. Outcomes: Converged (the residual meets the tolerance; x, y on the final
//     mesh); NotConverged (the mesh would need more than max_mesh_points, or
//     the mesh-redistribution limit was reached; x, y the last solution);
//     Failed (invalid seed or options, singular Jacobian, Newton failure,
//     non-finite values; x, y the seed as given when the seed or the options
//     are at fault, else the mesh and iterate where the solve stopped). The
//     message says why.
//  6. The library never throws for numerical trouble and never prints.
//     Exceptions thrown by f, bc or bc_jacobian pass through unchanged.
//  7. Statistics are filled on every path.
#pragma once

#include <Eigen/Core>
#include <complex>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "solvers/ivp.hpp"

namespace solvers {

// res = bc(ya, yb); `res` arrives sized n.
using BoundaryResidual = std::function<void(const Vec& ya, const Vec& yb, Vec& res)>;
// d bc / d ya and d bc / d yb; both arrive as n x n zeros.
using BoundaryJacobian = std::function<void(const Vec& ya, const Vec& yb, Mat& dya, Mat& dyb)>;

// df/dy at (t, y), where f(t, y) = f0, into J (n x n, arrives as zeros): a
// Jacobian in closed form (e.g. by automatic differentiation) in place of
// finite differences.
using OdeJacobian = std::function<void(double t, const Vec& y, const Vec& f0, Mat& J)>;

// With q unknown parameters p: dydt = f(t, y, p) (`dydt` arrives sized n) and
// res = bc(ya, yb, p) (`res` arrives sized n + q: q more conditions fix p).
using ParamRhs = std::function<void(double t, const Vec& y, const Vec& p, Vec& dydt)>;
using ParamBoundaryResidual = std::function<void(const Vec& ya, const Vec& yb, const Vec& p, Vec& res)>;

// The largest mesh the solver builds, whatever max_mesh_points asks for, so
// that a huge NMax neither allocates nor runs without bound: at 17 components
// a mesh costs about 16 kB and 0.02 ms per Newton step per point (Jacobian
// blocks and their factors), so this cap means about 1.6 GB and a few
// seconds per step at most.
constexpr long kMeshPointCap = 100000;

struct BvpOptions {
  double rel_tol = 1e-3;
  std::vector<double> abs_tol{1e-6};  // one value for all components, or one per component
  // Largest number of mesh points ("NMax"); at least 2. Capped at kMeshPointCap.
  long max_mesh_points = 1000;
  BoundaryJacobian bc_jacobian;  // empty: finite differences of bc
  SparsityPattern jac_pattern;   // optional sparsity of df/dy
  OdeJacobian jacobian;          // df/dy in closed form; empty: finite differences
  std::vector<double> interfaces;  // times where f may jump
  // Asked before every Newton iteration: true ends the solve at once with
  // status Stopped (the iterate so far in the result). Empty: never.
  std::function<bool()> stop;
  // The structured LU done in blocks (of sizes fixed at compile time for
  // 17 components and one parameter): the same elimination and pivots,
  // faster, equal to the column-by-column elimination to rounding but not
  // to the last bit. Off: the column-by-column elimination, whose results
  // earlier solves were compared with byte for byte.
  bool blocked_lu = false;
  // Before the first solve, drop seed points where the seed's own residual
  // (that of the cubics through its values and slopes) is far below rel_tol,
  // by the merging rule of the mesh redistribution, up to 4 passes: a seed
  // sampled much finer than the tolerance needs (a tight integration's
  // steps) otherwise costs the first Newton solve at its own size. Nothing
  // is split: a seed far from a solution keeps its points.
  bool thin_seed = false;

  // Empty when the options are usable for n components, else a message naming
  // the option and the rule.
  std::string validate(int n) const;
};

struct BvpStats {
  long newton_iterations = 0;  // Newton corrections (a Jacobian may serve several: lu_decomps)
  long mesh_points = 0;        // points of the returned mesh
  long meshes = 0;             // meshes the collocation system was solved on
  long rhs_evals = 0;          // f evaluations for the system and the residual control
  long rhs_evals_fd = 0;       // f evaluations spent on finite-difference Jacobians
  long jac_evals = 0;          // ODE Jacobians formed (mesh points and midpoints)
  long bc_evals = 0;           // evaluations of bc
  long lu_decomps = 0;         // global Jacobians formed and factored (structured LU)
  long lu_solves = 0;          // solves with those factorisations
  double max_residual = 0.0;   // largest relative residual on the last mesh measured
};

enum class BvpStatus { Converged, NotConverged, Failed, Stopped };

struct BvpResult {
  std::vector<double> x;  // mesh, strictly increasing: one entry per distinct time
  Mat y;                  // n x x.size(); column i is the solution at x[i]
  Vec p;                  // the unknown parameters (empty without)
  BvpStatus status = BvpStatus::Failed;
  std::string message;    // empty when converged
  BvpStats stats;
};

BvpResult lobatto3aCollocation(const Rhs& f, const BoundaryResidual& bc, const std::vector<double>& x,
                               const Mat& y, const BvpOptions& opt);

// With unknown parameters: p is the starting guess (q values), bc returns
// n + q conditions, the result's p the solved parameters. df/dp and the
// boundary Jacobians come from finite differences; opt.bc_jacobian must be
// empty. Newton weighs a parameter's correction by rel_tol * |p_j| plus the
// smallest abs_tol.
BvpResult lobatto3aCollocation(const ParamRhs& f, const ParamBoundaryResidual& bc, const std::vector<double>& x,
                               const Mat& y, const Vec& p, const BvpOptions& opt);

// ---- periodic orbits of autonomous systems, the period unknown -------------
//
// Contract:
//  1. f is autonomous: it is evaluated at t = seed_t.front() for every state,
//     so a system whose inputs change with time is taken with those in force
//     at that time.
//  2. Time is scaled to s = (t - t0) / T on [0, 1]; the unknowns are the orbit
//     y(s) and the period T (dy/ds = T f(y)), solved by the collocation above
//     with the n periodic conditions y(0) = y(1) and one phase condition that
//     pins the time shift (singular without one): the orbit starts on the
//     hyperplane through the seed's first state normal to the flow there,
//     <y(0) - y_seed(t0), f(y_seed(t0))> = 0 (a Poincare section, one of the
//     phase conditions in Seydel, "Practical Bifurcation and Stability
//     Analysis", Springer 2010).
//  3. The seed: times seed_t (strictly increasing) and states seed_y (n x M)
//     over about one cycle. The starting period is `period` when given, else
//     the seed's span; seed points past t0 + period are dropped and the end
//     point is interpolated from the seed (or, when the seed is shorter, taken
//     as the first state). Before the first solve the seed is thinned where
//     its own residual is far below rel_tol (BvpOptions::thin_seed), and the
//     system is factored in blocks (BvpOptions::blocked_lu).
//  4. The Floquet multipliers are the eigenvalues of the monodromy matrix of
//     the converged orbit, the product of the collocation's interval
//     transition matrices -B_i^-1 A_i (the method's own linearisation: order
//     4 like the orbit). One of them is near 1 (the flow direction); the
//     cycle is orbitally stable when all others lie inside the unit circle.
//     Sorted by modulus, largest first.
//  5. Outcomes as for lobatto3aCollocation; on Failed the period, residual and
//     multipliers are NaN / empty and x, y hold the seed as prepared (or the
//     iterate where the solve stopped). Never throws for numerical trouble;
//     exceptions of f pass through.

struct PeriodicOrbitOptions {
  // Residual tolerance (relative, as BvpOptions::rel_tol). The period's error
  // falls with it: about 1e-7 relative at 1e-6 on smooth orbits.
  double rel_tol = 1e-6;
  std::vector<double> abs_tol{1e-9};  // one value, or one per component
  long max_mesh_points = 20000;       // capped at kMeshPointCap
  double period = 0;                  // starting period; 0: the seed's span
  SparsityPattern jac_pattern;        // optional sparsity of df/dy
  // df/dy of the autonomous f (called at t = seed_t.front()) in closed form;
  // empty: finite differences
  OdeJacobian jacobian;

  // Empty when usable for n components, else a message naming the option.
  std::string validate(int n) const;
};

struct PeriodicOrbitResult {
  double period = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> x;  // times t0 + s * period of the mesh, x.front() = seed_t.front()
  Mat y;                  // n x x.size(); y.col(0) equals y.col(last) to the tolerance
  BvpStatus status = BvpStatus::Failed;
  std::string message;    // empty when converged
  double residual = std::numeric_limits<double>::quiet_NaN();  // largest relative residual
  Eigen::VectorXcd floquet;  // n multipliers, largest modulus first (empty unless converged)
  // Index in floquet of the multiplier nearest 1 (the flow direction, 1 in
  // exact arithmetic; -1 unless converged), and the largest modulus of the
  // others: the cycle is orbitally stable when that is below 1.
  int floquet_trivial = -1;
  double floquet_max_nontrivial = std::numeric_limits<double>::quiet_NaN();
  BvpStats stats;            // every f evaluation counted (the multipliers' Jacobian too)
};

PeriodicOrbitResult periodicOrbit(const Rhs& f, const std::vector<double>& seed_t, const Mat& seed_y,
                                  const PeriodicOrbitOptions& opt);

}  // namespace solvers
