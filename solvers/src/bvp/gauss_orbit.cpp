// Orthogonal collocation at Gauss-Legendre points for periodic orbits; the
// contract is in solvers/gauss_orbit.hpp.
#include "solvers/gauss_orbit.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "bvp/fd_jacobian.hpp"
#include "bvp/orbit_seed.hpp"

namespace solvers {

namespace {

using bvp::num;

// The Gauss-Legendre formula on [0, 1] (nodes by Golub-Welsch) with its
// Runge-Kutta matrix a_kl = int_0^c_k L_l and weights b_l = int_0^1 L_l, and
// the monomial coefficients of the Lagrange basis (L_l(z) = sum_q P(q, l) z^q).
struct Gauss {
  int m = 0;
  Vec c, b;
  Mat a, P;
  // With m = 2 the off-diagonal entry is 1 / sqrt(3) = 0.577, the eigenvalues are -0.577 and
  // 0.577, and the map to [0, 1] gives c = 0.211, 0.789. The solver returns eigenvalues in
  // increasing order, so c is sorted. With m = 1 the matrix is a single zero and the formula is
  // the midpoint rule.
  explicit Gauss(int deg) : m(deg) {
    Mat Jm = Mat::Zero(m, m);
    for (int k = 1; k < m; ++k) Jm(k, k - 1) = Jm(k - 1, k) = k / std::sqrt(4.0 * k * k - 1.0);
    Eigen::SelfAdjointEigenSolver<Mat> es(Jm);
    c = (es.eigenvalues().array() + 1.0) / 2.0;
    Mat V(m, m);  // V(l, q) = c_l^q
    for (int l = 0; l < m; ++l)
      for (int q = 0; q < m; ++q) V(l, q) = std::pow(c[l], q);
    P = V.inverse();  // column l: coefficients of L_l
    a.resize(m, m);
    b.resize(m);
    for (int l = 0; l < m; ++l) {
      b[l] = 0;
      for (int q = 0; q < m; ++q) b[l] += P(q, l) / (q + 1);
      for (int k = 0; k < m; ++k) a(k, l) = integral(l, c[k]);
    }
  }
  double lagrange(int l, double z) const {
    double v = 0, zq = 1;
    for (int q = 0; q < m; ++q, zq *= z) v += P(q, l) * zq;
    return v;
  }
  double integral(int l, double z) const {  // int_0^z L_l
    double v = 0, zq = z;
    for (int q = 0; q < m; ++q, zq *= z) v += P(q, l) * zq / (q + 1);
    return v;
  }
};

PeriodicOrbitResult failed(PeriodicOrbitResult r, std::string why) { return bvp::failedOrbit(std::move(r), std::move(why)); }

// Linear interpolation of the seed (on s) at s.
void seedAt(const std::vector<double>& s, const Mat& Y, double x, Eigen::Ref<Vec> out) {
  // The clamp keeps j - 1 and j inside the table, so x = 1 falls in the last segment with w = 1.
  // The table needs at least two strictly increasing entries, otherwise the division for w breaks
  // down.
  const auto it = std::upper_bound(s.begin(), s.end(), x);
  const long j = std::clamp<long>(static_cast<long>(it - s.begin()), 1, static_cast<long>(s.size()) - 1);
  const double w = (x - s[j - 1]) / (s[j] - s[j - 1]);
  out = (1 - w) * Y.col(j - 1) + w * Y.col(j);
}

}  // namespace

std::string GaussOrbitOptions::validate(int n) const {
  if (degree < 1 || degree > 7) return "Degree = " + std::to_string(degree) + ": must be 1 to 7.";
  // The negated comparisons also reject NaN, for which a plain rel_tol <= 0 would be false.
  if (!(rel_tol > 0) || !(rel_tol < 1)) return "RelTol = " + num(rel_tol) + ": must lie in (0, 1).";
  if (abs_tol.size() != 1 && abs_tol.size() != static_cast<std::size_t>(n)) {
    return "AbsTol has " + std::to_string(abs_tol.size()) + " values: give one, or one per component (" +
           std::to_string(n) + ").";
  }
  for (double v : abs_tol)
    if (!(v > 0) || !std::isfinite(v)) return "AbsTol = " + num(v) + ": must be a number > 0.";
  if (initial_intervals < 2 || max_intervals < initial_intervals || max_intervals > kMeshPointCap) {
    return "Intervals: the first mesh needs at least 2, at most max_intervals (" + std::to_string(max_intervals) +
           ", itself at most " + std::to_string(kMeshPointCap) + ").";
  }
  if (auto why = bvp::orbitPeriodFault(period); !why.empty()) return why;
  if (max_newton < 1 || max_meshes < 1) return "max_newton and max_meshes must be at least 1.";
  return {};
}

// The unknowns are the mesh values y_j, the stage slopes K = dy/ds on s = (t - t0) / T, and the
// period T. A Newton step eliminates the stage slopes interval by interval, chains the intervals
// into one map from dy_0 to dy_N, and solves a small system of size n + 1 for dy_0 and dT. Once
// Newton has converged, an error indicator decides whether the mesh is rebuilt and the iterate
// carried over. The result holds the seed until the end, so the early failure returns hand the
// seed back.
PeriodicOrbitResult gaussPeriodicOrbit(const Rhs& f, const std::vector<double>& seed_t, const Mat& seed_y,
                                       const GaussOrbitOptions& opt, GaussOrbitWorkspace& ws) {
  PeriodicOrbitResult res;
  res.x = seed_t;
  res.y = seed_y;
  const int n = static_cast<int>(seed_y.rows());
  const long M = static_cast<long>(seed_t.size());
  if (auto why = bvp::orbitSeedFault(seed_t, seed_y); !why.empty()) return failed(res, why);
  if (auto why = opt.validate(n); !why.empty()) return failed(res, why);

  const Gauss gl(opt.degree);
  const int m = gl.m, nm = n * m;
  const double t0 = seed_t.front();
  double T = opt.period > 0 ? opt.period : seed_t.back() - t0;
  const Vec atol = opt.abs_tol.size() == 1 ? Vec::Constant(n, opt.abs_tol[0])
                                           : Eigen::Map<const Vec>(opt.abs_tol.data(), n).eval();
  // The empty pattern means one column per group, so a differenced Jacobian costs n evaluations of
  // f at each stage.
  const bvp::ColumnGroups cg = bvp::groupColumns({}, n);
  Vec fw1(n), fw2(n), fk(n), yk(n);

  // the seed on s = (t - t0) / T, closed at s = 1 on its first state when short
  std::vector<double> s;
  Mat Ys(n, M + 1);
  for (long i = 0; i < M; ++i) {
    const double si = (seed_t[i] - t0) / T;
    // Seed points at or beyond one period are dropped; s = 1 is added separately below, which
    // keeps s strictly increasing. For seed times 0, 1, 2, 3 and T = 2.5, s becomes 0, 0.4, 0.8
    // and then 1, whose state is halfway between those at t = 2 and t = 3.
    if (si >= 1) break;
    Ys.col(static_cast<Eigen::Index>(s.size())) = seed_y.col(i);
    s.push_back(si);
  }
  {
    const double tEnd = t0 + T;
    const auto it = std::lower_bound(seed_t.begin(), seed_t.end(), tEnd);
    Vec yEnd = seed_y.col(0);
    if (it != seed_t.end()) {
      const long j = static_cast<long>(it - seed_t.begin());
      const double w = j == 0 ? 1.0 : (tEnd - seed_t[j - 1]) / (seed_t[j] - seed_t[j - 1]);
      yEnd = j == 0 ? seed_y.col(0).eval() : ((1 - w) * seed_y.col(j - 1) + w * seed_y.col(j)).eval();
    }
    Ys.col(static_cast<Eigen::Index>(s.size())) = yEnd;
    s.push_back(1.0);
  }
  const Mat Yseed = Ys.leftCols(static_cast<Eigen::Index>(s.size()));

  // first mesh: uniform in s; mesh values and stage slopes from the seed
  long N = opt.initial_intervals;
  std::vector<double> mesh(N + 1);
  for (long j = 0; j <= N; ++j) mesh[j] = static_cast<double>(j) / static_cast<double>(N);
  ws.y.resize(n, N + 1);
  ws.K.resize(n, m * N);
  for (long j = 0; j <= N; ++j) seedAt(s, Yseed, mesh[j], ws.y.col(j));
  // The closure equation of the Newton step is dy_N = dy_0 without a residual term, so it
  // preserves periodicity but does not create it. The starting iterate must therefore satisfy y_N
  // = y_0 exactly.
  ws.y.col(N) = ws.y.col(0);
  for (long j = 0; j < N; ++j) {
    const double h = mesh[j + 1] - mesh[j];
    for (int k = 0; k < m; ++k) {
      seedAt(s, Yseed, mesh[j] + gl.c[k] * h, yk);
      // The time argument is t0 in every evaluation, also in the Newton loop: the right-hand side
      // is treated as autonomous.
      f(t0, yk, fk);
      ++res.stats.rhs_evals;
      // The factor T turns the slope in t into the slope in s, the scale on which K is stored
      // throughout.
      ws.K.col(j * m + k) = T * fk;
    }
  }

  Mat Jy(n, n), Mono(n, n);
  Vec scale(n);
  // Stays NaN when Newton fails to converge on the first mesh; after a later failure it still
  // holds the estimate of the mesh before.
  double err_max = NAN;
  bool converged = false;
  // error constant of the stage values: max over [0, 1] of |prod (z - c_k)| / (m + 1)!
  double Cm = 0;
  // The maximum is sampled on 201 points including both ends. For m = 2 it is 1/6, reached at z =
  // 0 and z = 1, and dividing by 3! gives Cm = 0.0278.
  for (int i = 0; i <= 200; ++i) {
    double z = i / 200.0, p = 1;
    for (int k = 0; k < m; ++k) p *= z - gl.c[k];
    Cm = std::max(Cm, std::abs(p));
  }
  for (int k = 2; k <= m + 1; ++k) Cm /= k;

  for (int pass = 0; pass < opt.max_meshes; ++pass) {
    ++res.stats.meshes;
    ws.X.resize(static_cast<std::size_t>(N));
    ws.Phi.resize(static_cast<std::size_t>(N));
    ws.g.resize(n, N);
    ws.c.resize(n, N);
    ws.dy.resize(n, N + 1);
    // the reference of the phase condition: this mesh's starting iterate
    ws.Kref = ws.K;
    ws.Yref.resize(n, m * N);
    for (long j = 0; j < N; ++j) {
      const double h = mesh[j + 1] - mesh[j];
      for (int k = 0; k < m; ++k) ws.Yref.col(j * m + k) = ws.y.col(j) + h * ws.K.middleCols(j * m, m) * gl.a.row(k).transpose();
    }
    // One weight per component, taken from its largest magnitude on the mesh, so a zero crossing
    // does not tighten the tolerance there. The weights stay fixed during the Newton iteration,
    // which keeps successive correction norms comparable.
    for (int i = 0; i < n; ++i) scale[i] = atol[i] + opt.rel_tol * ws.y.row(i).cwiseAbs().maxCoeff();

    double prev = NAN, theta = NAN;
    converged = false;
    for (int it = 0; it < opt.max_newton; ++it) {
      ++res.stats.newton_iterations;
      ++res.stats.lu_decomps;
      Eigen::RowVectorXd rowY0 = Eigen::RowVectorXd::Zero(n);  // sum_j rowY_j P_j
      // P, q and u start as the identity map, because dy_0 depends on itself alone; they are
      // advanced once per interval.
      Mat P = Mat::Identity(n, n);
      Vec q = Vec::Zero(n), u = Vec::Zero(n);
      double rowT = 0, rowc = 0, psi = 0;
      for (long j = 0; j < N; ++j) {
        const double h = mesh[j + 1] - mesh[j];
        ws.E.resize(nm, nm);
        ws.R.resize(nm, n + 2);
        ws.Yst.resize(n, m);
        // Becomes the defect y_{j+1} - y_j - h sum_k b_k K_k as the stage loop subtracts its
        // terms.
        Vec r = ws.y.col(j + 1) - ws.y.col(j);
        for (int k = 0; k < m; ++k) {
          yk = ws.y.col(j) + h * ws.K.middleCols(j * m, m) * gl.a.row(k).transpose();
          ws.Yst.col(k) = yk;
          f(t0, yk, fk);
          ++res.stats.rhs_evals;
          if (!fk.allFinite()) return failed(res, "The right-hand side is not finite on the iterate.");
          // A callback may fill in just the nonzero entries, so the matrix of the previous stage
          // must be cleared first.
          Jy.setZero();
          if (opt.jacobian) {
            opt.jacobian(t0, yk, fk, Jy);
          } else {
            res.stats.rhs_evals_fd += bvp::fdJacobian(f, t0, yk, fk, cg, 1e-8, Jy, fw1, fw2);
          }
          ++res.stats.jac_evals;
          for (int l = 0; l < m; ++l) {
            // Linearising K_k = T f(y_j + h sum_l a_kl K_l) puts I - h T a_kl Jy on the dK side.
            ws.E.block(k * n, l * n, n, n) = (-h * T * gl.a(k, l)) * Jy;
            if (k == l) ws.E.block(k * n, l * n, n, n).diagonal().array() += 1.0;
          }
          // The right-hand columns are the coefficients of dy_j (first n), that of dT (column n)
          // and the constant part (column n + 1). After the solve X has the same layout: dK = X_y
          // dy_j + X_T dT + X_c.
          ws.R.block(k * n, 0, n, n) = T * Jy;
          ws.R.block(k * n, n, n, 1) = fk;
          ws.R.block(k * n, n + 1, n, 1) = -(ws.K.col(j * m + k) - T * fk);
          r -= h * gl.b[k] * ws.K.col(j * m + k);
          // Quadrature of the integral of (y - Yref) . Kref over the period. An autonomous orbit
          // can be shifted in time and remain a solution; requiring psi = 0 selects one of these
          // shifts. On the first iteration of a mesh the iterate is the reference, so psi is 0.
          psi += h * gl.b[k] * (yk - ws.Yref.col(j * m + k)).dot(ws.Kref.col(j * m + k));
        }
        Mat& X = ws.X[static_cast<std::size_t>(j)];
        ws.lu.compute(ws.E);
        X.noalias() = ws.lu.solve(ws.R);
        Mat& Phi = ws.Phi[static_cast<std::size_t>(j)];
        Phi = Mat::Identity(n, n);
        // The linearised step equation gives dy_{j+1} = dy_j + h sum_k b_k dK_k - r, hence the
        // identity in Phi and -r in the constant part.
        Vec gj = Vec::Zero(n), cj = -r;
        // the phase condition's row: h sum_k b_k Kref_k^T (dy_j + h sum_l a_kl dK_l)
        Eigen::RowVectorXd rowY = Eigen::RowVectorXd::Zero(n);
        for (int k = 0; k < m; ++k) {
          Phi.noalias() += (h * gl.b[k]) * X.block(k * n, 0, n, n);
          gj += (h * gl.b[k]) * X.block(k * n, n, n, 1);
          cj += (h * gl.b[k]) * X.block(k * n, n + 1, n, 1);
          Mat& Z = ws.Z;
          Z.setZero(n, n + 2);
          // Z holds the response of stage value k through the slopes alone; the direct
          // contribution of dy_j is the separate kr term in rowY.
          for (int l = 0; l < m; ++l) Z += (h * gl.a(k, l)) * X.middleRows(l * n, n);
          const Eigen::RowVectorXd kr = (h * gl.b[k]) * ws.Kref.col(j * m + k).transpose();
          rowY += kr + kr * Z.leftCols(n);
          rowT += kr.dot(Z.col(n));
          rowc += kr.dot(Z.col(n + 1));
        }
        ws.g.col(j) = gj;
        ws.c.col(j) = cj;
        // dy_j = P dy_0 + q dT + u
        rowY0 += rowY * P;
        rowT += rowY.dot(q);
        rowc += rowY.dot(u);
        // The phase row above needs the map from dy_0 to dy_j, so P, q and u may move on to
        // interval j + 1 only after it has been accumulated.
        P = (Phi * P).eval();
        q = (Phi * q + gj).eval();
        u = (Phi * u + cj).eval();
      }
      // The product of the interval maps is the monodromy matrix at fixed T. The copy left by the
      // last iteration supplies the Floquet multipliers at the end.
      Mono = P;
      // closure dy_N = dy_0 and the phase condition
      Mat S(n + 1, n + 1);
      Vec rhs(n + 1);
      S.topLeftCorner(n, n) = P - Mat::Identity(n, n);
      S.topRightCorner(n, 1) = q;
      rhs.head(n) = -u;
      S.bottomLeftCorner(1, n) = rowY0;
      S(n, n) = rowT;
      rhs[n] = -psi - rowc;
      ++res.stats.lu_solves;
      const Vec z = Eigen::PartialPivLU<Mat>(S).solve(rhs);
      // PartialPivLU does not report a singular matrix, so a breakdown shows up as non-finite
      // entries.
      if (!z.allFinite()) return failed(res, "The Newton system is singular on the iterate.");
      const double dT = z[n];
      ws.dy.col(0) = z.head(n);
      for (long j = 0; j < N; ++j) ws.dy.col(j + 1) = ws.Phi[j] * ws.dy.col(j) + ws.g.col(j) * dT + ws.c.col(j);
      // Corrections are measured in units of the tolerance: with rel_tol = 1e-6, T = 2 and dT =
      // 2e-8 the period contributes 0.01. T must still be the value before the update here.
      double norm = std::abs(dT) / (opt.rel_tol * std::abs(T));
      for (long j = 0; j <= N; ++j) norm = std::max(norm, (ws.dy.col(j).array() / scale.array()).abs().maxCoeff());
      for (long j = 0; j < N; ++j) {
        const Mat& X = ws.X[j];
        for (int k = 0; k < m; ++k)
          ws.K.col(j * m + k) += X.block(k * n, 0, n, n) * ws.dy.col(j) + X.block(k * n, n, n, 1) * dT +
                                 X.block(k * n, n + 1, n, 1);
      }
      ws.y += ws.dy;
      T += dT;
      if (!std::isfinite(norm) || !(T > 0)) return failed(res, "The Newton iteration diverged: the seed is too far from a periodic orbit.");
      if (it > 0) theta = norm / prev;
      prev = norm;
      // One growing correction is tolerated, at the second iteration; from the third on it ends
      // the solve.
      if (it > 0 && theta >= 1) {
        if (it >= 2) return failed(res, "The Newton iteration diverged (contraction rate " + num(theta) + ").");
        continue;
      }
      // If corrections keep shrinking by theta, those still to come add up to at most theta / (1 -
      // theta) times the present one. With theta = 0.1 and norm = 0.05 this is 0.0056, below 0.01,
      // and the iteration stops. The first iteration has no rate and uses the norm itself.
      const double eta = it > 0 ? theta / (1 - theta) : 1.0;
      if (eta * norm <= 0.01 || norm <= 1e-12) {
        converged = true;
        break;
      }
    }
    if (!converged) {
      res.status = BvpStatus::NotConverged;
      res.message = "Newton's method did not converge on a mesh of " + std::to_string(N) + " intervals.";
      break;
    }

    // the error indicator: jumps of the m-th derivative between intervals
    Mat D(n, N);
    double fac = 1;
    for (int k = 2; k < m; ++k) fac *= k;  // (m - 1)!
    for (long j = 0; j < N; ++j) {
      const double h = mesh[j + 1] - mesh[j];
      // The sum of K_k / prod (c_k - c_l) is the coefficient of z^(m-1) of the polynomial through
      // the stage slopes. Its (m - 1)-th derivative is constant on the interval, and the division
      // by h^(m-1) converts it from z to s.
      Vec lead = Vec::Zero(n);  // leading coefficient of the slope polynomial in z
      for (int k = 0; k < m; ++k) {
        double den = 1;
        for (int l = 0; l < m; ++l)
          if (l != k) den *= gl.c[k] - gl.c[l];
        lead += ws.K.col(j * m + k) / den;
      }
      D.col(j) = fac * lead / std::pow(h, m - 1);
    }
    std::vector<double> omega(N), err(N);
    err_max = 0;
    for (long j = 0; j < N; ++j) {
      // The neighbours wrap around because the orbit is closed: with N = 10, interval 0 has
      // interval 9 on its left. Adding N keeps the remainder from being negative.
      const long jm = (j + N - 1) % N, jp = (j + 1) % N;
      const double h = mesh[j + 1] - mesh[j];
      const double hm = mesh[jm + 1] - mesh[jm], hp = mesh[jp + 1] - mesh[jp];
      // Each jump is divided by the distance between the interval midpoints, (h + hm) / 2 or (h +
      // hp) / 2, which estimates the derivative of order m + 1.
      const Vec d1 = 2 * (D.col(j) - D.col(jm)) / (h + hm), d2 = 2 * (D.col(jp) - D.col(j)) / (h + hp);
      omega[j] = 0.5 * ((d1.array().abs() + d2.array().abs()) / scale.array()).maxCoeff();
      err[j] = Cm * std::pow(h, m + 1) * omega[j];
      err_max = std::max(err_max, err[j]);
    }
    res.stats.max_residual = err_max * opt.rel_tol;
    // A value of 1 means the estimate just meets the tolerance. Without adaptation the first mesh
    // is accepted whatever the estimate, so res.residual can then exceed rel_tol on a converged
    // result.
    if (err_max <= 1 || !opt.adapt) break;
    // Stops before building a mesh that no further pass would solve. Newton did converge here, so
    // the flag is cleared to report the missed tolerance.
    if (pass + 1 == opt.max_meshes) {
      res.status = BvpStatus::NotConverged;
      res.message = "The mesh did not meet the tolerance in " + std::to_string(opt.max_meshes) + " meshes.";
      converged = false;
      break;
    }
    // equidistribute omega^(1/(m+1)) with as many intervals as the estimate asks for
    std::vector<double> rho(N), cum(N + 1, 0.0);
    double mean = 0;
    for (long j = 0; j < N; ++j) mean += (rho[j] = std::pow(omega[j], 1.0 / (m + 1))) * (mesh[j + 1] - mesh[j]);
    for (long j = 0; j < N; ++j) {
      // The floor of 5 percent of the mean keeps intervals in flat parts of the orbit, and keeps
      // rho above zero where it later divides. The mesh covers [0, 1], so the length-weighted sum
      // is the mean itself.
      rho[j] = std::max(rho[j], 0.05 * mean);
      cum[j + 1] = cum[j] + rho[j] * (mesh[j + 1] - mesh[j]);
    }
    // Setting Cm h^(m+1) omega = 1 gives 1 / h = Cm^(1/(m+1)) rho, whose integral over the mesh is
    // the number of intervals needed; 1.25 adds a margin. An integral of 40 and a root of 0.5 ask
    // for 25.
    long Nn = static_cast<long>(std::ceil(1.25 * cum[N] * std::pow(Cm, 1.0 / (m + 1))));
    Nn = std::clamp(Nn, N + 1, std::min(3 * N, opt.max_intervals));
    if (N >= opt.max_intervals) {
      res.status = BvpStatus::NotConverged;
      res.message = "The mesh would need more than " + std::to_string(opt.max_intervals) + " intervals.";
      converged = false;
      break;
    }
    std::vector<double> nmesh(Nn + 1);
    nmesh[0] = 0;
    nmesh[Nn] = 1;
    long j = 0;
    for (long i = 1; i < Nn; ++i) {
      const double target = cum[N] * static_cast<double>(i) / static_cast<double>(Nn);
      while (j < N - 1 && cum[j + 1] < target) ++j;
      // Inverts the piecewise linear cum. For mesh 0, 0.5, 1 with cum 0, 3, 4 and four new
      // intervals, the targets 1, 2, 3 land at 1/6, 1/3 and 1/2. Targets increase, so j moves
      // forward in a single sweep.
      nmesh[i] = mesh[j] + (target - cum[j]) / rho[j];
    }
    // the collocation polynomials carried to the new mesh
    Mat ny(n, Nn + 1), nK(n, m * Nn);
    auto locate = [&](double x) {
      long i = static_cast<long>(std::upper_bound(mesh.begin(), mesh.end(), x) - mesh.begin()) - 1;
      return std::clamp<long>(i, 0, N - 1);
    };
    // The value is y_i plus the integral of the slope polynomial, so y and K on the new mesh come
    // from the same polynomial.
    auto value = [&](double x, Eigen::Ref<Vec> out, Eigen::Ref<Vec> slope) {
      const long i = locate(x);
      const double h = mesh[i + 1] - mesh[i], zz = (x - mesh[i]) / h;
      out = ws.y.col(i);
      slope.setZero();
      for (int l = 0; l < m; ++l) {
        out += h * gl.integral(l, zz) * ws.K.col(i * m + l);
        slope += gl.lagrange(l, zz) * ws.K.col(i * m + l);
      }
    };
    Vec tmp(n);
    for (long i = 0; i < Nn; ++i) {
      value(nmesh[i], ny.col(i), tmp);
      const double h = nmesh[i + 1] - nmesh[i];
      for (int k = 0; k < m; ++k) value(nmesh[i] + gl.c[k] * h, yk, nK.col(i * m + k));
    }
    // Restores exact periodicity, which the next Newton iteration preserves but does not enforce.
    ny.col(Nn) = ny.col(0);
    // The lambdas read mesh, N, ws.y and ws.K by reference, so these may be replaced only after
    // the whole transfer is done.
    mesh.swap(nmesh);
    N = Nn;
    ws.y = ny;
    ws.K = nK;
  }

  res.stats.mesh_points = N + 1;
  res.x.resize(static_cast<std::size_t>(N + 1));
  for (long j = 0; j <= N; ++j) res.x[j] = t0 + mesh[j] * T;
  res.y = ws.y;
  res.residual = err_max * opt.rel_tol;  // the estimated error on the scale of rel_tol
  res.period = T;
  // The mesh, values and period of the last iterate are already in the result, so a caller gets
  // them without convergence too.
  if (!converged) {
    if (res.status == BvpStatus::Failed) res.status = BvpStatus::NotConverged;
    return res;
  }
  res.status = BvpStatus::Converged;
  res.message.clear();
  res.x.back() = t0 + T;
  Eigen::VectorXcd mu = Eigen::EigenSolver<Mat>(Mono, false).eigenvalues();
  std::sort(mu.data(), mu.data() + mu.size(),
            [](const std::complex<double>& a, const std::complex<double>& b) { return std::abs(a) > std::abs(b); });
  res.floquet = mu;
  // An autonomous orbit has a multiplier 1 for the shift along itself. It is found as the one
  // closest to 1, not the largest: for 3.2, 0.9999, 0.1 the trivial index is 1 and the largest
  // other modulus is 3.2. With n = 1 no other multiplier exists and the maximum stays 0.
  if (mu.allFinite()) {
    Eigen::Index k = 0;
    (mu.array() - 1.0).abs().minCoeff(&k);
    res.floquet_trivial = static_cast<int>(k);
    double worst = 0;
    for (Eigen::Index i = 0; i < mu.size(); ++i)
      if (i != k) worst = std::max(worst, std::abs(mu[i]));
    res.floquet_max_nontrivial = worst;
  }
  return res;
}

}  // namespace solvers
