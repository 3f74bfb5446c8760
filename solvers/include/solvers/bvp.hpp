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
//     system, solved by a damped Newton method with a sparse LU of the global
//     Jacobian. ODE Jacobians come from finite differences at the mesh points
//     and midpoints (columns grouped by `jac_pattern` when given); the
//     boundary-condition Jacobians from `bc_jacobian` (finite differences when
//     it is empty).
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

#include <functional>
#include <string>
#include <vector>

#include "solvers/ivp.hpp"

namespace solvers {

// res = bc(ya, yb); `res` arrives sized n.
using BoundaryResidual = std::function<void(const Vec& ya, const Vec& yb, Vec& res)>;
// d bc / d ya and d bc / d yb; both arrive as n x n zeros.
using BoundaryJacobian = std::function<void(const Vec& ya, const Vec& yb, Mat& dya, Mat& dyb)>;

// The largest mesh the solver builds, whatever max_mesh_points asks for, so
// that a huge NMax neither allocates nor runs without bound: at 17 components
// a mesh costs about 18 kB and 0.06 ms per Newton iteration per point (global
// Jacobian and its LU factors), so this cap means about 2 GB and a few seconds
// per iteration at most.
constexpr long kMeshPointCap = 100000;

struct BvpOptions {
  double rel_tol = 1e-3;
  std::vector<double> abs_tol{1e-6};  // one value for all components, or one per component
  // Largest number of mesh points ("NMax"); at least 2. Capped at kMeshPointCap.
  long max_mesh_points = 1000;
  BoundaryJacobian bc_jacobian;  // empty: finite differences of bc
  SparsityPattern jac_pattern;   // optional sparsity of df/dy
  std::vector<double> interfaces;  // times where f may jump
  // Asked before every Newton iteration: true ends the solve at once with
  // status Stopped (the iterate so far in the result). Empty: never.
  std::function<bool()> stop;

  // Empty when the options are usable for n components, else a message naming
  // the option and the rule.
  std::string validate(int n) const;
};

struct BvpStats {
  long newton_iterations = 0;  // Newton steps, each with a fresh global Jacobian
  long mesh_points = 0;        // points of the returned mesh
  long meshes = 0;             // meshes the collocation system was solved on
  long rhs_evals = 0;          // f evaluations for the system and the residual control
  long rhs_evals_fd = 0;       // f evaluations spent on finite-difference Jacobians
  long jac_evals = 0;          // ODE Jacobians formed (mesh points and midpoints)
  long bc_evals = 0;           // evaluations of bc
  long lu_decomps = 0;         // sparse LU factorisations of the global Jacobian
  long lu_solves = 0;          // solves with those factorisations
  double max_residual = 0.0;   // largest relative residual on the last mesh measured
};

enum class BvpStatus { Converged, NotConverged, Failed, Stopped };

struct BvpResult {
  std::vector<double> x;  // mesh, strictly increasing: one entry per distinct time
  Mat y;                  // n x x.size(); column i is the solution at x[i]
  BvpStatus status = BvpStatus::Failed;
  std::string message;    // empty when converged
  BvpStats stats;
};

BvpResult lobatto3aCollocation(const Rhs& f, const BoundaryResidual& bc, const std::vector<double>& x,
                               const Mat& y, const BvpOptions& opt);

}  // namespace solvers
