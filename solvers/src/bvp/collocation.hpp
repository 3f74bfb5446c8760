// The global collocation system of the three-stage Lobatto IIIa formula on a
// mesh: unknowns y_0 .. y_N (one column per mesh point) and the q unknown
// parameters p, equations
//   rows 0 .. n+q-1:          bc(y_0, y_N, p) = 0
//   rows n+q+n*i .. :         Phi_i / h_i = (y_{i+1} - y_i) / h_i - (fL_i + 4 fM_i + fR_i) / 6 = 0
// with fL_i, fR_i the slopes at the ends of interval i (taken on the
// interval's own side of an interface), the midpoint value
//   yM_i = (y_i + y_{i+1}) / 2 - h_i (fR_i - fL_i) / 8   and fM_i = f(x_i + h_i / 2, yM_i, p).
// Dividing Phi_i by h_i puts every row on the scale of a derivative. The
// Jacobian comes in the block form of block_lu.hpp.
//
// Contract:
//  1. evaluate(Y) computes every slope of the mesh and the whole residual;
//     jacobian() and residuals() use the slopes of the latest evaluate().
//  2. Counting: f evaluations for the system and the residual estimate add to
//     stats.rhs_evals, those of finite differences to stats.rhs_evals_fd, each
//     ODE Jacobian to stats.jac_evals, each call of bc to stats.bc_evals.
#pragma once

#include <functional>
#include <stdexcept>
#include <vector>

#include "bvp/block_lu.hpp"
#include "bvp/fd_jacobian.hpp"
#include "bvp/mesh.hpp"
#include "solvers/bvp.hpp"

namespace solvers::bvp {

// Thrown by the wrapped callbacks when they change the size of their result;
// the solver turns it into a Failed outcome.
struct SizeMismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// df/dp at (t, y, p) where f(t, y, p) = f0, into the n x q matrix Jp: for a
// caller that knows it in closed form (the period of a time-scaled problem).
using ParamJacobian = std::function<void(double t, const Vec& y, const Vec& p, const Vec& f0, Mat& Jp)>;

// df/dy of f(t, y, p) at (t, y, p), where f = f0, into the n x n zero matrix J.
using StateJacobian = std::function<void(double t, const Vec& y, const Vec& p, const Vec& f0, Mat& J)>;

class CollocationSystem {
 public:
  // bcjac is used only without parameters (q == 0); empty: finite differences.
  CollocationSystem(const ParamRhs& f, const ParamBoundaryResidual& bc, const BoundaryJacobian& bcjac, int n,
                    int q, const SparsityPattern& pattern, double fd_threshold, BvpStats& stats);

  // Residual of the whole system at (Y, p) (Y: n x points). False when some
  // value is not finite (F is then unusable).
  bool evaluate(const Mesh& mesh, const Mat& Y, const Vec& p, Vec& F);
  // Jacobian blocks at the (Y, p) of the latest evaluate(). The ODE
  // Jacobians at the mesh points come from finite differences; the one at
  // each midpoint too (Differenced), or as the average of its interval's end
  // Jacobians (Averaged: half the evaluations, off by O(h^2) from the true
  // midpoint Jacobian; for Newton an approximate matrix that leaves the fixed
  // point and the stopping test as they are).
  enum class MidpointJacobian { Differenced, Averaged };
  void jacobian(const Mesh& mesh, const Mat& Y, const Vec& p, BlockJacobian& J,
                MidpointJacobian midpoint = MidpointJacobian::Differenced);
  // Relative residual of the continuous solution in every interval (RMS over
  // the interval by 5-point Lobatto quadrature; the residual vanishes at the
  // ends and the midpoint, so only the two inner nodes are evaluated).
  void residuals(const Mesh& mesh, const Mat& Y, const Vec& p, double rel_tol, const Vec& abs_tol,
                 std::vector<double>& rho);
  // The continuous solution at fraction s of interval i (latest evaluate()).
  void solutionAt(const Mesh& mesh, const Mat& Y, int i, double s, double* out) const;

  int fdGroups() const { return static_cast<int>(groups_.groups.size()); }
  // df/dp from `pj` instead of finite differences (empty: differences).
  void setParamJacobian(ParamJacobian pj) { paramJac_ = std::move(pj); }
  // df/dy from `sj` instead of finite differences (empty: differences).
  void setStateJacobian(StateJacobian sj) { stateJac_ = std::move(sj); }

 private:
  void callF(double t, const Vec& y, const Vec& p, Vec& dydt, long& counter);
  void callBc(const Vec& ya, const Vec& yb, const Vec& p, Vec& res);
  // df/dy (J) and, with parameters, df/dp (Jp) by finite differences
  void odeJacobian(double t, const Vec& y, const Vec& p, const Vec& f0, Mat& J, Mat& Jp);

  const ParamRhs& f_;
  const ParamBoundaryResidual& bc_;
  const BoundaryJacobian& bcjac_;
  int n_, q_;
  const Vec* p_ = nullptr;  // parameters of the finite differences in y
  ColumnGroups groups_;
  double fd_threshold_;
  BvpStats& stats_;
  Rhs fdRhs_;  // f counted as finite-difference work
  ParamJacobian paramJac_;
  StateJacobian stateJac_;

  Mat fL_, fR_, yM_, fM_;  // n x intervals
  Vec yv_, fv_, work_, fwork_, bcres_;
  Mat JL_, JM_, JR_, JLp_, JMp_, JRp_, dya_, dyb_;
  Vec pwork_;
};

}  // namespace solvers::bvp
