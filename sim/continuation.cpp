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
#include <utility>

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
  // where given, the whole solution at each special point (kind, x)
  std::vector<std::pair<std::string, Vec>>* kept = nullptr;
  using V = Vec;

  void keep(const V& x, SpecialPoint& sp) const {
    if (kept) kept->emplace_back(sp.kind, x);
  }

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

// Tells options.progress of the branch's last point; false when it asks to
// stop (the branch then says so).
bool goOn(const ContinuationOptions& o, Branch& br) {
  if (!o.progress || br.points.empty()) return true;
  const BranchPoint& p = br.points.back();
  ContinuationProgress at;
  at.stage = br.kind;
  at.points = static_cast<int>(br.points.size());
  at.value = p.value;
  at.value2 = p.value2;
  if (o.progress(at)) return true;
  br.interrupted = true;
  br.stop_reason = "Interrupted after " + std::to_string(br.points.size()) + " points, at " + num(p.value) +
                   (std::isnan(p.value2) ? std::string() : ", " + num(p.value2)) + ".";
  return false;
}

// Follows the branch from x (tangent guess v) and returns its last point.
template <class Problem>
typename Problem::V follow(Problem& pb, typename Problem::V x, typename Problem::V v, double lo, double hi,
                           const ContinuationOptions& o, Branch& br) {
  using V = typename Problem::V;
  double tests[kTests];
  v = pb.tangent(x, v);
  br.points.push_back(pb.describe(x, tests, v));
  if (!goOn(o, br)) return x;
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
      if constexpr (requires { pb.kindName(k); }) sp.kind = pb.kindName(k);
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
      if constexpr (requires { pb.keep(found, sp); }) pb.keep(found, sp);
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
    if (!goOn(o, br)) {
      br.newton_iterations += iters;
      return x;
    }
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

namespace {

// The cycle problem on the mesh of the cycle solved from the seed at `from`,
// and its first point x; throws Failure when there is no cycle.
void startCycles(CycleProblem& pb, Vec& x, const Inputs& inputs, int param, double from,
                 const std::vector<double>& seed_time, const Grid& seed_data, const ContinuationOptions& options) {
  pb.pm = {&inputs, param - 1, options.factor, inputs.params[static_cast<std::size_t>(param - 1)]};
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
  x.resize(pb.nz + 1);
  for (int i = 0; i < P; ++i) {
    for (int k = 0; k < kN; ++k) x[kN * i + k] = c.states(static_cast<std::size_t>(i), static_cast<std::size_t>(k));
  }
  if (!forced) x[pb.nz - 1] = c.period;
  x[pb.nz] = from;
  pb.setSection(x);
}

}  // namespace

Branch continueCycles(const Inputs& inputs, int param, double from, double to, const std::vector<double>& seed_time,
                      const Grid& seed_data, const ContinuationOptions& options) {
  return guardedBranch("cycle", [&](Branch& br) {
    if (const std::string bad = checkParam(inputs, param, from, to); !bad.empty()) throw Failure(bad);
    std::string why;
    if (!checkOptions(options, why)) throw Failure(why);
    CycleProblem pb;
    pb.factorisations = &br.factorisations;
    Vec x;
    startCycles(pb, x, inputs, param, from, seed_time, seed_data, options);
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

// ---- folds of cycles in two parameters ------------------------------------------
//
// The curve of folds of cycles by the minimally augmented system (Govaerts,
// Kuznetsov): the orbit equations G(z; a, b) = 0 and g(z; a, b) = 0, where g
// is the last component of the solution of the bordered system
//   [G_z  p; q^T  0] (v; g) = (0; 1),
// zero exactly where G_z is singular (a multiplier at +1 beyond the trivial
// one). With w from the transposed system, dg = -w^T (dG_z) v; the second
// derivatives it needs are central differences of the exact G_z along v and
// along each parameter (the residuals and g itself are exact, so the curve's
// points are too). The borders p, q follow w and v from point to point.
// Along the curve: "cusp" where the fold's quadratic coefficient w^T G_zz[v, v]
// changes sign, "fold_flip" and "fold_torus" where another multiplier
// crosses -1 or a complex pair the unit circle; the curve ends where its
// cycle shrinks onto the steady state ("generalized_hopf": the fold meets the
// Hopf curve) or its period grows without bound.

namespace tavix::sim {

Inputs lightDarkInputs(const Inputs& base, double T, double amount, double fraction, int periods, double light) {
  Inputs in = base;
  const std::size_t cols = base.light && base.light->cols >= 2 ? base.light->cols : 2;
  Grid g;
  g.cols = cols;
  for (int k = 0; k < periods; ++k) {
    for (int half = 0; half < 2; ++half) {
      g.values.push_back(k * T + (half == 0 ? 0.0 : fraction * T));
      g.values.push_back(half == 0 ? light : light - amount);
      for (std::size_t c = 2; c < cols; ++c) g.values.push_back((*base.light)(0, c));
      ++g.rows;
    }
  }
  in.light = std::move(g);
  return in;
}

namespace {

// The orbit equations with two continuation values a and b. Free-running:
// a = P(ka), b = P(kb) (as counted), z the states on a fixed mesh of [0, 1]
// and the period. Entrained: a = the schedule's period T (h), b = the light
// in its light part (the rest of each period dark, the light part a fixed
// fraction of T), z the states on the mesh of one period (fixed fractions
// of T, one node at the switch).
struct OrbitFamily {
  const Inputs* inputs = nullptr;
  bool forced = false;
  ParamMap pa, pb;
  double fraction = 0.5;
  std::vector<double> sigma;  // forced: the mesh as fractions of T
  OrbitMesh mesh;             // free-running: the mesh
  Vec anchor, normal;

  Inputs at(double a, double b) const {
    if (!forced) {
      Inputs in = pa.at(a);
      in.params[static_cast<std::size_t>(pb.k)] = pb.of(b);
      return in;
    }
    return lightDarkInputs(*inputs, a, b, fraction, 1, light);
  }
  double light = 1;
  OrbitMesh meshAt(double a) const {
    if (!forced) return mesh;
    OrbitMesh m;
    m.forced = true;
    m.s.resize(sigma.size());
    for (std::size_t i = 0; i < sigma.size(); ++i) m.s[i] = sigma[i] * a;
    return m;
  }
  int unknowns() const { return forced ? kN * static_cast<int>(sigma.size()) : mesh.unknowns(); }
  void residual(const Vec& z, double a, double b, Vec& F) const {
    const Inputs in = at(a, b);
    model::Model m(in);
    orbitResidual(m, meshAt(a), z, anchor, normal, F);
  }
  void jacobian(const Vec& z, double a, double b, OrbitLinearisation& lin) const {
    const Inputs in = at(a, b);
    model::Model m(in);
    orbitJacobian(m, meshAt(a), z, normal, false, false, lin);
  }
  // dG/da and dG/db by central differences of the residual
  Vec dA(const Vec& z, double a, double b) const {
    const double h = 1e-6 * std::max(1e-3, std::abs(a));
    Vec Fp, Fm;
    residual(z, a + h, b, Fp);
    residual(z, a - h, b, Fm);
    return (Fp - Fm) / (2 * h);
  }
  Vec dB(const Vec& z, double a, double b) const {
    const double h = 1e-6 * std::max(1e-3, std::abs(b));
    Vec Fp, Fm;
    residual(z, a, b + h, Fp);
    residual(z, a, b - h, Fm);
    return (Fp - Fm) / (2 * h);
  }
  void setSection(const Vec& z, double a, double b) {
    if (forced) return;
    const Inputs in = at(a, b);
    model::Model m(in);
    anchor = z.head(kN);
    Vec f(kN);
    m.equations(mesh.t0, std::span<const double>(anchor.data(), kN), std::span<double>(f.data(), kN));
    if (f.norm() > 0) normal = f / f.norm();
  }
};

void addSparse(const SpMat& A, int r0, int c0, std::vector<Eigen::Triplet<double>>& trip) {
  for (int c = 0; c < A.outerSize(); ++c) {
    for (SpMat::InnerIterator it(A, c); it; ++it) trip.emplace_back(r0 + static_cast<int>(it.row()), c0 + c, it.value());
  }
}

// The multipliers of the orbit's monodromy without the `skip` nearest +1
// (the trivial one of a free-running cycle, the fold's own): the largest
// modulus left, and the test functions of a real one beyond -1 and of a
// complex pair beyond the unit circle (NaN when there is none).
void multiplierTests(const std::vector<std::complex<double>>& mu, int skip, double& worst, double& pd,
                     double& torus) {
  std::vector<bool> skipped(mu.size(), false);
  for (int s = 0; s < skip; ++s) {
    std::size_t best = mu.size();
    for (std::size_t i = 0; i < mu.size(); ++i) {
      if (!skipped[i] && (best == mu.size() || std::abs(mu[i] - 1.0) < std::abs(mu[best] - 1.0))) best = i;
    }
    if (best < mu.size()) skipped[best] = true;
  }
  worst = 0;
  pd = torus = kNaN;
  for (std::size_t i = 0; i < mu.size(); ++i) {
    if (skipped[i]) continue;
    const std::complex<double> e = mu[i];
    worst = std::max(worst, std::abs(e));
    if (std::abs(e.imag()) <= 1e-7 && e.real() < 0) {
      if (std::isnan(pd) || std::abs(e) - 1 > pd) pd = std::abs(e) - 1;
    } else if (std::abs(e.imag()) > 1e-7) {
      if (std::isnan(torus) || std::abs(e) - 1 > torus) torus = std::abs(e) - 1;
    }
  }
}

void describeOrbit(const OrbitFamily& fam, const Vec& z, double a, double b, BranchPoint& p,
                   std::vector<std::complex<double>>& mu, const OrbitLinearisation* formed = nullptr) {
  const int P = fam.forced ? static_cast<int>(fam.sigma.size()) : static_cast<int>(fam.mesh.s.size());
  p.period = fam.forced ? a : z[z.size() - 1];
  p.states.assign(z.data(), z.data() + kN);
  p.amplitude.assign(kN, 0.0);
  for (int k = 0; k < kN; ++k) {
    double lo = INFINITY, hi = -INFINITY;
    for (int i = 0; i < P; ++i) {
      lo = std::min(lo, z[kN * i + k]);
      hi = std::max(hi, z[kN * i + k]);
    }
    p.amplitude[static_cast<std::size_t>(k)] = hi - lo;
  }
  OrbitLinearisation own;
  if (!formed) fam.jacobian(z, a, b, own);
  const Eigen::VectorXcd m = orbitMultipliers(formed ? *formed : own);
  mu.assign(m.data(), m.data() + m.size());
  p.spectrum = mu;
}

// x = (z, b, a): the curve of folds (see above); a is the value the driver
// bounds, b is bounded here.
struct FoldCurveProblem {
  OrbitFamily fam;
  ParamMap pm;        // a as counted (for the driver's special points)
  ParamMap pm2;       // b as counted
  int nz = 0;
  double wY = 1, wT = 1, wa = 1, wb = 1;
  double T0 = 1;
  double lo2 = 0, hi2 = 0;
  Vec p, q;           // the borders
  long* factorisations = nullptr;
  mutable std::string end_kind;
  using V = Vec;

  double a(const V& x) const { return x[nz + 1]; }
  double b(const V& x) const { return x[nz]; }
  V weighted(const V& v) const {
    V u = v;
    u.head(nz) *= wY;
    if (!fam.forced) u[nz - 1] = v[nz - 1] * wT;
    u[nz] *= wb;
    u[nz + 1] *= wa;
    return u;
  }
  double norm(const V& v) const { return std::sqrt(v.dot(weighted(v))); }

  SpMat borderedGz(const SpMat& Gz) const {
    std::vector<Eigen::Triplet<double>> trip;
    trip.reserve(static_cast<std::size_t>(Gz.nonZeros()) + 2 * static_cast<std::size_t>(nz));
    addSparse(Gz, 0, 0, trip);
    for (int i = 0; i < nz; ++i) {
      trip.emplace_back(i, nz, p[i]);
      trip.emplace_back(nz, i, q[i]);
    }
    SpMat M(nz + 1, nz + 1);
    M.setFromTriplets(trip.begin(), trip.end());
    return M;
  }

  // g, v and w at x from G_z there; false when the bordered matrix is singular
  bool foldVectors(const SpMat& Gz, Vec& v, Vec& w, double& g) const {
    Eigen::SparseLU<SpMat> lu;
    lu.compute(borderedGz(Gz));
    if (factorisations) ++*factorisations;
    if (lu.info() != Eigen::Success) return false;
    Vec r = Vec::Zero(nz + 1);
    r[nz] = 1;
    const Vec s = lu.solve(r);
    const Vec t = lu.transpose().solve(r);
    if (!s.allFinite() || !t.allFinite()) return false;
    v = s.head(nz);
    w = t.head(nz);
    g = s[nz];
    return true;
  }

  // G, g and their derivatives at x: the rows of the Newton matrix but the
  // arclength row; also v, w and the quadratic coefficient w^T G_zz[v, v]
  struct Linear {
    Vec G;
    double g = 0;
    OrbitLinearisation lin;  // G_z (lin.dz) and its blocks, for the multipliers
    SpMat Gz;
    Vec Ga, Gb, gz;
    double ga = 0, gb = 0;
    Vec v, w;
    double quadratic = 0;
  };
  // the latest linearisation (the tangent and the description of a point
  // ask for the same x the corrector ended on)
  mutable Vec cached_x;
  mutable std::shared_ptr<Linear> cached;
  bool linear(const V& x, Linear& L) const {
    if (cached && cached_x.size() == x.size() && cached_x == x) {
      L = *cached;
      return true;
    }
    if (!linearAt(x, L)) return false;
    cached_x = x;
    cached = std::make_shared<Linear>(L);
    return true;
  }
  bool linearAt(const V& x, Linear& L) const {
    const Vec z = x.head(nz);
    const double av = a(x), bv = b(x);
    fam.residual(z, av, bv, L.G);
    fam.jacobian(z, av, bv, L.lin);
    L.Gz = L.lin.dz;
    if (!foldVectors(L.Gz, L.v, L.w, L.g)) return false;
    // d/dz (w^T G_z v) = d/de G_z(z + e v)^T w
    const double hz = 1e-6 * (1 + z.cwiseAbs().maxCoeff()) / std::max(1e-300, L.v.cwiseAbs().maxCoeff());
    OrbitLinearisation lp, lm;
    fam.jacobian(z + hz * L.v, av, bv, lp);
    fam.jacobian(z - hz * L.v, av, bv, lm);
    L.gz = -(Vec(lp.dz.transpose() * L.w) - Vec(lm.dz.transpose() * L.w)) / (2 * hz);
    L.quadratic = -L.gz.dot(L.v);
    // g_a = -w^T G_za v, g_b likewise: one-sided from G_z at x (entries of
    // the Newton matrix only: the points solve G = 0, g = 0 all the same)
    const double here = L.w.dot(L.Gz * L.v);
    const auto along = [&](double da, double db) {
      OrbitLinearisation up;
      fam.jacobian(z, av + da, bv + db, up);
      return -(L.w.dot(up.dz * L.v) - here) / (da + db);
    };
    L.ga = along(1e-6 * std::max(1e-3, std::abs(av)), 0);
    L.gb = along(0, 1e-6 * std::max(1e-3, std::abs(bv)));
    L.Ga = fam.dA(z, av, bv);
    L.Gb = fam.dB(z, av, bv);
    return L.G.allFinite() && L.gz.allFinite() && std::isfinite(L.ga) && std::isfinite(L.gb);
  }

  SpMat newton(const Linear& L, const V& row) const {
    std::vector<Eigen::Triplet<double>> trip;
    trip.reserve(static_cast<std::size_t>(L.Gz.nonZeros()) + 6 * static_cast<std::size_t>(nz));
    addSparse(L.Gz, 0, 0, trip);
    for (int i = 0; i < nz; ++i) {
      trip.emplace_back(i, nz, L.Gb[i]);
      trip.emplace_back(i, nz + 1, L.Ga[i]);
      trip.emplace_back(nz, i, L.gz[i]);
    }
    trip.emplace_back(nz, nz, L.gb);
    trip.emplace_back(nz, nz + 1, L.ga);
    for (int c = 0; c < nz + 2; ++c) trip.emplace_back(nz + 1, c, row[c]);
    SpMat N(nz + 2, nz + 2);
    N.setFromTriplets(trip.begin(), trip.end());
    return N;
  }

  V tangent(const V& x, const V& prev) const {
    Linear L;
    if (!linear(x, L)) return prev;
    Eigen::SparseLU<SpMat> lu;
    lu.compute(newton(L, weighted(prev)));
    if (factorisations) ++*factorisations;
    V r = V::Zero(nz + 2);
    r[nz + 1] = 1;
    V t = lu.info() == Eigen::Success ? V(lu.solve(r)) : prev;
    if (!t.allFinite()) t = prev;
    return t / norm(t);
  }

  bool correct(const V& xp, const V& v, V& x, int& iters) const {
    x = xp;
    const V wv = weighted(v);
    for (int it = 0; it < 12; ++it) {
      ++iters;
      Linear L;
      if (!linear(x, L)) return false;
      V F(nz + 2);
      F.head(nz) = L.G;
      F[nz] = L.g;
      F[nz + 1] = wv.dot(x - xp);
      Eigen::SparseLU<SpMat> lu;
      lu.compute(newton(L, wv));
      if (factorisations) ++*factorisations;
      if (lu.info() != Eigen::Success) return false;
      const V dx = -lu.solve(F);
      if (!dx.allFinite()) return false;
      double worst = 0;
      for (int i = 0; i < nz + 2; ++i) worst = std::max(worst, std::abs(dx[i]) / (1 + std::abs(x[i])));
      x += dx;
      if (worst <= 1e-10) return true;
      if (!fam.forced && !(x[nz - 1] > 0)) return false;
      if (fam.forced && !(a(x) > 0)) return false;
    }
    return false;
  }

  BranchPoint describe(const V& x, double tests[kTests], const V&) const {
    BranchPoint pt;
    pt.value = a(x);
    pt.param_value = pm.of(a(x));
    pt.value2 = b(x);
    pt.param_value2 = pm2.of(b(x));
    std::vector<std::complex<double>> mu;
    Linear L;
    const bool formed = linear(x, L);
    describeOrbit(fam, x.head(nz), a(x), b(x), pt, mu, formed ? &L.lin : nullptr);
    double worst = 0, pd = kNaN, torus = kNaN;
    multiplierTests(mu, fam.forced ? 1 : 2, worst, pd, torus);
    pt.stable = worst < 1;  // every multiplier but the fold's (and the trivial) inside
    tests[kFold] = formed ? L.quadratic : kNaN;
    tests[kHopf] = kNaN;
    tests[kPeriodDoubling] = pd;
    tests[kTorus] = torus;
    return pt;
  }
  const char* kindName(int k) const {
    static const char* const names[kTests] = {"cusp", "hopf", "fold_flip", "fold_torus"};
    return names[k];
  }
  void keep(const V& x, SpecialPoint& sp) const {
    sp.value2 = b(x);
    sp.param_value2 = pm2.of(b(x));
  }
  bool shrunk(const BranchPoint&) const { return false; }
  bool ends(const V& x, std::string& why) const {
    if (b(x) < lo2 || b(x) > hi2) {
      why = "The curve leaves the range [" + num(lo2) + ", " + num(hi2) + "] of the second value at " + num(b(x)) + ".";
      return true;
    }
    const int P = fam.forced ? static_cast<int>(fam.sigma.size()) : static_cast<int>(fam.mesh.s.size());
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
    if (!fam.forced && amp < 1e-3 * scale) {
      end_kind = "generalized_hopf";
      why = "The cycle of the fold shrinks onto its steady state near (" + num(a(x)) + ", " + num(b(x)) +
            "): the curve of folds of cycles ends on the Hopf curve (a generalized Hopf point).";
      return true;
    }
    if (!fam.forced && x[nz - 1] > 10 * T0) {
      end_kind = "infinite_period";
      why = "The period grows past 10 times the first one (" + num(x[nz - 1]) + " h) near (" + num(a(x)) + ", " +
            num(b(x)) + "): the curve approaches an orbit of infinite period.";
      return true;
    }
    return false;
  }
  void setSection(const V& x) {
    // G_z at x: the one formed for the point, its phase row (row kN, the
    // section's normal on the first state) set to the new section
    SpMat Gz;
    if (cached && cached_x.size() == x.size() && cached_x == x) Gz = cached->Gz;
    fam.setSection(x.head(nz), a(x), b(x));
    cached.reset();  // G and g change with the section and the borders
    if (Gz.size() == 0) {
      OrbitLinearisation lin;
      fam.jacobian(x.head(nz), a(x), b(x), lin);
      Gz = std::move(lin.dz);
    } else if (!fam.forced) {
      for (int r = 0; r < kN; ++r) Gz.coeffRef(kN, r) = fam.normal[r];
    }
    // the borders: the latest null vectors
    Vec v, w;
    double g;
    if (foldVectors(Gz, v, w, g)) {
      q = v / v.norm();
      p = w / w.norm();
    }
  }
};

// The curve of folds from the orbit xf = (z, a) at a fold of a one-parameter
// branch in a (b at b0), towards `dir2` in b.
void followFoldCurve(FoldCurveProblem& pb, const Vec& xf, double b0, double dir2, double lo, double hi,
                     const ContinuationOptions& options, Branch& br) {
  const int nz = pb.nz;
  Vec x(nz + 2);
  x.head(nz) = xf.head(nz);
  x[nz] = b0;
  x[nz + 1] = xf[nz];
  pb.fam.setSection(x.head(nz), x[nz + 1], b0);
  // the borders from the singular vectors of G_z's bordered matrix there:
  // start from the orbit's slope (free-running) or a constant, then refine
  OrbitLinearisation lin;
  pb.fam.jacobian(x.head(nz), x[nz + 1], b0, lin);
  pb.p = Vec::Ones(nz) / std::sqrt(static_cast<double>(nz));
  pb.q = pb.p;
  for (int it = 0; it < 3; ++it) {
    Vec v, w;
    double g;
    if (!pb.foldVectors(lin.dz, v, w, g)) break;
    pb.q = v / v.norm();
    pb.p = w / w.norm();
  }
  // onto the curve with b held
  Vec e = Vec::Zero(nz + 2);
  e[nz] = 1;
  Vec x0;
  int used = 0;
  if (!pb.correct(x, e, x0, used)) throw Failure("Newton's method does not settle on the fold at " + num(x[nz + 1]) + ".");
  br.newton_iterations += used;
  br.ok = true;
  Vec d = Vec::Zero(nz + 2);
  d[nz] = dir2;
  const Vec last = follow(pb, x0, d, lo, hi, options, br);
  // a special point on the step that left the ranges lies outside them
  std::erase_if(br.special, [&](const SpecialPoint& sp) {
    return sp.value < lo || sp.value > hi || sp.value2 < pb.lo2 || sp.value2 > pb.hi2;
  });
  // Newton failing on a cycle much smaller than its states: the cycle
  // collapses onto the rest point, where the fold's system degenerates (the
  // curve meets the Hopf curve tangentially at a generalized Hopf point)
  if (pb.end_kind.empty() && !pb.fam.forced && br.points.size() >= 2 &&
      br.stop_reason.rfind("Newton's method fails", 0) == 0) {
    const BranchPoint& e = br.points.back();
    double amp = 0, scale = 0, amp0 = 0;
    for (double a : e.amplitude) amp = std::max(amp, a);
    for (double a : br.points.front().amplitude) amp0 = std::max(amp0, a);
    for (double v : e.states) scale = std::max(scale, std::abs(v));
    if (amp < 0.05 * scale && amp < 0.1 * amp0) {
      pb.end_kind = "generalized_hopf";
      br.stop_reason = "The cycle of the fold shrinks towards its steady state (largest peak - trough " + num(amp) +
                       ", from " + num(amp0) + ") near (" + num(e.value) + ", " + num(e.value2) +
                       "), where Newton's method stops converging: the curve of folds of cycles ends on the Hopf "
                       "curve (a generalized Hopf point, located to the last point).";
    }
  }
  if (!pb.end_kind.empty() && !br.points.empty()) {
    SpecialPoint sp;
    sp.kind = pb.end_kind;
    sp.value = pb.a(last);
    sp.param_value = pb.pm.of(sp.value);
    pb.keep(last, sp);
    sp.index = br.points.size() - 1;
    sp.states = br.points.back().states;
    sp.period = br.points.back().period;
    sp.amplitude = br.points.back().amplitude;
    br.special.push_back(sp);
  }
}


// The forced cycle's branch in a (the schedule's period) with b (the
// light amount) held: x = (z, a).
struct ScheduleBranchProblem {
  OrbitFamily fam;
  ParamMap pm;
  double b = 1;
  int nz = 0;
  double wY = 1, wa = 1;
  long* factorisations = nullptr;
  std::vector<std::pair<std::string, Vec>>* kept = nullptr;
  using V = Vec;

  V weighted(const V& v) const {
    V u = v;
    u.head(nz) *= wY;
    u[nz] *= wa;
    return u;
  }
  double norm(const V& v) const { return std::sqrt(v.dot(weighted(v))); }
  SpMat bordered(const V& x, const V& row, Vec* F) const {
    const Vec z = x.head(nz);
    OrbitLinearisation lin;
    fam.jacobian(z, x[nz], b, lin);
    if (F) {
      Vec G;
      fam.residual(z, x[nz], b, G);
      F->resize(nz + 1);
      F->head(nz) = G;
    }
    const Vec Ga = fam.dA(z, x[nz], b);
    std::vector<Eigen::Triplet<double>> trip;
    addSparse(lin.dz, 0, 0, trip);
    for (int i = 0; i < nz; ++i) trip.emplace_back(i, nz, Ga[i]);
    for (int c = 0; c <= nz; ++c) trip.emplace_back(nz, c, row[c]);
    SpMat B(nz + 1, nz + 1);
    B.setFromTriplets(trip.begin(), trip.end());
    return B;
  }
  V tangent(const V& x, const V& prev) const {
    Eigen::SparseLU<SpMat> lu;
    lu.compute(bordered(x, weighted(prev), nullptr));
    if (factorisations) ++*factorisations;
    V r = V::Zero(nz + 1);
    r[nz] = 1;
    V t = lu.info() == Eigen::Success ? V(lu.solve(r)) : prev;
    if (!t.allFinite()) t = prev;
    return t / norm(t);
  }
  bool correct(const V& xp, const V& v, V& x, int& iters) const {
    x = xp;
    const V wv = weighted(v);
    for (int it = 0; it < 12; ++it) {
      ++iters;
      Vec F;
      Eigen::SparseLU<SpMat> lu;
      lu.compute(bordered(x, wv, &F));
      if (factorisations) ++*factorisations;
      if (lu.info() != Eigen::Success) return false;
      F[nz] = wv.dot(x - xp);
      const V dx = -lu.solve(F);
      if (!dx.allFinite()) return false;
      double worst = 0;
      for (int i = 0; i <= nz; ++i) worst = std::max(worst, std::abs(dx[i]) / (1 + std::abs(x[i])));
      x += dx;
      if (worst <= 1e-10) return true;
      if (!(x[nz] > 0)) return false;
    }
    return false;
  }
  BranchPoint describe(const V& x, double tests[kTests], const V& v) const {
    BranchPoint pt;
    pt.value = pt.param_value = x[nz];
    pt.value2 = pt.param_value2 = b;
    std::vector<std::complex<double>> mu;
    describeOrbit(fam, x.head(nz), x[nz], b, pt, mu);
    double worst = 0, pd = kNaN, torus = kNaN;
    multiplierTests(mu, 0, worst, pd, torus);
    pt.stable = worst < 1;
    tests[kFold] = v[nz];
    tests[kHopf] = kNaN;
    tests[kPeriodDoubling] = pd;
    tests[kTorus] = torus;
    return pt;
  }
  void keep(const V& x, SpecialPoint& sp) const {
    sp.value2 = sp.param_value2 = b;
    if (kept) kept->emplace_back(sp.kind, x);
  }
  bool shrunk(const BranchPoint&) const { return false; }
  // the stable entrained cycle's range ends at its first special point
  bool ends(const V& x, std::string& why) const {
    if (!kept || kept->empty()) return false;
    why = "The entrained cycle loses its stability (" + kept->back().first + ") near T = " +
          num(kept->back().second[nz]) + " h; the branch stops at " + num(x[nz]) + " h.";
    return true;
  }
};

}  // namespace

std::vector<Branch> continueCycleFoldCurves(const Inputs& inputs, int param, double from, double to,
                                            const std::vector<double>& seed_time, const Grid& seed_data,
                                            int param2, double from2, const std::vector<double>& ends2,
                                            const ContinuationOptions& options) {
  std::vector<Branch> out;
  FoldCurveProblem start;  // at the fold, before the curve's first step
  Vec at_fold;
  bool found = false;
  const auto half = [&](FoldCurveProblem pb, double to2, Branch& br) {
    pb.lo2 = std::min(from2, to2);
    pb.hi2 = std::max(from2, to2);
    pb.factorisations = &br.factorisations;
    const double b0 = options.factor ? 1.0 : inputs.params[static_cast<std::size_t>(param2 - 1)];
    followFoldCurve(pb, at_fold, b0, to2 >= from2 ? 1.0 : -1.0, std::min(from, to), std::max(from, to), options,
                    br);
  };
  out.push_back(guardedBranch("cycle_fold", [&](Branch& br) {
    if (ends2.empty()) throw Failure("No end of the second parameter's range.");
    if (const std::string bad = checkParam(inputs, param, from, to); !bad.empty()) throw Failure(bad);
    if (const std::string bad = checkParam(inputs, param2, from2, ends2.front()); !bad.empty()) {
      throw Failure("param2: " + bad);
    }
    if (param2 == param) throw Failure("param2 = param = " + std::to_string(param) + ": give a second parameter.");
    std::string why;
    if (!checkOptions(options, why)) throw Failure(why);
    // the first fold of the one-parameter branch from the seed
    CycleProblem cp;
    cp.factorisations = &br.factorisations;
    Vec x;
    startCycles(cp, x, inputs, param, from, seed_time, seed_data, options);
    if (cp.mesh.forced) {
      throw Failure("The light or a parameter switches within the seed's cycle: the folds of a cycle entrained to a "
                    "schedule are followed in the schedule's period and light (the entrainment region).");
    }
    std::vector<std::pair<std::string, Vec>> kept;
    cp.kept = &kept;
    Branch one;
    one.kind = "cycle";
    Vec v = Vec::Zero(cp.nz + 1);
    v[cp.nz] = to > from ? 1 : -1;
    ContinuationOptions search = options;  // max_points counts the curve's points
    search.max_points = std::max(options.max_points, 400);
    (void)follow(cp, x, v, std::min(from, to), std::max(from, to), search, one);
    br.newton_iterations += one.newton_iterations;
    if (one.interrupted) {
      br.interrupted = true;
      throw Failure("Interrupted on the branch in P(" + std::to_string(param) + ") before its first fold (" +
                    one.stop_reason + ")");
    }
    const auto fold = std::find_if(kept.begin(), kept.end(), [](const auto& k) { return k.first == "fold"; });
    if (fold == kept.end()) {
      throw Failure("No fold of cycles in P(" + std::to_string(param) + ") from " + num(from) + " to " + num(to) +
                    " (the branch: " + one.stop_reason + ")");
    }
    FoldCurveProblem& pb = start;
    pb.fam.inputs = &inputs;
    pb.fam.pa = cp.pm;
    pb.fam.pb = {&inputs, param2 - 1, options.factor, inputs.params[static_cast<std::size_t>(param2 - 1)]};
    pb.fam.mesh = cp.mesh;
    pb.fam.anchor = cp.anchor;
    pb.fam.normal = cp.normal;
    pb.pm = cp.pm;
    pb.pm2 = pb.fam.pb;
    pb.nz = cp.nz;
    pb.wY = cp.wY;
    pb.wT = cp.wT;
    pb.T0 = cp.T0;
    at_fold = fold->second;
    found = true;
    half(start, ends2.front(), br);
  }));
  // the other ends from the same fold
  for (std::size_t i = 1; i < ends2.size() && found && !out.back().interrupted; ++i) {
    out.push_back(guardedBranch("cycle_fold", [&](Branch& br) {
      if (const std::string bad = checkParam(inputs, param2, from2, ends2[i]); !bad.empty()) {
        throw Failure("param2: " + bad);
      }
      half(start, ends2[i], br);
    }));
  }
  return out;
}

Branch continueCycleFoldCurve(const Inputs& inputs, int param, double from, double to,
                              const std::vector<double>& seed_time, const Grid& seed_data, int param2,
                              double from2, double to2, const ContinuationOptions& options) {
  return sim::continueCycleFoldCurves(inputs, param, from, to, seed_time, seed_data, param2, from2, {to2}, options)
      .front();
}

EntrainmentRegion entrainmentEdges(const Inputs& inputs, const EntrainmentOptions& eo,
                                   const std::vector<double>& seed_time, const Grid& seed_data,
                                   const ContinuationOptions& options) {
  EntrainmentRegion region;
  region.periods = guardedBranch("entrained", [&](Branch& br) {
    if (!(eo.period > 0) || !(eo.light_fraction > 0 && eo.light_fraction < 1) || !std::isfinite(eo.amount)) {
      throw Failure("period > 0, 0 < light_fraction < 1 and a finite amount are needed.");
    }
    if (!(eo.period_min < eo.period && eo.period < eo.period_max) ||
        !(eo.amount_min < eo.amount && eo.amount < eo.amount_max)) {
      throw Failure("period and amount must lie inside [period_min, period_max] and [amount_min, amount_max].");
    }
    std::string why;
    if (!checkOptions(options, why)) throw Failure(why);
    const Inputs first = lightDarkInputs(inputs, eo.period, eo.amount, eo.light_fraction, 1, eo.light);
    const FreeRunningCycle c = entrainedCycle(first, seed_time, seed_data, options.cycle, eo.period);
    if (c.status != CycleStatus::Converged) throw Failure("No entrained cycle at the first schedule: " + c.message);
    ScheduleBranchProblem sb;
    sb.fam.inputs = &inputs;
    sb.fam.forced = true;
    sb.fam.fraction = eo.light_fraction;
    sb.fam.light = eo.light;
    const int P = static_cast<int>(c.time.size());
    sb.fam.sigma.resize(static_cast<std::size_t>(P));
    std::size_t sw = 0;
    for (int i = 0; i < P; ++i) {
      sb.fam.sigma[static_cast<std::size_t>(i)] = (c.time[i] - c.time.front()) / eo.period;
      if (std::abs(sb.fam.sigma[static_cast<std::size_t>(i)] - eo.light_fraction) <
          std::abs(sb.fam.sigma[sw] - eo.light_fraction)) {
        sw = static_cast<std::size_t>(i);
      }
    }
    sb.fam.sigma.front() = 0;
    sb.fam.sigma.back() = 1;
    if (std::abs(sb.fam.sigma[sw] - eo.light_fraction) > 1e-9) {
      throw Failure("The entrained cycle's mesh has no node at the switch to dark.");
    }
    sb.fam.sigma[sw] = eo.light_fraction;
    sb.pm = {&inputs, 0, false, 1.0};
    sb.b = eo.amount;
    sb.nz = sb.fam.unknowns();
    sb.wY = 1.0 / (kN * P);
    sb.wa = 1.0 / (eo.period * eo.period);
    sb.factorisations = &br.factorisations;
    std::vector<std::pair<std::string, Vec>> kept;
    sb.kept = &kept;
    Vec x(sb.nz + 1);
    for (int i = 0; i < P; ++i) {
      for (int k = 0; k < kN; ++k) x[kN * i + k] = c.states(static_cast<std::size_t>(i), static_cast<std::size_t>(k));
    }
    x[sb.nz] = eo.period;
    Vec v = Vec::Zero(sb.nz + 1);
    v[sb.nz] = 1;
    br.ok = true;
    // both ways in T to the first special point on each side: the range of
    // T where the entrained cycle is stable, each end a fold (an edge of
    // the region) or a torus or period-doubling point
    std::vector<std::pair<std::string, Vec>> ends;
    for (double dir : {-1.0, 1.0}) {
      kept.clear();
      Branch way;
      way.kind = "entrained";
      v[sb.nz] = dir;
      ContinuationOptions search = options;  // max_points counts the curves' points
      search.max_points = std::max(options.max_points, 400);
      (void)follow(sb, x, v, eo.period_min, eo.period_max, search, way);
      br.newton_iterations += way.newton_iterations;
      // in order of T: the way down reversed, then the way up past the start
      const std::size_t n = way.points.size();
      if (dir < 0) {
        std::reverse(way.points.begin(), way.points.end());
        std::reverse(way.special.begin(), way.special.end());
        for (SpecialPoint& s : way.special) s.index = n >= 2 + s.index ? n - 2 - s.index : 0;
        br.points = std::move(way.points);
        br.special = std::move(way.special);
      } else {
        const std::size_t shift = br.points.empty() ? 0 : br.points.size() - 1;
        for (SpecialPoint& s : way.special) {
          s.index += shift;
          br.special.push_back(s);
        }
        br.points.insert(br.points.end(), way.points.begin() + (br.points.empty() ? 0 : 1), way.points.end());
      }
      br.stop_reason += (br.stop_reason.empty() ? "" : " / ") + way.stop_reason;
      ends.insert(ends.end(), kept.begin(), kept.end());
      if (way.interrupted) {
        br.interrupted = true;
        return;
      }
    }
    kept = ends;
    // each fold (a saddle-node of entrained cycles: an edge) in (T, amount)
    for (const auto& k : kept) {
      if (k.first != "fold") continue;
      for (double dir : {-1.0, 1.0}) {
        if (region.interrupted) break;
        region.edges.push_back(guardedBranch("entrainment_edge", [&](Branch& eb) {
          FoldCurveProblem pb;
          pb.fam = sb.fam;
          pb.pm = {&inputs, 0, false, 1.0};
          pb.pm2 = pb.pm;
          pb.nz = sb.nz;
          pb.wY = sb.wY;
          pb.wa = sb.wa;
          pb.wb = 1.0 / std::max(1e-6, eo.amount * eo.amount);
          pb.lo2 = eo.amount_min;
          pb.hi2 = eo.amount_max;
          pb.factorisations = &eb.factorisations;
          followFoldCurve(pb, k.second, eo.amount, dir, eo.period_min, eo.period_max, options, eb);
          eb.stop_reason = "From the fold at T = " + num(k.second[sb.nz]) + " h: " + eb.stop_reason;
        }));
        region.interrupted = region.edges.back().interrupted;
      }
    }
  });
  region.interrupted = region.interrupted || region.periods.interrupted;
  region.ok = region.periods.ok;
  region.message = region.periods.message;
  return region;
}

}  // namespace tavix::sim
