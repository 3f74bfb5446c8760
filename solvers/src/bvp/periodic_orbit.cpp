// Periodic orbits of autonomous systems with the period unknown: the
// collocation solve of lobatto3a_collocation.cpp on the time-scaled problem
// dy/ds = T f(y), s in [0, 1], with T an unknown parameter, the periodic
// conditions and a Poincare-section phase condition; the Floquet multipliers
// from the collocation's own transition matrices at the solution.
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "bvp/block_lu.hpp"
#include "bvp/orbit_seed.hpp"
#include "bvp/solve.hpp"
#include "solvers/bvp.hpp"

namespace solvers {

namespace {

using bvp::num;

PeriodicOrbitResult failed(PeriodicOrbitResult r, std::string why) {
  r.stats.mesh_points = static_cast<long>(r.x.size());
  return bvp::failedOrbit(std::move(r), std::move(why));
}

// The product of the interval transition matrices Phi_i = -B_i^-1 A_i (T
// held fixed), on blocks of a compile-time size where NC is fixed.
template <int NC>
Mat monodromy(const bvp::BlockJacobian& J) {
  using Block = Eigen::Matrix<double, NC, NC>;
  Block M = Block::Identity(J.n, J.n), AM(J.n, J.n), Bi(J.n, J.n);
  Eigen::PartialPivLU<Block> lu(J.n);
  for (int i = 0; i < J.N; ++i) {
    Bi = J.B[i];
    lu.compute(Bi);
    AM.noalias() = J.A[i] * M;
    M = -lu.solve(AM);
  }
  return M;
}

// Eigenvalues of the monodromy matrix, largest modulus first.
Eigen::VectorXcd floquetMultipliers(const bvp::BlockJacobian& J) {
  constexpr int kFixedComponents = 17;  // the clock's states: fixed-size blocks
  const Mat M = J.n == kFixedComponents ? monodromy<kFixedComponents>(J) : monodromy<Eigen::Dynamic>(J);
  if (!M.allFinite()) return Eigen::VectorXcd::Constant(J.n, std::complex<double>(NAN, NAN));
  Eigen::VectorXcd mu = Eigen::EigenSolver<Mat>(M, false).eigenvalues();
  std::sort(mu.data(), mu.data() + mu.size(),
            [](const std::complex<double>& a, const std::complex<double>& b) { return std::abs(a) > std::abs(b); });
  return mu;
}

}  // namespace

std::string PeriodicOrbitOptions::validate(int n) const {
  BvpOptions b;
  b.rel_tol = rel_tol;
  b.abs_tol = abs_tol;
  b.max_mesh_points = max_mesh_points;
  if (auto why = b.validate(n); !why.empty()) return why;
  if (auto why = bvp::orbitPeriodFault(period); !why.empty()) return why;
  return {};
}

PeriodicOrbitResult periodicOrbit(const Rhs& f, const std::vector<double>& seed_t, const Mat& seed_y,
                                  const PeriodicOrbitOptions& opt) {
  PeriodicOrbitResult res;
  res.x = seed_t;
  res.y = seed_y;
  const int n = static_cast<int>(seed_y.rows());
  const long M = static_cast<long>(seed_t.size());

  // ---- the seed and the options -------------------------------------------
  if (auto why = bvp::orbitSeedFault(seed_t, seed_y); !why.empty()) return failed(res, why);
  if (auto why = opt.validate(n); !why.empty()) return failed(res, why);

  const double t0 = seed_t.front();
  const double T0 = opt.period > 0 ? opt.period : seed_t.back() - t0;
  const Vec atol = opt.abs_tol.size() == 1 ? Vec::Constant(n, opt.abs_tol[0])
                                           : Eigen::Map<const Vec>(opt.abs_tol.data(), n).eval();

  // the seed on s = (t - t0) / T0: the points inside the first period, then s = 1
  std::vector<double> s;
  std::vector<long> keep;
  for (long i = 0; i < M; ++i) {
    const double si = (seed_t[i] - t0) / T0;
    if (si < 1 - 1e-9) {
      s.push_back(si);
      keep.push_back(i);
    }
  }
  s.push_back(1.0);
  Mat Y(n, static_cast<Eigen::Index>(s.size()));
  for (std::size_t k = 0; k < keep.size(); ++k) Y.col(static_cast<Eigen::Index>(k)) = seed_y.col(keep[k]);
  const double tEnd = t0 + T0;
  Eigen::Index last = Y.cols() - 1;
  if (seed_t.back() >= tEnd) {
    const long j = static_cast<long>(std::lower_bound(seed_t.begin(), seed_t.end(), tEnd) - seed_t.begin());
    if (j == 0 || seed_t[j] == tEnd) {
      Y.col(last) = seed_y.col(j);
    } else {
      const double w = (tEnd - seed_t[j - 1]) / (seed_t[j] - seed_t[j - 1]);
      Y.col(last) = (1 - w) * seed_y.col(j - 1) + w * seed_y.col(j);
    }
  } else {
    Y.col(last) = seed_y.col(0);  // a seed short of the period: closed on its start
  }

  // the phase condition: the section through the seed's start, normal to the
  // flow there (unscaled: weighting the components by their size lets a
  // small component that is far from the cycle tilt the section)
  const Vec y0 = seed_y.col(0);
  Vec normal(n);
  f(t0, y0, normal);
  ++res.stats.rhs_evals;
  const double flow = normal.norm();
  if (!(flow > 0) || !std::isfinite(flow)) {
    return failed(res, "The flow at the seed's first state is " + std::string(flow > 0 ? "not finite" : "zero") +
                           ": a periodic orbit cannot start at a rest point.");
  }
  normal /= flow;

  const ParamRhs fs = [&f, t0](double, const Vec& y, const Vec& p, Vec& dyds) {
    f(t0, y, dyds);
    dyds *= p[0];
  };
  const ParamBoundaryResidual bc = [&normal, &y0, n](const Vec& ya, const Vec& yb, const Vec&, Vec& r) {
    r.head(n) = ya - yb;
    r[n] = normal.dot(ya - y0);
  };
  BvpOptions bo;
  bo.rel_tol = opt.rel_tol;
  bo.abs_tol = opt.abs_tol;
  bo.max_mesh_points = opt.max_mesh_points;
  bo.jac_pattern = opt.jac_pattern;
  bo.blocked_lu = true;
  bo.thin_seed = true;
  bvp::BlockJacobian J;
  const BoundaryJacobian none;
  // d(T f)/dT = f: the slope itself over T, no evaluation
  const bvp::ParamJacobian dT = [](double, const Vec&, const Vec& p, const Vec& f0, Mat& Jp) {
    Jp.col(0) = f0 / p[0];
  };
  // d(T f)/dy = T df/dy, with f0 = T f at the point
  bvp::StateJacobian dY;
  if (opt.jacobian) {
    dY = [&opt, t0](double, const Vec& y, const Vec& p, const Vec& f0, Mat& Jy) {
      opt.jacobian(t0, y, f0 / p[0], Jy);
      Jy *= p[0];
    };
  }
  BvpResult r = bvp::solve(fs, bc, none, s, Y, Vec::Constant(1, T0), bo, &J, dT, dY);

  const long before = res.stats.rhs_evals;
  res.stats = r.stats;
  res.stats.rhs_evals += before;
  res.status = r.status;
  res.message = r.message;
  const double T = r.p.size() == 1 ? r.p[0] : NAN;
  res.x.resize(r.x.size());
  // on failure the iterate's period may be meaningless: the times use T0 then
  const double scale = r.status == BvpStatus::Converged ? T : T0;
  for (std::size_t k = 0; k < r.x.size(); ++k) res.x[k] = t0 + r.x[k] * scale;
  res.y = r.y;
  if (r.status == BvpStatus::Failed) return failed(res, r.message);
  res.residual = r.stats.max_residual;
  if (r.status != BvpStatus::Converged) {
    res.period = T;
    return res;
  }
  if (!(T > 0)) {
    return failed(res, "The solve converged to the period " + num(T) + ": the seed is too far from a periodic orbit.");
  }
  res.period = T;
  res.x.back() = t0 + T;  // exactly one period
  res.floquet = floquetMultipliers(J);
  if (res.floquet.size() > 0 && res.floquet.allFinite()) {
    Eigen::Index k = 0;
    (res.floquet.array() - 1.0).abs().minCoeff(&k);
    res.floquet_trivial = static_cast<int>(k);
    double worst = 0;
    for (Eigen::Index i = 0; i < res.floquet.size(); ++i)
      if (i != k) worst = std::max(worst, std::abs(res.floquet[i]));
    res.floquet_max_nontrivial = worst;
  }
  return res;
}

}  // namespace solvers
