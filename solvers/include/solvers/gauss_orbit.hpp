// Periodic orbits of autonomous systems by orthogonal collocation at the
// Gauss-Legendre points (the method of AUTO: Doedel, Keller and Kernevez,
// "Numerical analysis and control of bifurcation problems (II)", 1991, and
// de Boor and Swartz, "Collocation at Gaussian points", 1973).
//
// Contract:
//  1. The problem y' = f(y) with the period T unknown is scaled to
//     dy/ds = T f(y) on s in [0, 1] with y(0) = y(1). On each interval of an
//     adaptive mesh the solution is a polynomial of degree m (`degree`)
//     collocated at the m Gauss-Legendre points: the Gauss Runge-Kutta form
//     with stage slopes K_k, of order 2m at the mesh points and in the period.
//  2. The phase is fixed by the integral condition
//     int_0^1 <y(s) - y_ref(s), y_ref'(s)> ds = 0, y_ref the iterate at the
//     start of each mesh's Newton iteration.
//  3. Newton's method with the exact Jacobian (df/dy from `jacobian` when
//     given, else forward differences). On each interval the m stage slopes are
//     eliminated (condensation), which leaves the n x n transfer blocks of the
//     mesh values; the cyclic system of those and the period is solved by
//     recurrence (meant for orbits whose multipliers are not large: stable or
//     weakly unstable cycles). Convergence test of Hairer and Wanner (Solving
//     ODEs II, IV.8): the contraction rate theta from successive corrections,
//     stop when theta / (1 - theta) * |correction| <= 0.01 in the norm weighted
//     by abs_tol + rel_tol * |y|.
//  4. Mesh adaptation by equidistribution of the indicator of Russell and
//     Christiansen (1978): |y^(m+1)| per interval from the jumps of the
//     piecewise-constant m-th derivative of the collocation polynomial; the
//     solve stops when the estimated error of every interval meets the
//     tolerance (the result's `residual`: the largest estimate times rel_tol,
//     at most rel_tol when converged), else the mesh is redistributed with the number of intervals
//     the estimate asks for.
//  5. The Floquet multipliers are the eigenvalues of the product of the
//     condensed transfer blocks at the solution (T fixed).
//  6. Every buffer lives in a workspace the caller holds: repeated solves of
//     the same size reuse its memory. Never throws for numerical trouble.
#pragma once

#include <Eigen/LU>
#include <vector>

#include "solvers/bvp.hpp"

namespace solvers {

struct GaussOrbitOptions {
  int degree = 4;                      // m: collocation points per interval, 1 to 7
  double rel_tol = 1e-6;
  std::vector<double> abs_tol{1e-9};  // one value, or one per component
  long initial_intervals = 40;
  long max_intervals = 5000;
  double period = 0;                  // starting period; 0: the seed's span
  int max_newton = 12;                // Newton corrections per mesh
  int max_meshes = 8;
  bool adapt = true;                  // false: solve on the first (uniform) mesh only
  OdeJacobian jacobian;               // df/dy in closed form; empty: finite differences
  std::string validate(int n) const;
};

// Buffers of the solve, kept between solves by the caller (one per thread).
struct GaussOrbitWorkspace {
  std::vector<Mat> X;       // per interval: E^-1 [C | F | -G], (n m) x (n + 2)
  std::vector<Mat> Phi;     // per interval: condensed transfer block
  Mat g, c, dy;             // per interval columns: dPhi/dT part, constant, correction
  Mat K, Kref, Yref;        // stage slopes (n x m N), reference stages
  Mat y;                    // mesh values, n x (N + 1)
  Mat E, R, Z, Yst;         // one interval's blocks
  Eigen::PartialPivLU<Mat> lu;
};

PeriodicOrbitResult gaussPeriodicOrbit(const Rhs& f, const std::vector<double>& seed_t, const Mat& seed_y,
                                       const GaussOrbitOptions& opt, GaussOrbitWorkspace& ws);

}  // namespace solvers
