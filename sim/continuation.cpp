// Pseudo-arclength continuation of steady states and cycles in one
// parameter (Keller's method: predictor along the tangent, Newton corrector
// on the curve with the arclength condition, the tangent from the bordered
// Jacobian), with the test functions of the special points located by
// bisection on the step. The cycle problem is the discrete orbit system of
// sim/orbit_system.hpp on a fixed mesh, its Jacobian sparse and factored by
// Eigen's SparseLU.
#include "sim/continuation.hpp"

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <Eigen/SparseLU>
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <numbers>
#include <cstdio>
#include <span>
#include <string>

#include "common/failure.hpp"
#include "model/derivatives.hpp"
#include "sim/free_running.hpp"
#include "sim/orbit_system.hpp"
#include "sim/sensitivity.hpp"
#include "sim/steady_state.hpp"

namespace tavix::sim {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// The parameter as a function of the branch's value.
struct ParamMap {
  const Inputs* inputs = nullptr;
  int k = 0;              // 0-based
  bool factor = false;
  double base = 0;
  double of(double lambda) const { return factor ? base * lambda : lambda; }
  double slope() const { return factor ? base : 1.0; }
  Inputs at(double lambda) const {
    Inputs in = *inputs;
    in.params[static_cast<std::size_t>(k)] = of(lambda);
    return in;
  }
};

// The special points' test functions; NaN where undefined.
enum Test { kFold, kHopf, kPeriodDoubling, kTorus, kTests };
const char* const kTestNames[kTests] = {"fold", "hopf", "period_doubling", "torus"};

// ---- steady states ----------------------------------------------------------

struct SteadyProblem {
  ParamMap pm;
  double t = 0;
  static constexpr int n = kN + 1;
  using V = Eigen::Matrix<double, n, 1>;
  using M = Eigen::Matrix<double, n, n>;
  double theta = 1.0 / kN;  // weight of the states in the arclength

  void linear(const V& x, V& F, M& J) const {
    const Inputs in = pm.at(x[kN]);
    model::Model m(in);
    double f[kN], Jy[kN * kN], fp[kN];
    model::rateJacobian(m, t, std::span<const double>(x.data(), kN), f, Jy);
    model::rateParamDerivative(m, t, std::span<const double>(x.data(), kN), pm.k, f, fp);
    J.setZero();
    for (int i = 0; i < kN; ++i) {
      F[i] = f[i];
      for (int j = 0; j < kN; ++j) J(i, j) = Jy[i * kN + j];
      J(i, kN) = fp[i] * pm.slope();
    }
  }
  V weighted(const V& v) const {
    V w = v;
    w.head(kN) *= theta;
    return w;
  }
  double norm(const V& v) const { return std::sqrt(v.dot(weighted(v))); }

  V tangent(const V& x, const V& prev) const {
    V F;
    M J;
    linear(x, F, J);
    J.row(kN) = weighted(prev).transpose();
    V r = V::Zero();
    r[kN] = 1;
    V v = J.partialPivLu().solve(r);
    return v / norm(v);
  }

  bool correct(const V& xp, const V& v, V& x, int& iters) const {
    x = xp;
    const V w = weighted(v);
    for (int it = 0; it < 15; ++it) {
      ++iters;
      V F;
      M J;
      linear(x, F, J);
      F[kN] = w.dot(x - xp);
      J.row(kN) = w.transpose();
      const V dx = -J.partialPivLu().solve(F);
      if (!dx.allFinite()) return false;
      x += dx;
      if (dx.cwiseAbs().maxCoeff() <= 1e-11 * (1 + x.cwiseAbs().maxCoeff())) return true;
    }
    return false;
  }

  BranchPoint describe(const V& x, double tests[kTests], const V& v) const {
    BranchPoint p;
    p.value = x[kN];
    p.param_value = pm.of(x[kN]);
    p.states.assign(x.data(), x.data() + kN);
    const Inputs in = pm.at(x[kN]);
    model::Model m(in);
    double f[kN], Jy[kN * kN];
    model::rateJacobian(m, t, p.states, f, Jy);
    p.spectrum = sortedEigenvalues(Jy);
    restPointVerdict(p.spectrum, p.stable);
    tests[kFold] = v[kN];
    double hopf = kNaN;
    for (const auto& e : p.spectrum) {
      if (std::abs(e.imag()) > 1e-8 && (std::isnan(hopf) || e.real() > hopf)) hopf = e.real();
    }
    tests[kHopf] = hopf;
    tests[kPeriodDoubling] = tests[kTorus] = kNaN;
    return p;
  }
  bool shrunk(const BranchPoint&) const { return false; }
  bool ends(const V& x, std::string& why) const {
    // a state that is 0 on the whole branch may come out a rounding below it
    const double tiny = 1e-9 * std::max(1.0, x.head(kN).cwiseAbs().maxCoeff());
    for (int i = 0; i < kN; ++i) {
      if (x[i] < -tiny) {
        why = "The steady state leaves the states >= 0 (state " + std::to_string(i + 1) + " = " + num(x[i]) +
              ") at " + num(x[kN]) + ".";
        return true;
      }
    }
    return false;
  }
};

// ---- cycles -----------------------------------------------------------------

struct CycleProblem {
  ParamMap pm;
  OrbitMesh mesh;
  int nz = 0;          // orbit unknowns (states and period)
  double wY = 1, wT = 1;
  double T0 = 1;
  Vec anchor, normal;  // the phase condition's section
  long* factorisations = nullptr;
  // one ordering of the bordered matrix for the whole branch (its pattern
  // stays); the factorisation of the latest matrix
  mutable std::shared_ptr<Eigen::SparseLU<SpMat>> lu = std::make_shared<Eigen::SparseLU<SpMat>>();
  mutable bool analysed = false;
  using V = Vec;

  bool factor(const SpMat& B) const {
    if (!analysed) {
      lu->analyzePattern(B);
      analysed = true;
    }
    lu->factorize(B);
    if (factorisations) ++*factorisations;
    return lu->info() == Eigen::Success;
  }

  int size() const { return nz + 1; }
  V weighted(const V& v) const {
    V w = v;
    if (mesh.forced) {
      w.head(nz) *= wY;
      return w;
    }
    w.head(nz - 1) *= wY;
    w[nz - 1] *= wT;
    return w;
  }
  double norm(const V& v) const { return std::sqrt(v.dot(weighted(v))); }

  // the bordered matrix [F_z F_lambda; row] at x and F there
  void bordered(const V& x, const V& row, SpMat& B, V* F, OrbitLinearisation* keep) const {
    const Inputs in = pm.at(x[nz]);
    model::Model m(in);
    const Vec z = x.head(nz);
    OrbitLinearisation lin;
    orbitJacobian(m, mesh, z, normal, false, false, lin, pm.k);
    if (F) {
      Vec Fz;
      orbitResidual(m, mesh, z, anchor, normal, Fz);
      F->resize(nz + 1);
      F->head(nz) = Fz;
    }
    std::vector<Eigen::Triplet<double>> trip;
    trip.reserve(static_cast<std::size_t>(lin.dz.nonZeros()) + 2 * static_cast<std::size_t>(nz) + 1);
    for (int c = 0; c < lin.dz.outerSize(); ++c) {
      for (SpMat::InnerIterator it(lin.dz, c); it; ++it) trip.emplace_back(static_cast<int>(it.row()), c, it.value());
    }
    for (int r = 0; r < nz; ++r) {
      const double d = lin.dcolumn[r] * pm.slope();
      if (d != 0) trip.emplace_back(r, nz, d);
    }
    for (int c = 0; c <= nz; ++c) {
      if (row[c] != 0) trip.emplace_back(nz, c, row[c]);
    }
    B.resize(nz + 1, nz + 1);
    B.setFromTriplets(trip.begin(), trip.end());
    if (keep) *keep = std::move(lin);
  }

  V tangent(const V& x, const V& prev) const {
    SpMat B;
    bordered(x, weighted(prev), B, nullptr, nullptr);
    V r = V::Zero(nz + 1);
    r[nz] = 1;
    V v = factor(B) ? V(lu->solve(r)) : prev;
    if (!v.allFinite()) v = prev;
    return v / norm(v);
  }

  // the residual with the arclength row
  void residual(const V& x, const V& w, const V& xp, V& F) const {
    const Inputs in = pm.at(x[nz]);
    model::Model m(in);
    Vec Fz;
    orbitResidual(m, mesh, x.head(nz), anchor, normal, Fz);
    F.resize(nz + 1);
    F.head(nz) = Fz;
    F[nz] = w.dot(x - xp);
  }

  // Newton with the matrix of the predictor kept while the corrections
  // contract fast (a chord method), formed again where they do not
  bool correct(const V& xp, const V& v, V& x, int& iters) const {
    x = xp;
    const V w = weighted(v);
    double last = INFINITY;
    bool fresh = false;
    for (int it = 0; it < 16; ++it) {
      ++iters;
      V F;
      if (it == 0 || !fresh) {
        SpMat B;
        bordered(x, w, B, &F, nullptr);
        F[nz] = w.dot(x - xp);
        if (!factor(B)) return false;
        fresh = true;
      } else {
        residual(x, w, xp, F);
      }
      const V dx = -lu->solve(F);
      if (!dx.allFinite()) return false;
      double worst = 0;
      for (int i = 0; i <= nz; ++i) worst = std::max(worst, std::abs(dx[i]) / (1 + std::abs(x[i])));
      x += dx;
      if (worst <= 1e-10) return true;
      if (!mesh.forced && !(x[nz - 1] > 0)) return false;  // a period <= 0: off the branch
      // a slow contraction: a fresh matrix at the next iterate
      if (worst > 0.2 * last) fresh = false;
      last = worst;
    }
    return false;
  }

  BranchPoint describe(const V& x, double tests[kTests], const V& v) const {
    BranchPoint p;
    p.value = x[nz];
    p.param_value = pm.of(x[nz]);
    p.period = mesh.forced ? T0 : x[nz - 1];
    const int P = static_cast<int>(mesh.s.size());
    p.states.assign(x.data(), x.data() + kN);
    p.amplitude.assign(kN, 0.0);
    for (int k = 0; k < kN; ++k) {
      double lo = INFINITY, hi = -INFINITY;
      for (int i = 0; i < P; ++i) {
        lo = std::min(lo, x[kN * i + k]);
        hi = std::max(hi, x[kN * i + k]);
      }
      p.amplitude[static_cast<std::size_t>(k)] = hi - lo;
    }
    const Inputs in = pm.at(x[nz]);
    model::Model m(in);
    OrbitLinearisation lin;
    orbitJacobian(m, mesh, x.head(nz), normal, false, false, lin);
    const Eigen::VectorXcd mu = orbitMultipliers(lin);
    p.spectrum.assign(mu.data(), mu.data() + mu.size());
    // the trivial multiplier: the one nearest 1 (a forced cycle has none)
    std::size_t triv = mesh.forced ? p.spectrum.size() : 0;
    for (std::size_t i = 1; !mesh.forced && i < p.spectrum.size(); ++i) {
      if (std::abs(p.spectrum[i] - 1.0) < std::abs(p.spectrum[triv] - 1.0)) triv = i;
    }
    double worst = 0, pd = kNaN, torus = kNaN;
    for (std::size_t i = 0; i < p.spectrum.size(); ++i) {
      if (i == triv) continue;
      const std::complex<double> e = p.spectrum[i];
      worst = std::max(worst, std::abs(e));
      if (std::abs(e.imag()) <= 1e-7 && e.real() < 0) {
        if (std::isnan(pd) || std::abs(e) - 1 > pd) pd = std::abs(e) - 1;
      } else if (std::abs(e.imag()) > 1e-7) {
        if (std::isnan(torus) || std::abs(e) - 1 > torus) torus = std::abs(e) - 1;
      }
    }
    p.stable = worst < 1;
    tests[kFold] = v[nz];
    tests[kHopf] = kNaN;
    tests[kPeriodDoubling] = pd;
    tests[kTorus] = torus;
    return p;
  }

  // the section through the orbit's first state, normal to the flow there
  // (a forced cycle needs none: the schedule fixes its phase)
  void setSection(const V& x) {
    if (mesh.forced) return;
    const Inputs in = pm.at(x[nz]);
    model::Model m(in);
    anchor = x.head(kN);
    Vec f(kN);
    m.equations(mesh.t0, std::span<const double>(anchor.data(), kN), std::span<double>(f.data(), kN));
    if (f.norm() > 0) normal = f / f.norm();
  }

  // a cycle of small amplitude against its states: where the cycle branch
  // meets the steady state (the parameter turns back there only because the
  // branch goes on through the Hopf point into the same cycles again)
  bool shrunk(const BranchPoint& p) const {
    if (mesh.forced) return false;
    double amp = 0, scale = 0;
    for (double a : p.amplitude) amp = std::max(amp, a);
    for (double v : p.states) scale = std::max(scale, std::abs(v));
    return amp < 0.05 * scale;
  }
  bool ends(const V& x, std::string& why) const {
    if (mesh.forced) return false;
    const int P = static_cast<int>(mesh.s.size());
    // the largest peak-to-trough against the largest state
    double amp = 0, scale = 0;
    for (int k = 0; k < kN; ++k) {
      double lo = INFINITY, hi = -INFINITY;
      for (int i = 0; i < P; ++i) {
        lo = std::min(lo, x[kN * i + k]);
        hi = std::max(hi, x[kN * i + k]);
      }
      amp = std::max(amp, hi - lo);
      scale = std::max(scale, std::max(std::abs(lo), std::abs(hi)));
    }
    if (amp < 1e-3 * scale) {
      why = "The cycle shrinks to its steady state (a Hopf point) near " + num(x[nz]) + ".";
      return true;
    }
    if (x[nz - 1] > 10 * T0) {
      why = "The period grows past 10 times the first one (" + num(x[nz - 1]) + " h) near " + num(x[nz]) +
            ": the branch approaches an orbit of infinite period.";
      return true;
    }
    return false;
  }
};

// ---- the driver ---------------------------------------------------------------

// Follows the branch from x (tangent guess v) and returns its last point.
template <class Problem>
typename Problem::V follow(Problem& pb, typename Problem::V x, typename Problem::V v, double lo, double hi,
                           const ContinuationOptions& o, Branch& br) {
  using V = typename Problem::V;
  double tests[kTests];
  v = pb.tangent(x, v);
  br.points.push_back(pb.describe(x, tests, v));
  double ds = o.step;
  int iters = 0;
  std::string why;
  if constexpr (requires { pb.setSection(x); }) pb.setSection(x);
  while (static_cast<int>(br.points.size()) < o.max_points) {
    V xn;
    int used = 0;
    const V xp = x + ds * v;
    if (!pb.correct(xp, v, xn, used)) {
      iters += used;
      ds /= 2;
      if (ds < o.min_step) {
        br.stop_reason = "Newton's method fails at the smallest step (" + num(o.min_step) + ") beyond " +
                         num(x[x.size() - 1]) + ".";
        br.newton_iterations += iters;
        return x;
      }
      continue;
    }
    iters += used;
    const V vn = pb.tangent(xn, v);
    double ntests[kTests];
    BranchPoint pn = pb.describe(xn, ntests, vn);
    // special points between x and xn: a test that changes sign
    for (int k = 0; k < kTests; ++k) {
      if (std::isnan(tests[k]) || std::isnan(ntests[k]) || !((tests[k] < 0) != (ntests[k] < 0))) continue;
      if (tests[k] == 0 || ntests[k] == 0) continue;
      double a = 0, b = ds, ga = tests[k];
      V xs = xn, found = xn;
      bool ok = true;
      for (int it = 0; it < 60 && b - a > 1e-12 * std::max(1.0, ds); ++it) {
        const double c = 0.5 * (a + b);
        int u = 0;
        if (!pb.correct(x + c * v, v, xs, u)) {
          ok = false;
          break;
        }
        iters += u;
        double ts[kTests];
        const V vs = pb.tangent(xs, v);
        pb.describe(xs, ts, vs);
        if (std::isnan(ts[k])) {
          ok = false;
          break;
        }
        if ((ts[k] < 0) == (ga < 0)) {
          a = c;
          ga = ts[k];
        } else {
          b = c;
        }
        found = xs;
      }
      if (!ok) found = xn;
      SpecialPoint sp;
      sp.kind = kTestNames[k];
      double ts0[kTests];
      const BranchPoint here = pb.describe(found, ts0, pb.tangent(found, v));
      const bool hopfEnd = k == kFold && pb.shrunk(here);
      if (hopfEnd) sp.kind = "hopf";
      sp.value = found[found.size() - 1];
      sp.param_value = pb.pm.of(sp.value);
      sp.index = br.points.size() - 1;
      sp.states.assign(found.data(), found.data() + kN);
      double ts[kTests];
      const BranchPoint at = pb.describe(found, ts, pb.tangent(found, v));
      sp.period = at.period;
      sp.amplitude = at.amplitude;
      if (k == kHopf) {
        double best = INFINITY;
        for (const auto& e : at.spectrum) {
          if (e.imag() > 1e-8 && std::abs(e.real()) < best) {
            best = std::abs(e.real());
            sp.omega = e.imag();
          }
        }
        sp.period = 2 * std::numbers::pi / sp.omega;
      }
      br.special.push_back(sp);
      if (hopfEnd) {
        br.points.push_back(here);
        br.stop_reason = "The cycle shrinks to its steady state at the Hopf point near " + num(sp.value) + ".";
        br.newton_iterations += iters;
        return found;
      }
    }
    br.points.push_back(pn);
    x = xn;
    v = vn;
    std::copy(ntests, ntests + kTests, tests);
    if constexpr (requires { pb.setSection(x); }) pb.setSection(x);
    const double lam = x[x.size() - 1];
    if (lam < lo || lam > hi) {
      br.stop_reason = "The branch leaves the range [" + num(lo) + ", " + num(hi) + "] at " + num(lam) + ".";
      br.newton_iterations += iters;
      return x;
    }
    if (pb.ends(x, why)) {
      br.stop_reason = why;
      br.newton_iterations += iters;
      return x;
    }
    if (used <= 3) ds = std::min(o.max_step, 1.5 * ds);
    if (used >= 7) ds = std::max(o.min_step, 0.5 * ds);
  }
  br.stop_reason = "The branch reached " + std::to_string(o.max_points) + " points (max_points).";
  br.newton_iterations += iters;
  return x;
}

std::string checkParam(const Inputs& inputs, int param, double from, double to) {
  if (param < 1 || param > model::kParams || static_cast<std::size_t>(param) > inputs.params.size()) {
    return "param = " + std::to_string(param) + ": must be a parameter number from 1 to 70.";
  }
  if (!std::isfinite(from) || !std::isfinite(to)) return "from and to must be finite numbers.";
  if (from == to) return "from = to = " + num(from) + ": give a range to follow the branch over.";
  return {};
}

bool checkOptions(const ContinuationOptions& o, std::string& why) {
  if (!(o.step > 0) || !(o.max_step >= o.step) || !(o.min_step > 0) || !(o.min_step <= o.step)) {
    why = "step sizes: need 0 < min_step <= step <= max_step.";
    return false;
  }
  if (o.max_points < 2) {
    why = "max_points = " + std::to_string(o.max_points) + ": must be at least 2.";
    return false;
  }
  return true;
}

template <class F>
Branch guardedBranch(const char* kind, F&& f) {
  Branch br;
  br.kind = kind;
  try {
    f(br);
  } catch (const std::bad_alloc&) {
    br.ok = !br.points.empty();
    br.message = "Out of memory.";
    br.stop_reason = br.message;
  } catch (const std::exception& e) {
    br.ok = !br.points.empty();
    br.message = e.what();
    br.stop_reason = std::string("Stopped: ") + e.what();
  }
  return br;
}

// The orbit of x as the branch's last orbit (times from 0).
void keepLastOrbit(const CycleProblem& pb, const Vec& x, Branch& br) {
  const int P = static_cast<int>(pb.mesh.s.size());
  const double T = pb.mesh.forced ? 1.0 : x[pb.nz - 1];
  br.last_time.resize(static_cast<std::size_t>(P));
  br.last_states.rows = static_cast<std::size_t>(P);
  br.last_states.cols = kN;
  br.last_states.values.resize(static_cast<std::size_t>(P) * kN);
  for (int i = 0; i < P; ++i) {
    br.last_time[static_cast<std::size_t>(i)] = pb.mesh.forced ? pb.mesh.s[i] - pb.mesh.s[0] : pb.mesh.s[i] * T;
    for (int k = 0; k < kN; ++k) br.last_states.values[static_cast<std::size_t>(i) * kN + k] = x[kN * i + k];
  }
}

}  // namespace

Branch continueSteadyStatesFrom(const Inputs& inputs, int param, double from, double to,
                                const std::vector<double>& start, double t, const ContinuationOptions& options) {
  return guardedBranch("steady", [&](Branch& br) {
    if (const std::string bad = checkParam(inputs, param, from, to); !bad.empty()) throw Failure(bad);
    std::string why;
    if (!checkOptions(options, why)) throw Failure(why);
    SteadyProblem pb;
    pb.pm = {&inputs, param - 1, options.factor, inputs.params[static_cast<std::size_t>(param - 1)]};
    pb.t = t;
    const SteadyState first = steadyStateFrom(pb.pm.at(from), start, t, options.steady);
    if (!first.found) throw Failure("No steady state at the first value " + num(from) + ": " + first.message);
    SteadyProblem::V x;
    for (int i = 0; i < kN; ++i) x[i] = first.states[static_cast<std::size_t>(i)];
    x[kN] = from;
    SteadyProblem::V v = SteadyProblem::V::Zero();
    v[kN] = to > from ? 1 : -1;
    br.ok = true;
    (void)follow(pb, x, v, std::min(from, to), std::max(from, to), options, br);
  });
}

namespace {

void followCycles(CycleProblem& pb, const Vec& x, const Vec& v, double lo, double hi,
                  const ContinuationOptions& options, Branch& br) {
  keepLastOrbit(pb, follow(pb, x, v, lo, hi, options, br), br);
}

}  // namespace

Branch continueCycles(const Inputs& inputs, int param, double from, double to, const std::vector<double>& seed_time,
                      const Grid& seed_data, const ContinuationOptions& options) {
  return guardedBranch("cycle", [&](Branch& br) {
    if (const std::string bad = checkParam(inputs, param, from, to); !bad.empty()) throw Failure(bad);
    std::string why;
    if (!checkOptions(options, why)) throw Failure(why);
    CycleProblem pb;
    pb.pm = {&inputs, param - 1, options.factor, inputs.params[static_cast<std::size_t>(param - 1)]};
    pb.factorisations = &br.factorisations;
    // entrained when the light or a parameter switches within the cycle
    const Inputs first = pb.pm.at(from);
    bool forced = false;
    double T = 0;
    if (first.light && seed_time.size() >= 2) {
      model::Model probe(first);
      T = options.cycle.period.value_or(seed_time.back() - seed_time.front());
      forced = T > 0 && cycleSwitches(probe, seed_time.front(), seed_time.front() + T);
    }
    const FreeRunningCycle c = forced ? entrainedCycle(first, seed_time, seed_data, options.cycle, T)
                                      : sim::freeRunningCycle(first, seed_time, seed_data, options.cycle);
    if (c.status != CycleStatus::Converged) throw Failure("No cycle at the first value " + num(from) + ": " + c.message);
    const int P = static_cast<int>(c.time.size());
    pb.mesh.t0 = c.time.front();
    pb.mesh.forced = forced;
    pb.mesh.s.resize(static_cast<std::size_t>(P));
    for (int i = 0; i < P; ++i) pb.mesh.s[i] = forced ? c.time[i] : (c.time[i] - pb.mesh.t0) / c.period;
    if (!forced) {
      pb.mesh.s.front() = 0;
      pb.mesh.s.back() = 1;
    }
    pb.nz = pb.mesh.unknowns();
    pb.T0 = c.period;
    pb.wY = 1.0 / (kN * P);
    pb.wT = 1.0 / (c.period * c.period);
    Vec x(pb.nz + 1);
    for (int i = 0; i < P; ++i) {
      for (int k = 0; k < kN; ++k) x[kN * i + k] = c.states(static_cast<std::size_t>(i), static_cast<std::size_t>(k));
    }
    if (!forced) x[pb.nz - 1] = c.period;
    x[pb.nz] = from;
    pb.setSection(x);
    Vec v = Vec::Zero(pb.nz + 1);
    v[pb.nz] = to > from ? 1 : -1;
    br.ok = true;
    followCycles(pb, x, v, std::min(from, to), std::max(from, to), options, br);
  });
}

Branch continueCyclesFromHopf(const Inputs& inputs, int param, const SpecialPoint& hopf, double to,
                              const ContinuationOptions& options) {
  return guardedBranch("cycle", [&](Branch& br) {
    if (hopf.kind != "hopf") throw Failure("hopf: a special point of kind \"hopf\" is needed, not \"" + hopf.kind + "\".");
    if (const std::string bad = checkParam(inputs, param, hopf.value, to); !bad.empty()) throw Failure(bad);
    if (hopf.states.size() != static_cast<std::size_t>(kN)) throw Failure("hopf: the point holds no steady state.");
    std::string why;
    if (!checkOptions(options, why)) throw Failure(why);
    CycleProblem pb;
    pb.pm = {&inputs, param - 1, options.factor, inputs.params[static_cast<std::size_t>(param - 1)]};
    pb.factorisations = &br.factorisations;
    const Inputs at = pb.pm.at(hopf.value);
    model::Model m(at);
    const double t = 0;
    double f[kN], J[kN * kN];
    model::rateJacobian(m, t, hopf.states, f, J);
    const Eigen::Matrix<double, kN, kN, Eigen::RowMajor> Jm = Eigen::Map<const Eigen::Matrix<double, kN, kN, Eigen::RowMajor>>(J);
    const Eigen::EigenSolver<Eigen::MatrixXd> es(Eigen::MatrixXd(Jm), true);
    int best = -1;
    for (int i = 0; i < kN; ++i) {
      const auto e = es.eigenvalues()[i];
      if (e.imag() > 1e-8 && (best < 0 || std::abs(e.real()) < std::abs(es.eigenvalues()[best].real()))) best = i;
    }
    if (best < 0) throw Failure("hopf: no complex pair of eigenvalues at the point.");
    const double omega = es.eigenvalues()[best].imag();
    Eigen::VectorXcd q = es.eigenvectors().col(best);
    // the phase that makes the real and imaginary parts orthogonal
    const Vec a0 = q.real(), b0 = q.imag();
    const double phi = 0.5 * std::atan2(-2 * a0.dot(b0), a0.squaredNorm() - b0.squaredNorm());
    q *= std::complex<double>(std::cos(phi), std::sin(phi));
    const Vec a = q.real(), b = q.imag();
    const double T = 2 * std::numbers::pi / omega;
    constexpr int N = 100;
    pb.mesh.t0 = t;
    pb.mesh.s.resize(N + 1);
    for (int i = 0; i <= N; ++i) pb.mesh.s[i] = static_cast<double>(i) / N;
    pb.nz = pb.mesh.unknowns();
    pb.T0 = T;
    pb.wY = 1.0 / (kN * (N + 1));
    pb.wT = 1.0 / (T * T);
    Vec x(pb.nz + 1), v = Vec::Zero(pb.nz + 1);
    for (int i = 0; i <= N; ++i) {
      const double th = 2 * std::numbers::pi * pb.mesh.s[i];
      for (int k = 0; k < kN; ++k) {
        x[kN * i + k] = hopf.states[static_cast<std::size_t>(k)];
        v[kN * i + k] = a[k] * std::cos(th) - b[k] * std::sin(th);
      }
    }
    x[pb.nz - 1] = T;
    x[pb.nz] = hopf.value;
    v /= pb.norm(v);
    pb.anchor = x.head(kN);
    pb.normal = b / b.norm();
    double ymax = 0;
    for (double s : hopf.states) ymax = std::max(ymax, std::abs(s));
    // the first cycle: a step along the critical orbit whose states deviate
    // by hopf_amplitude * max|y| (root mean square over the mesh)
    const double rms = std::sqrt(v.head(pb.nz - 1).squaredNorm() / (N + 1));
    const double ds0 = options.hopf_amplitude * ymax / std::max(1e-300, rms);
    Vec x1;
    int used = 0;
    if (!pb.correct(x + ds0 * v, v, x1, used)) {
      throw Failure("No cycle found next to the Hopf point at " + num(hopf.value) + ".");
    }
    br.newton_iterations += used;
    br.ok = true;
    const double span = std::abs(to - hopf.value);
    Vec v1 = (x1 - x) / pb.norm(x1 - x);
    pb.setSection(x1);
    followCycles(pb, x1, v1, hopf.value - span, hopf.value + span, options, br);
  });
}

}  // namespace tavix::sim

// ---- Hopf curves in two parameters ----------------------------------------------

namespace tavix::sim {

namespace {

// x = (y, vr, vi, omega, lambda2, lambda1): f(y) = 0, J vr + omega vi = 0,
// J vi - omega vr = 0, c . vr = 1, c . vi = 0.
struct HopfProblem {
  ParamMap pm, pm2;
  double t = 0;
  static constexpr int n = 3 * kN + 3;
  using V = Eigen::Matrix<double, n, 1>;
  using M = Eigen::Matrix<double, n, n>;
  Eigen::Matrix<double, kN, 1> c;
  double lo2 = 0, hi2 = 0;

  Inputs at(const V& x) const {
    Inputs in = pm.at(x[n - 1]);
    in.params[static_cast<std::size_t>(pm2.k)] = pm2.of(x[n - 2]);
    return in;
  }
  void jac(const Inputs& in, const double* y, double* f, Eigen::Matrix<double, kN, kN>& J) const {
    model::Model m(in);
    double Jb[kN * kN];
    model::rateJacobian(m, t, std::span<const double>(y, kN), f, Jb);
    J = Eigen::Map<const Eigen::Matrix<double, kN, kN, Eigen::RowMajor>>(Jb);
  }
  void residual(const V& x, V& F) const {
    const Inputs in = at(x);
    double f[kN];
    Eigen::Matrix<double, kN, kN> J;
    jac(in, x.data(), f, J);
    const auto vr = x.segment<kN>(kN), vi = x.segment<kN>(2 * kN);
    const double w = x[3 * kN];
    F.setZero();
    for (int i = 0; i < kN; ++i) F[i] = f[i];
    F.segment<kN>(kN) = J * vr + w * vi;
    F.segment<kN>(2 * kN) = J * vi - w * vr;
    F[3 * kN] = c.dot(vr) - 1;
    F[3 * kN + 1] = c.dot(vi);
    F[n - 1] = 0;
  }
  // the Jacobian of the residual (rows 0..n-2): exact in y for f, vr, vi and
  // omega; the second derivatives (of J v in y and both parameters) by
  // central differences of the exact J
  void linear(const V& x, V& F, M& D) const {
    residual(x, F);
    D.setZero();
    const Inputs in = at(x);
    double f[kN];
    Eigen::Matrix<double, kN, kN> J;
    jac(in, x.data(), f, J);
    const auto vr = x.segment<kN>(kN), vi = x.segment<kN>(2 * kN);
    const double w = x[3 * kN];
    D.block<kN, kN>(0, 0) = J;
    D.block<kN, kN>(kN, kN) = J;
    D.block<kN, kN>(2 * kN, 2 * kN) = J;
    D.block<kN, kN>(kN, 2 * kN) = w * Eigen::Matrix<double, kN, kN>::Identity();
    D.block<kN, kN>(2 * kN, kN) = -w * Eigen::Matrix<double, kN, kN>::Identity();
    D.block<kN, 1>(kN, 3 * kN) = vi;
    D.block<kN, 1>(2 * kN, 3 * kN) = -vr;
    D.block<1, kN>(3 * kN, kN) = c.transpose();
    D.block<1, kN>(3 * kN + 1, 2 * kN) = c.transpose();
    // columns by central differences of the residual's first 3 blocks
    const auto column = [&](int j) {
      const double h = 1e-6 * std::max(1.0, std::abs(x[j]));
      V xp = x, xm = x, Fp, Fm;
      xp[j] += h;
      xm[j] -= h;
      residual(xp, Fp);
      residual(xm, Fm);
      return V((Fp - Fm) / (xp[j] - xm[j]));
    };
    for (int j = 0; j < kN; ++j) {
      const V d = column(j);
      D.block<2 * kN, 1>(kN, j) = d.segment<2 * kN>(kN);
    }
    for (int j : {n - 2, n - 1}) {
      const V d = column(j);
      D.block<3 * kN, 1>(0, j) = d.head<3 * kN>();
    }
  }
  double theta = 1.0 / kN;
  V weighted(const V& v) const {
    V u = v;
    u.head(3 * kN + 1) *= theta;
    return u;
  }
  double norm(const V& v) const { return std::sqrt(v.dot(weighted(v))); }
  V tangent(const V& x, const V& prev) const {
    V F;
    M D;
    linear(x, F, D);
    D.row(n - 1) = weighted(prev).transpose();
    V r = V::Zero();
    r[n - 1] = 1;
    const V v = D.fullPivLu().solve(r);
    return v / norm(v);
  }
  bool correct(const V& xp, const V& v, V& x, int& iters) const {
    x = xp;
    const V wv = weighted(v);
    for (int it = 0; it < 12; ++it) {
      ++iters;
      V F;
      M D;
      linear(x, F, D);
      F[n - 1] = wv.dot(x - xp);
      D.row(n - 1) = wv.transpose();
      const V dx = -D.fullPivLu().solve(F);
      if (!dx.allFinite()) return false;
      x += dx;
      if (dx.cwiseAbs().maxCoeff() <= 1e-10 * (1 + x.cwiseAbs().maxCoeff())) return true;
    }
    return false;
  }
  BranchPoint describe(const V& x, double tests[kTests], const V&) const {
    BranchPoint p;
    p.value = x[n - 1];
    p.param_value = pm.of(x[n - 1]);
    p.value2 = x[n - 2];
    p.param_value2 = pm2.of(x[n - 2]);
    p.states.assign(x.data(), x.data() + kN);
    p.period = 2 * std::numbers::pi / std::abs(x[3 * kN]);
    for (int k = 0; k < kTests; ++k) tests[k] = kNaN;  // no special points along the curve
    return p;
  }
  bool shrunk(const BranchPoint&) const { return false; }
  bool ends(const V& x, std::string& why) const {
    if (x[n - 2] < lo2 || x[n - 2] > hi2) {
      why = "The curve leaves the range [" + num(lo2) + ", " + num(hi2) + "] of the second parameter at " +
            num(x[n - 2]) + ".";
      return true;
    }
    if (!(std::abs(x[3 * kN]) > 1e-9)) {
      why = "The frequency reaches 0 near " + num(x[n - 1]) + ", " + num(x[n - 2]) + " (a Bogdanov-Takens point).";
      return true;
    }
    const double tiny = 1e-9 * std::max(1.0, x.head(kN).cwiseAbs().maxCoeff());
    for (int i = 0; i < kN; ++i) {
      if (x[i] < -tiny) {
        why = "The rest point leaves the states >= 0 at " + num(x[n - 1]) + ", " + num(x[n - 2]) + ".";
        return true;
      }
    }
    return false;
  }
};

}  // namespace

Branch continueHopfCurve(const Inputs& inputs, int param, const SpecialPoint& hopf, int param2, double from,
                         double to, double from2, double to2, const ContinuationOptions& options) {
  return guardedBranch("hopf", [&](Branch& br) {
    if (hopf.kind != "hopf") throw Failure("hopf: a special point of kind \"hopf\" is needed, not \"" + hopf.kind + "\".");
    if (const std::string bad = checkParam(inputs, param, from, to); !bad.empty()) throw Failure(bad);
    if (const std::string bad = checkParam(inputs, param2, from2, to2); !bad.empty()) throw Failure("param2: " + bad);
    if (param2 == param) throw Failure("param2 = param = " + std::to_string(param) + ": give a second parameter.");
    if (hopf.states.size() != static_cast<std::size_t>(kN)) throw Failure("hopf: the point holds no steady state.");
    std::string why;
    if (!checkOptions(options, why)) throw Failure(why);
    HopfProblem pb;
    pb.pm = {&inputs, param - 1, options.factor, inputs.params[static_cast<std::size_t>(param - 1)]};
    pb.pm2 = {&inputs, param2 - 1, options.factor, inputs.params[static_cast<std::size_t>(param2 - 1)]};
    pb.lo2 = std::min(from2, to2);
    pb.hi2 = std::max(from2, to2);
    // the second parameter where the Hopf point was found: its inputs' value
    const double v2 = options.factor ? 1.0 : inputs.params[static_cast<std::size_t>(param2 - 1)];
    HopfProblem::V x = HopfProblem::V::Zero();
    for (int i = 0; i < kN; ++i) x[i] = hopf.states[static_cast<std::size_t>(i)];
    x[HopfProblem::n - 1] = hopf.value;
    x[HopfProblem::n - 2] = v2;
    double f[kN];
    Eigen::Matrix<double, kN, kN> J;
    pb.jac(pb.at(x), x.data(), f, J);
    const Eigen::EigenSolver<Eigen::MatrixXd> es(Eigen::MatrixXd(J), true);
    int best = -1;
    for (int i = 0; i < kN; ++i) {
      const auto e = es.eigenvalues()[i];
      if (e.imag() > 1e-8 && (best < 0 || std::abs(e.real()) < std::abs(es.eigenvalues()[best].real()))) best = i;
    }
    if (best < 0) throw Failure("hopf: no complex pair of eigenvalues at the point.");
    Eigen::VectorXcd q = es.eigenvectors().col(best);
    const Vec a0 = q.real(), b0 = q.imag();
    const double phi = 0.5 * std::atan2(-2 * a0.dot(b0), a0.squaredNorm() - b0.squaredNorm());
    q *= std::complex<double>(std::cos(phi), std::sin(phi));
    const Vec a = q.real(), b = q.imag();
    // J (a + i b) = i w (a + i b): J a = -w b, J b = w a
    pb.c = a / a.squaredNorm();
    x.segment<kN>(kN) = a;
    x.segment<kN>(2 * kN) = b;
    x[3 * kN] = es.eigenvalues()[best].imag();
    // the first point on the curve exactly: Newton with lambda2 held
    HopfProblem::V v = HopfProblem::V::Zero();
    v[HopfProblem::n - 2] = 1;
    HopfProblem::V x0;
    int used = 0;
    if (!pb.correct(x, v, x0, used)) throw Failure("Newton's method does not settle on the Hopf point at " + num(hopf.value) + ".");
    br.ok = true;
    HopfProblem::V dir = HopfProblem::V::Zero();
    dir[HopfProblem::n - 2] = to2 >= from2 ? 1 : -1;
    (void)follow(pb, x0, dir, std::min(from, to), std::max(from, to), options, br);
  });
}

}  // namespace tavix::sim
