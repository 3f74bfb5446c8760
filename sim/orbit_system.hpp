// The discrete periodic-orbit equations of the cycle solve (three-stage
// Lobatto IIIa collocation of dy/ds = T f(y) on a fixed mesh of [0, 1], the
// periodic conditions and a Poincare-section phase condition) with their
// exact derivatives: with respect to the orbit and the period (a sparse
// matrix), the 70 parameters and the light (dense columns). The derivatives
// of the rates come from the model's equations by automatic differentiation.
//
// Unknowns z: Y_0 .. Y_N (17 each, the states at the mesh points), then T.
// Rows: 0..16 Y_0 - Y_N; 17 the phase <Y_0 - anchor, normal>; 18 + 17 i ..:
// interval i, (Y_{i+1} - Y_i) / h_i - T (fL + 4 fM + fR) / 6 with
// yM = (Y_i + Y_{i+1}) / 2 - h_i T (fR - fL) / 8.
#pragma once

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <complex>
#include <vector>

#include "model/model.hpp"

namespace tavix::sim {

using Vec = Eigen::VectorXd;
using Mat = Eigen::MatrixXd;
using SpMat = Eigen::SparseMatrix<double>;

inline constexpr int kN = 17;

// Autonomous (the default): s on [0, 1], the model evaluated at t0, the
// period an unknown. Forced: s are the times themselves over one period of
// the forcing (no period unknown, no phase row: the schedule fixes both);
// each interval evaluates the model on its own side of its ends.
struct OrbitMesh {
  double t0 = 0;           // the time the model is evaluated at (autonomous)
  std::vector<double> s;   // 0 = s_0 < ... < s_N = 1, or the times (forced)
  bool forced = false;
  int intervals() const { return static_cast<int>(s.size()) - 1; }
  int unknowns() const { return kN * static_cast<int>(s.size()) + (forced ? 0 : 1); }
  int firstIntervalRow() const { return forced ? kN : kN + 1; }
  double leftTime(int i) const { return forced ? s[i] : t0; }
  double rightTime(int i) const;  // interval i's right end, from the left (forced)
  double midTime(int i) const { return forced ? s[i] + 0.5 * (s[i + 1] - s[i]) : t0; }
};

struct OrbitLinearisation {
  SpMat dz;       // d F / d z (square)
  Mat dp;         // d F / d P (unknowns x 70), when asked for
  Vec dlight;     // d F / d light, when asked for
  Vec dcolumn;    // d F / d P(column + 1), when asked for
  // per interval, d F_i / d Y_i and d F_i / d Y_{i+1} (T fixed)
  std::vector<Mat> A, B;
};

// F(z) at the model's parameters; the phase row from anchor and normal.
void orbitResidual(model::Model& model, const OrbitMesh& mesh, const Vec& z, const Vec& anchor,
                   const Vec& normal, Vec& F);

// The Jacobians at z. With params, also dF/dP; with light, dF/d(light).
void orbitJacobian(model::Model& model, const OrbitMesh& mesh, const Vec& z, const Vec& normal,
                   bool params, bool light, OrbitLinearisation& out, int column = -1);

// Floquet multipliers from the interval blocks: eigenvalues of the product of
// -B_i^-1 A_i, largest modulus first; with left, also the adjoint (the
// gradient of the asymptotic phase) at every mesh point, normalised so that
// Z . f = 1 (hours of phase per unit of state), points x 17.
Eigen::VectorXcd orbitMultipliers(const OrbitLinearisation& lin, Mat* adjoint = nullptr,
                                  const Mat* slopes = nullptr);

// The states of z as a 17 x (N + 1) matrix.
Mat orbitStates(const Vec& z, const OrbitMesh& mesh);

}  // namespace tavix::sim
