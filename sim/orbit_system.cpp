/*
 * Sets up a periodic orbit on a mesh as one system of equations, with its derivatives, and takes
 * the Floquet multipliers from the linearised system. The unknown vector z holds kN states per
 * mesh point, followed by the period when the mesh is not forced. orbitResidual and orbitJacobian
 * share one row order, closure, phase condition if not forced, then kN rows per interval, and must
 * be changed together. orbitJacobian also leaves the interval blocks A and B, which
 * orbitMultipliers needs and chains into the map over one period.
 */
#include "sim/orbit_system.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "model/derivatives.hpp"

namespace tavix::sim {

namespace {

using Map17 = Eigen::Map<const Eigen::Matrix<double, kN, kN, Eigen::RowMajor>>;

// Sizes f itself, so callers may pass an empty vector; y must hold at least kN values.
void rates(model::Model& m, double t, const Vec& y, Vec& f) {
  f.resize(kN);
  m.equations(t, std::span<const double>(y.data(), kN), std::span<double>(f.data(), kN));
}

// Returns rates and Jacobian from one model call; Map17 reads jb row by row, one row per rate.
void stateJac(model::Model& m, double t, const Vec& y, Vec& f, Mat& J) {
  double fb[kN], jb[kN * kN];
  model::rateJacobian(m, t, std::span<const double>(y.data(), kN), fb, jb);
  f = Eigen::Map<const Vec>(fb, kN);
  J = Map17(jb);
}

// One row per state and one column per parameter, read row by row; the rates in fb are not passed
// on.
void paramJac(model::Model& m, double t, const Vec& y, Mat& Jp) {
  double fb[kN];
  std::vector<double> jb(kN * model::kParams);
  model::rateParamJacobian(m, t, std::span<const double>(y.data(), kN), fb, jb.data());
  Jp = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
      jb.data(), kN, model::kParams);
}

// The derivative by a single parameter, for callers that do not need the full matrix; k goes to
// the model unchanged.
void columnJac(model::Model& m, double t, const Vec& y, int k, Vec& fc) {
  double fb[kN], cb[kN];
  model::rateParamDerivative(m, t, std::span<const double>(y.data(), kN), k, fb, cb);
  fc = Eigen::Map<const Vec>(cb, kN);
}

void lightJac(model::Model& m, double t, const Vec& y, Vec& fl) {
  double fb[kN], lb[kN];
  model::rateLightDerivative(m, t, std::span<const double>(y.data(), kN), fb, lb);
  fl = Eigen::Map<const Vec>(lb, kN);
}

}  // namespace

// On a forced mesh the right end is the last double before s[i + 1], so a switch exactly at that
// mesh point is still seen from its left side. Without forcing every right end uses t0.
double OrbitMesh::rightTime(int i) const {
  return forced ? std::nextafter(s[i + 1], -std::numeric_limits<double>::infinity()) : t0;
}

// Only the first kN * P entries are read, one column per mesh point, so a period at the end of z
// stays out.
Mat orbitStates(const Vec& z, const OrbitMesh& mesh) {
  const int P = static_cast<int>(mesh.s.size());
  return Eigen::Map<const Mat>(z.data(), kN, P);
}

void orbitResidual(model::Model& model, const OrbitMesh& mesh, const Vec& z, const Vec& anchor,
                   const Vec& normal, Vec& F) {
  const int N = mesh.intervals();
  const double T = mesh.forced ? 1.0 : z[kN * (N + 1)];
  F.resize(mesh.unknowns());
  const auto Y = [&](int i) { return z.segment(kN * i, kN); };
  F.head(kN) = Y(0) - Y(N);
  // Without forcing, an orbit shifted along itself is again a solution. This row picks one by
  // keeping Y(0) in the plane through anchor perpendicular to normal.
  if (!mesh.forced) F[kN] = normal.dot(Y(0) - anchor);
  const int row0 = mesh.firstIntervalRow();
  Vec fL, fR, fM, yM, yi;
  yi = Y(0);
  rates(model, mesh.leftTime(0), yi, fL);
  for (int i = 0; i < N; ++i) {
    const double h = mesh.s[i + 1] - mesh.s[i];
    // Without forcing, the swap at the loop's end has already put the rate at Y(i) into fL. A
    // forced mesh evaluates it anew, because the rate may jump at the mesh point.
    if (mesh.forced && i > 0) {
      yi = Y(i);
      rates(model, mesh.leftTime(i), yi, fL);
    }
    yi = Y(i + 1);
    rates(model, mesh.rightTime(i), yi, fR);
    // The midpoint of the cubic through both ends with their slopes. For y = s^2 on [0, 2] with T
    // = 1 it gives 2 - (2 / 8) * 4 = 1, the exact value.
    yM = 0.5 * (Y(i) + Y(i + 1)) - (h * T / 8) * (fR - fL);
    rates(model, mesh.midTime(i), yM, fM);
    // Mean slope minus Simpson's mean of the rates. In the same example 4 / 2 - (0 + 4 * 2 + 4) /
    // 6 = 0.
    F.segment(row0 + kN * i, kN) = (Y(i + 1) - Y(i)) / h - T * (fL + 4 * fM + fR) / 6;
    fL.swap(fR);
  }
}

void orbitJacobian(model::Model& model, const OrbitMesh& mesh, const Vec& z, const Vec& normal,
                   bool params, bool light, OrbitLinearisation& out, int column) {
  const int N = mesh.intervals();
  const int n = mesh.unknowns();
  const int colT = kN * (N + 1);
  const double T = mesh.forced ? 1.0 : z[colT];
  const auto Y = [&](int i) { return z.segment(kN * i, kN); };
  const int np = model::kParams;
  const int row0 = mesh.firstIntervalRow();
  std::vector<Eigen::Triplet<double>> trip;
  // Room for two full blocks and the period column per interval, plus the closure and phase rows,
  // so the list does not grow while it is filled.
  trip.reserve(static_cast<std::size_t>(N) * (2 * kN * kN + kN) + 4 * kN);
  for (int r = 0; r < kN; ++r) {
    trip.emplace_back(r, r, 1.0);
    trip.emplace_back(r, kN * N + r, -1.0);
    if (!mesh.forced) trip.emplace_back(kN, r, normal[r]);
  }
  if (params) out.dp.setZero(n, np);
  if (light) out.dlight.setZero(n);
  const bool col = column >= 0;
  if (col) out.dcolumn.setZero(n);
  out.A.assign(static_cast<std::size_t>(N), Mat());
  out.B.assign(static_cast<std::size_t>(N), Mat());

  const Mat I = Mat::Identity(kN, kN);
  Vec fL, fR, fM, yM, yi, lL, lR, lM, cL, cR, cM;
  Mat JL, JR, JM, pL, pR, pM;
  const auto left = [&](int i) {
    yi = Y(i);
    const double t = mesh.leftTime(i);
    stateJac(model, t, yi, fL, JL);
    if (params) paramJac(model, t, yi, pL);
    if (light) lightJac(model, t, yi, lL);
    if (col) columnJac(model, t, yi, column, cL);
  };
  left(0);
  for (int i = 0; i < N; ++i) {
    const double h = mesh.s[i + 1] - mesh.s[i];
    if (mesh.forced && i > 0) left(i);  // each interval on its own side of a switch
    yi = Y(i + 1);
    const double tr = mesh.rightTime(i), tm = mesh.midTime(i);
    stateJac(model, tr, yi, fR, JR);
    if (params) paramJac(model, tr, yi, pR);
    if (light) lightJac(model, tr, yi, lR);
    if (col) columnJac(model, tr, yi, column, cR);
    // Must stay the same formula as in orbitResidual, or the derivatives below belong to another
    // system.
    yM = 0.5 * (Y(i) + Y(i + 1)) - (h * T / 8) * (fR - fL);
    stateJac(model, tm, yM, fM, JM);
    const int row = row0 + kN * i;
    // dyM/dY_i = I/2 + hT/8 JL, dyM/dY_{i+1} = I/2 - hT/8 JR
    Mat A = -I / h - (T / 6) * (JL + 4 * JM * (0.5 * I + (h * T / 8) * JL));
    Mat B = I / h - (T / 6) * (JR + 4 * JM * (0.5 * I - (h * T / 8) * JR));
    // dyM/dT = -h/8 (fR - fL)
    const Vec dT = -(fL + 4 * fM + fR) / 6 - (T / 6) * 4 * (JM * (-(h / 8) * (fR - fL)));
    for (int r = 0; r < kN; ++r) {
      for (int c = 0; c < kN; ++c) {
        // Exact zeros are left out, so the sparsity pattern can differ from one call to the next.
        if (A(r, c) != 0) trip.emplace_back(row + r, kN * i + c, A(r, c));
        if (B(r, c) != 0) trip.emplace_back(row + r, kN * (i + 1) + c, B(r, c));
      }
      if (!mesh.forced) trip.emplace_back(row + r, colT, dT[r]);
    }
    if (params) {
      paramJac(model, tm, yM, pM);
      // dyM/dP = -hT/8 (pR - pL)
      out.dp.block(row, 0, kN, np) = -(T / 6) * (pL + 4 * (pM + JM * (-(h * T / 8) * (pR - pL))) + pR);
    }
    if (light) {
      lightJac(model, tm, yM, lM);
      out.dlight.segment(row, kN) = -(T / 6) * (lL + 4 * (lM + JM * (-(h * T / 8) * (lR - lL))) + lR);
    }
    if (col) {
      columnJac(model, tm, yM, column, cM);
      out.dcolumn.segment(row, kN) = -(T / 6) * (cL + 4 * (cM + JM * (-(h * T / 8) * (cR - cL))) + cR);
    }
    // Moved only after the triplets have been read from them; A and B are not usable afterwards.
    out.A[static_cast<std::size_t>(i)] = std::move(A);
    out.B[static_cast<std::size_t>(i)] = std::move(B);
    fL.swap(fR);
    JL.swap(JR);
    if (params) pL.swap(pR);
    if (light) lL.swap(lR);
    if (col) cL.swap(cR);
  }
  out.dz.resize(n, n);
  out.dz.setFromTriplets(trip.begin(), trip.end());
}

Eigen::VectorXcd orbitMultipliers(const OrbitLinearisation& lin, Mat* adjoint, const Mat* slopes) {
  const int N = static_cast<int>(lin.A.size());
  std::vector<Mat> Phi(static_cast<std::size_t>(N));
  Mat M = Mat::Identity(kN, kN);
  for (int i = 0; i < N; ++i) {
    const Eigen::PartialPivLU<Mat> lu(lin.B[static_cast<std::size_t>(i)]);
    // A dY_i + B dY_{i+1} = 0 gives the step matrix -B^-1 A, so B must be invertible. With scalars
    // A = -2 and B = 4 it is 0.5; a next step of 0.8 makes M = 0.4. Later intervals multiply from
    // the left.
    Phi[static_cast<std::size_t>(i)] = -lu.solve(lin.A[static_cast<std::size_t>(i)]);
    M = Phi[static_cast<std::size_t>(i)] * M;
  }
  Eigen::EigenSolver<Mat> es(M, false);
  Eigen::VectorXcd mu = es.eigenvalues();
  // Largest modulus first; the multiplier near 1 is not singled out.
  std::sort(mu.data(), mu.data() + mu.size(),
            [](const std::complex<double>& a, const std::complex<double>& b) { return std::abs(a) > std::abs(b); });
  if (adjoint && slopes) {
    // the left eigenvector of M at the multiplier nearest 1: the null vector of (M - I)^T
    Eigen::JacobiSVD<Mat> svd((M - Mat::Identity(kN, kN)).transpose(), Eigen::ComputeFullV);
    // Singular values come in descending order, so the last column of V belongs to the smallest.
    Vec z = svd.matrixV().col(kN - 1);
    adjoint->resize(N + 1, kN);
    adjoint->row(N) = z.transpose();
    // Runs backwards from the last mesh point, each row being the next one carried through the
    // transposed step matrix.
    for (int i = N - 1; i >= 0; --i) {
      const Vec next = adjoint->row(i + 1).transpose();
      const Vec here = Phi[static_cast<std::size_t>(i)].transpose() * next;
      adjoint->row(i) = here.transpose();
    }
    // Z . f = 1 at every point (the propagation keeps it up to rounding and
    // the discretisation; renormalised pointwise)
    for (int i = 0; i <= N; ++i) {
      // slopes needs one column per mesh point, with a nonzero product with its row.
      const double dot = adjoint->row(i).dot(slopes->col(i));
      adjoint->row(i) /= dot;
    }
  }
  return mu;
}

}  // namespace tavix::sim
