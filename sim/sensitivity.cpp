// The free-running cycle's sensitivities: the cycle solve, then one sparse
// factorisation of the exact linearisation of its discrete orbit equations
// F(z, P) = 0 and dz/dP = -F_z^-1 F_P for all 70 parameters at once. Peaks
// and troughs are read on the collocation's cubic of each interval (values
// and slopes T f at the ends), whose derivative in P follows from dz/dP.
#include "sim/sensitivity.hpp"

#include <Eigen/SparseLU>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "common/failure.hpp"
#include "model/derivatives.hpp"
#include "model/model.hpp"
#include "sim/free_running.hpp"
#include "sim/limit_cycle.hpp"
#include "sim/orbit_system.hpp"
#include "solvers/bvp.hpp"

namespace tavix::sim {

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The cubic of one interval in its local variable th in [0, 1]: end values
// y0, y1 and end slopes a, b (d/dth, i.e. h times d/ds).
struct Cubic {
  // Value and derivatives are linear in these four numbers. A Cubic filled with their derivatives
  // in a parameter therefore yields the derivative of the curve at a fixed th, which
  // cycleSensitivities relies on.
  double y0, y1, a, b;
  double value(double th) const {
    const double t2 = th * th, t3 = t2 * th;
    return (2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + th) * a + (-2 * t3 + 3 * t2) * y1 + (t3 - t2) * b;
  }
  double d1(double th) const {
    const double t2 = th * th;
    return (6 * t2 - 6 * th) * y0 + (3 * t2 - 4 * th + 1) * a + (-6 * t2 + 6 * th) * y1 + (3 * t2 - 2 * th) * b;
  }
  double d2(double th) const {
    return (12 * th - 6) * y0 + (6 * th - 4) * a + (-12 * th + 6) * y1 + (6 * th - 2) * b;
  }
  // stationary points in [0, 1]
  std::vector<double> stationary() const {
    // d1 rewritten as A th^2 + B th + C. With y0 = y1 = 0, a = 1 and b = -1 this gives A = 0, B =
    // -2, C = 1, so the linear branch returns th = 0.5.
    const double A = 6 * y0 + 3 * a - 6 * y1 + 3 * b, B = -6 * y0 - 4 * a + 6 * y1 - 2 * b, C = a;
    std::vector<double> r;
    if (std::abs(A) < 1e-300) {
      if (B != 0) r.push_back(-C / B);
    } else {
      const double disc = B * B - 4 * A * C;
      if (disc >= 0) {
        // Giving the root B's sign avoids subtracting nearly equal numbers; the two solutions are
        // then C / q and q / A. q is zero when B and disc both are, and q / A alone then gives the
        // double root at 0.
        const double q = -0.5 * (B + std::copysign(std::sqrt(disc), B));
        if (q != 0) r.push_back(C / q);
        r.push_back(q / A);
      }
    }
    std::vector<double> in;
    for (double x : r) {
      if (x >= 0 && x <= 1) in.push_back(x);
    }
    return in;
  }
};

struct Extremum {
  int interval = 0;   // the interval it lies in
  double th = 0;      // local variable there
  double value = 0;
};

}  // namespace

// Compares the first light value and the parameters at each discontinuity with those at a, exactly
// and without tolerance. A listed time at which neither differs from the start does not count as a
// switch.
bool cycleSwitches(model::Model& m, double a, double b) {
  const auto light = [&m](double t) {
    const std::span<const double> v = m.LD(t);
    return v.empty() ? 0.0 : v[0];
  };
  const double l0 = light(a);
  const std::vector<double> p0(m.param_t(a).begin(), m.param_t(a).end());
  for (double d : m.discontinuities(a, b)) {
    if (light(d) != l0) return true;
    const std::span<const double> p = m.param_t(d);
    if (!std::equal(p.begin(), p.end(), p0.begin(), p0.end())) return true;
  }
  return false;
}

// Solves for a periodic orbit whose period T is given, not an unknown: the seed is cut or
// stretched to [t0, t0 + T], closed on itself and passed to the collocation solver with y(t0) =
// y(t1). seed_time must not be empty.
FreeRunningCycle entrainedCycle(const Inputs& inputs, const std::vector<double>& seed_time, const Grid& seed_data,
                             const CycleOptions& options, double T) {
  FreeRunningCycle c;
  const solvers::Mat seed = seedStateMatrix(inputs, seed_time, seed_data);
  const double t0 = seed_time.front(), t1 = t0 + T;
  std::vector<double> x;
  std::vector<int> keep;
  for (std::size_t i = 0; i < seed_time.size(); ++i) {
    // Points at or just before t1 are dropped so that appending t1 leaves no duplicate or nearly
    // empty last interval. With t0 = 0 and T = 24 the margin is 2.4e-8, so a seed point at 24 is
    // replaced by t1 itself.
    if (seed_time[i] < t1 - 1e-9 * T) {
      x.push_back(seed_time[i]);
      keep.push_back(static_cast<int>(i));
    }
  }
  x.push_back(t1);
  solvers::Mat Y(kN, static_cast<Eigen::Index>(x.size()));
  for (std::size_t k = 0; k < keep.size(); ++k) Y.col(static_cast<Eigen::Index>(k)) = seed.col(keep[k]);
  Y.col(Y.cols() - 1) = seed.col(0);  // closed on its start: the solve makes it periodic
  model::Model model(inputs);
  // A schedule fault returns before the solver is called, with only the message set.
  if (const std::string fault = scheduleRepeatFault(model, t0, t1); !fault.empty()) {
    c.message = fault + " The entrained cycle needs a seed over one period of the schedule (or period = it).";
    return c;
  }
  const solvers::Rhs rhs = [&model](double t, const solvers::Vec& y, solvers::Vec& d) {
    model.equations(t, std::span<const double>(y.data(), kN), std::span<double>(d.data(), kN));
  };
  const solvers::BoundaryResidual bc = [](const solvers::Vec& ya, const solvers::Vec& yb, solvers::Vec& r) {
    r = ya - yb;
  };
  solvers::BvpOptions o;
  o.rel_tol = options.rel_tol;
  o.abs_tol = {options.abs_tol};
  o.max_mesh_points = options.max_mesh_points;
  // The right-hand side may jump at these times, and one smooth polynomial across a jump would fit
  // it poorly, so the solver is told where they are.
  o.interfaces = model.discontinuities(t0, t1);
  o.jac_pattern = model::Model::jacobianPattern();
  // The boundary residual is ya - yb, so its derivatives are the identity in ya and minus the
  // identity in yb.
  o.bc_jacobian = [](const solvers::Vec&, const solvers::Vec&, solvers::Mat& a, solvers::Mat& b) {
    a.setIdentity();
    b = -solvers::Mat::Identity(a.rows(), a.cols());
  };
  // rateJacobian fills j row by row, so entry (r, q) sits at r * kN + q; f is a required output
  // that is not used here.
  o.jacobian = [&model](double t, const solvers::Vec& y, const solvers::Vec&, solvers::Mat& J) {
    double f[kN], j[kN * kN];
    model::rateJacobian(model, t, std::span<const double>(y.data(), kN), f, j);
    for (int r = 0; r < kN; ++r) {
      for (int q = 0; q < kN; ++q) J(r, q) = j[r * kN + q];
    }
  };
  const solvers::BvpResult r = solvers::lobatto3aCollocation(rhs, bc, x, Y, o);
  c.stats.rhs_evals = r.stats.rhs_evals;
  c.stats.rhs_evals_fd = r.stats.rhs_evals_fd;
  c.stats.jacobians = r.stats.jac_evals;
  c.stats.newton_iterations = r.stats.newton_iterations;
  c.stats.lu_decomps = r.stats.lu_decomps;
  c.stats.meshes = r.stats.meshes;
  // Counted on the solver's returned mesh, which need not be the trimmed seed mesh x.
  c.stats.mesh_points = static_cast<long>(r.x.size());
  if (r.status != solvers::BvpStatus::Converged) {
    c.status = r.status == solvers::BvpStatus::NotConverged ? CycleStatus::NotConverged : CycleStatus::Failed;
    c.message = "The entrained cycle over [" + std::to_string(t0) + ", " + std::to_string(t1) + "] h: " +
                (r.message.empty() ? std::string("the solve did not converge.") : r.message);
    return c;
  }
  c.status = CycleStatus::Converged;
  c.message.clear();
  c.period = T;
  c.time = r.x;
  c.states.rows = r.x.size();
  c.states.cols = kN;
  c.states.values.resize(c.states.rows * kN);
  // The solver stores one column per time, while the cycle's grid stores one row per time, so the
  // copy transposes.
  for (std::size_t i = 0; i < r.x.size(); ++i) {
    for (int k = 0; k < kN; ++k) c.states.values[i * kN + k] = r.y(k, static_cast<Eigen::Index>(i));
  }
  c.residual = r.stats.max_residual;
  return c;
}

// Runs in two timed stages: find the cycle, then differentiate it. Exceptions from either stage
// become a status and message, so callers must check status before using the results; the second
// stage may leave some fields filled when it fails.
CycleSensitivities cycleSensitivities(const Inputs& inputs, const std::vector<double>& seed_time,
                                      const Grid& seed_data, const CycleOptions& options, int reference_state) {
  CycleSensitivities out;
  out.reference_state = reference_state;
  if (reference_state < 1 || reference_state > kN) {
    out.message = "reference_state = " + std::to_string(reference_state) + ": must be a state number from 1 to 17.";
    return out;
  }
  const auto t0 = Clock::now();
  // entrained when the light or a parameter switches within the cycle
  bool forced = false;
  double forcedT = 0;
  try {
    // These checks guard the probe: back() and front() need a nonempty seed. If one fails, forced
    // stays false and the inputs go to freeRunningCycle.
    if (inputs.light && seed_time.size() >= 2 && inputs.params.size() >= static_cast<std::size_t>(model::kParams)) {
      model::Model probe(inputs);
      // A period given in the options takes precedence over the seed's span; one that is not
      // positive cannot select the entrained solve.
      forcedT = options.period.value_or(seed_time.back() - seed_time.front());
      forced = forcedT > 0 && cycleSwitches(probe, seed_time.front(), seed_time.front() + forcedT);
    }
    out.cycle = forced ? entrainedCycle(inputs, seed_time, seed_data, options, forcedT)
                       : sim::freeRunningCycle(inputs, seed_time, seed_data, options);
  } catch (const std::exception& e) {
    out.cycle = FreeRunningCycle{};
    out.cycle.message = e.what();
  }
  out.entrained = forced;
  out.solve_ms = msSince(t0);
  if (out.cycle.status != CycleStatus::Converged) {
    out.status = out.cycle.status == CycleStatus::NotConverged ? CycleStatus::NotConverged : CycleStatus::Failed;
    out.message = out.cycle.message.empty() ? "The cycle solve did not converge." : out.cycle.message;
    return out;
  }
  const auto t1 = Clock::now();
  try {
    const FreeRunningCycle& c = out.cycle;
    model::Model model(inputs);
    OrbitMesh mesh;
    mesh.t0 = c.time.front();
    mesh.forced = forced;
    // A free-running mesh runs over s in [0, 1] with dy/ds = T f, so a point 6 h into a 24 h cycle
    // has s = 0.25. An entrained mesh keeps the times themselves, hence the factor 1; use c.period
    // where the real period is meant.
    const double T = forced ? 1.0 : c.period;  // the time scale of the mesh
    const int P = static_cast<int>(c.time.size());
    const int N = P - 1;
    mesh.s.resize(static_cast<std::size_t>(P));
    for (int i = 0; i < P; ++i) mesh.s[i] = forced ? c.time[i] : (c.time[i] - mesh.t0) / T;
    if (!forced) {
      // The division can miss 1 by rounding, so both ends are set exactly.
      mesh.s.front() = 0;
      mesh.s.back() = 1;
    }
    // Unknowns are laid out point by point, kN states each, with the period last for a
    // free-running cycle. State k of point i is at kN * i + k.
    Vec z(mesh.unknowns());
    for (int i = 0; i < P; ++i) {
      for (int k = 0; k < kN; ++k) z[kN * i + k] = c.states(static_cast<std::size_t>(i), static_cast<std::size_t>(k));
    }
    const int colT = kN * P;
    if (!forced) z[colT] = T;
    // These values later weight the relative sensitivities. If parameters switch within the cycle,
    // they are the ones at its start.
    const std::span<const double> pin = model.param_t(mesh.t0);
    out.params.assign(pin.begin(), pin.begin() + model::kParams);

    // the section through the orbit's first point, normal to the flow there
    Vec f0(kN);
    // A free-running orbit shifted along itself is still a solution, so a condition on its
    // starting point is needed to single one out. Normalising keeps only the flow's direction.
    model.equations(mesh.t0, std::span<const double>(z.data(), kN), std::span<double>(f0.data(), kN));
    const Vec normal = f0 / f0.norm();

    OrbitLinearisation lin;
    orbitJacobian(model, mesh, z, normal, true, !forced, lin);
    Eigen::SparseLU<SpMat> lu;
    lu.analyzePattern(lin.dz);
    lu.factorize(lin.dz);
    // Checked before solving, since a failed factorisation has no usable solution; the throw ends
    // in the catch below as a Failed status.
    if (lu.info() != Eigen::Success) throw Failure("The linearised orbit equations are singular: " + lu.lastErrorMessage());
    const Mat S = lu.solve(-lin.dp);  // unknowns x 70
    // Row colT belongs to the period unknown, so it must not be read for an entrained cycle, whose
    // period is fixed and has derivative zero.
    const auto dT = [&](int q) { return forced ? 0.0 : S(colT, q); };

    const int np = model::kParams;
    out.dperiod.resize(np);
    out.period.resize(np);
    for (int k = 0; k < np; ++k) {
      out.dperiod[k] = dT(k);
      // Relative change of period per relative change of parameter: a parameter of 2 with dT = 0.6
      // and a period of 24 gives 0.05.
      out.period[k] = out.params[k] * dT(k) / c.period;
    }

    // slopes dy/dt at the mesh points on each interval's own side (the
    // same on both sides but at a switch), and the adjoint
    Mat slopesL(kN, P), slopesR(kN, P);
    // Column i of slopesL is the slope at the start of interval i, and column i of slopesR the
    // slope at the end of interval i - 1. The last point starts no interval, so its slopesL uses
    // the right side of interval N - 1; point 0 ends none, so its slopesR repeats the left value.
    for (int i = 0; i < P; ++i) {
      Vec f(kN);
      const std::span<const double> yi(z.data() + kN * i, kN);
      model.equations(i < N ? mesh.leftTime(i) : mesh.rightTime(N - 1), yi, std::span<double>(f.data(), kN));
      slopesL.col(i) = f;
      if (i > 0) model.equations(mesh.rightTime(i - 1), yi, std::span<double>(f.data(), kN));
      slopesR.col(i) = f;
    }
    // The phase response is computed only for a free-running cycle. slopesL has to be complete
    // before this call.
    if (!forced) {
      Mat Z;
      orbitMultipliers(lin, &Z, &slopesL);
      out.prc_time = c.time;
      out.adjoint.rows = static_cast<std::size_t>(P);
      out.adjoint.cols = kN;
      out.adjoint.values.assign(static_cast<std::size_t>(P) * kN, 0.0);
      out.light_prc.resize(static_cast<std::size_t>(P));
      for (int i = 0; i < P; ++i) {
        double f[kN], dl[kN];
        // The time stays at t0 for each point because this branch treats the equations as
        // autonomous; only the state changes along the orbit. The adjoint row times dl, summed
        // over the states, gives the response to light.
        model::rateLightDerivative(model, mesh.t0, std::span<const double>(z.data() + kN * i, kN), f, dl);
        double v = 0;
        for (int k = 0; k < kN; ++k) {
          out.adjoint.values[static_cast<std::size_t>(i) * kN + k] = Z(i, k);
          v += Z(i, k) * dl[k];
        }
        out.light_prc[static_cast<std::size_t>(i)] = v;
      }
    }

    // peaks and troughs on the cubics; their derivatives
    const auto cubicOf = [&](int i, int k) {
      // h * T turns dy/dt into a slope in the local variable: with T = 24, h = 0.01 and a slope of
      // 2, the end slope is 0.48.
      const double h = mesh.s[i + 1] - mesh.s[i];
      return Cubic{z[kN * i + k], z[kN * (i + 1) + k], h * T * slopesL(k, i), h * T * slopesR(k, i + 1)};
    };
    // d/dP of the cubic of interval i, state k: one row per parameter
    const auto cubicDerivative = [&](int i, int k, std::vector<Cubic>& d) {
      const double h = mesh.s[i + 1] - mesh.s[i];
      d.assign(static_cast<std::size_t>(np), Cubic{0, 0, 0, 0});
      for (int e = 0; e < 2; ++e) {
        const int pt = i + e;
        const double t = e == 0 ? mesh.leftTime(i) : mesh.rightTime(i);
        double f[kN], J[kN * kN];
        std::vector<double> Jp(static_cast<std::size_t>(kN) * np);
        model::rateJacobian(model, t, std::span<const double>(z.data() + kN * pt, kN), f, J);
        model::rateParamJacobian(model, t, std::span<const double>(z.data() + kN * pt, kN), f, Jp.data());
        for (int q = 0; q < np; ++q) {
          double jd = 0;
          for (int j = 0; j < kN; ++j) jd += J[k * kN + j] * S(kN * pt + j, q);
          // Product rule on h * T * f_k: the period changes, the state moves through row k of J,
          // and the parameter acts directly through Jp. h has no derivative because the mesh stays
          // fixed in s.
          const double slope = h * (dT(q) * f[k] + T * (jd + Jp[static_cast<std::size_t>(k) * np + q]));
          Cubic& cq = d[static_cast<std::size_t>(q)];
          (e == 0 ? cq.y0 : cq.y1) = S(kN * pt + k, q);
          (e == 0 ? cq.a : cq.b) = slope;
        }
      }
    };
    // Takes the best mesh point, then looks for something better on the cubics on either side of
    // it. The last point repeats the first, so it is skipped, and a best point of 0 wraps to
    // interval N - 1. Ties keep the earlier point.
    const auto extremum = [&](int k, bool highest) {
      int best = 0;
      for (int i = 1; i < N; ++i) {
        const double v = z[kN * i + k];
        if (highest ? v > z[kN * best + k] : v < z[kN * best + k]) best = i;
      }
      Extremum e;
      e.interval = best < N ? best : 0;
      e.th = 0;
      e.value = z[kN * best + k];
      const int before = best == 0 ? N - 1 : best - 1;
      for (int i : {before, best}) {
        const Cubic cu = cubicOf(i, k);
        for (double th : cu.stationary()) {
          const double v = cu.value(th);
          if (highest ? v > e.value : v < e.value) e = {i, th, v};
        }
      }
      return e;
    };
    std::vector<std::vector<double>> dtime(kN, std::vector<double>(np, 0.0));
    std::vector<std::vector<double>> damp(kN, std::vector<double>(np, 0.0));
    out.peak_time.resize(kN);
    out.amplitude.resize(kN);
    std::vector<Cubic> d;
    for (int k = 0; k < kN; ++k) {
      const Extremum hi = extremum(k, true), lo = extremum(k, false);
      const double h = mesh.s[hi.interval + 1] - mesh.s[hi.interval];
      // With an interval starting at s = 0.25, h = 0.01, th = 0.5 and T = 24, at is 0.255 and the
      // peak lies 6.12 h after the cycle's start.
      const double at = mesh.s[hi.interval] + hi.th * h;  // s (autonomous) or the time (entrained)
      out.peak_time[k] = forced ? at - mesh.s[0] : at * T;
      out.amplitude[k] = hi.value - lo.value;
      const Cubic cu = cubicOf(hi.interval, k);
      // At an inner peak the first derivative stays zero as a parameter changes, so th moves by
      // minus the parameter derivative of d1 divided by this curvature.
      const double curv = cu.d2(hi.th);
      cubicDerivative(hi.interval, k, d);
      std::vector<double> peakValue(np);
      for (int q = 0; q < np; ++q) {
        const Cubic& dq = d[static_cast<std::size_t>(q)];
        // a peak inside the interval moves with the cubic; one at a mesh point stays there
        const double dth = hi.th > 0 && hi.th < 1 && curv != 0 ? -dq.d1(hi.th) / curv : 0.0;
        // Product rule on T * at: the peak moves within its interval, and a longer period
        // stretches its position. T = 24, h = 0.01, dth = 0.5, at = 0.25 and dT = 2 give 0.12 +
        // 0.5 = 0.62.
        dtime[k][q] = T * h * dth + (forced ? 0.0 : at * dT(q));
        // No dth term is needed: the slope is zero at an inner peak, and dth is zero at a mesh
        // point. The same holds for the trough.
        peakValue[q] = dq.value(hi.th);
      }
      // This overwrites d, so the peak's derivatives had to be saved in peakValue first.
      cubicDerivative(lo.interval, k, d);
      for (int q = 0; q < np; ++q) damp[k][q] = peakValue[q] - d[static_cast<std::size_t>(q)].value(lo.th);
    }
    out.phase.rows = out.log_amplitude.rows = static_cast<std::size_t>(np);
    out.phase.cols = out.log_amplitude.cols = kN;
    out.phase.values.assign(static_cast<std::size_t>(np) * kN, 0.0);
    out.log_amplitude.values.assign(static_cast<std::size_t>(np) * kN, 0.0);
    const int ref = reference_state - 1;
    for (int q = 0; q < np; ++q) {
      for (int k = 0; k < kN; ++k) {
        // One row per parameter, one column per state. In a free-running cycle the reference
        // state's own phase column is zero, as its shift is subtracted from itself.
        const std::size_t at = static_cast<std::size_t>(q) * kN + k;
        // entrained: the schedule fixes the phase, each peak's own shift
        out.phase.values[at] = out.params[q] * (dtime[k][q] - (forced ? 0.0 : dtime[ref][q]));
        // A relative measure: a parameter of 2, an amplitude derivative of 0.3 and an amplitude of
        // 6 give 0.1. A state that does not oscillate gets 0 instead of a division by zero.
        out.log_amplitude.values[at] =
            out.amplitude[k] > 0 ? out.params[q] * damp[k][q] / out.amplitude[k] : 0.0;
      }
    }
    // Set last, so a throw anywhere above cannot leave a converged status; out.cycle keeps its own
    // status either way.
    out.status = CycleStatus::Converged;
    out.message.clear();
  } catch (const std::exception& e) {
    out.status = CycleStatus::Failed;
    out.message = e.what();
  }
  out.sensitivity_ms = msSince(t1);
  return out;
}

}  // namespace tavix::sim
