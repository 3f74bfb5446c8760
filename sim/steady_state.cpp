// Steady states of the model: the Newton homotopy f(y) = (1 - lambda) f(y0)
// from a start state, with exact df/dy and every iterate kept in y >= 0.
#include "sim/steady_state.hpp"

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <exception>
#include <span>

#include "common/failure.hpp"
#include "model/derivatives.hpp"

namespace tavix::sim {

namespace {

// Finds a rest point of the model's rates at a fixed time and classifies it. steadyStateFrom moves
// lambda from 0 to 1 and calls correct on a copy of the state at each value, so a failed trial
// leaves the last accepted state intact. The Jacobian at the solution then gives the eigenvalues,
// and restPointVerdict relies on the order in which sortedEigenvalues leaves them. newtonRestPoint
// skips the continuation and corrects y in place, also when it fails.
constexpr int kS = model::kStates;
using Mat17 = Eigen::Matrix<double, kS, kS, Eigen::RowMajor>;
using Vec17 = Eigen::Matrix<double, kS, 1>;

// The largest fraction of dy that keeps y + a dy >= 0 with a margin (a state
// may approach 0 but not cross it), at most 1.
double positiveStep(const std::vector<double>& y, const Vec17& dy) {
  // One factor scales the whole vector, so the Newton direction is kept. With y = 2 and dy = -4 it
  // is 0.9 * 2 / 4 = 0.45, which leaves 0.2 instead of -2.
  double a = 1;
  for (int i = 0; i < kS; ++i) {
    if (dy[i] < 0 && y[i] + dy[i] < 0) a = std::min(a, 0.9 * y[i] / -dy[i]);
  }
  return std::max(a, 0.0);
}

bool small(const std::vector<double>& y, const Vec17& dy, double tol) {
  for (int i = 0; i < kS; ++i) {
    // The negated comparison makes a NaN count as not small. The 1e-9 floor keeps a state at 0
    // from demanding dy = 0 exactly.
    if (!(std::abs(dy[i]) <= tol * std::max(std::abs(y[i]), 1e-9))) return false;
  }
  return true;
}

// Newton on f(y) - r = 0; true when converged.
bool correct(model::Model& m, double t, std::vector<double>& y, const Vec17& r, double tol, int iters,
             int& used) {
  double f[kS], J[kS * kS];
  for (int k = 0; k < iters; ++k) {
    ++used;
    model::rateJacobian(m, t, y, f, J);
    const Vec17 res = Eigen::Map<const Vec17>(f) - r;
    if (!res.allFinite()) return false;
    const Mat17 Jm = Eigen::Map<const Mat17>(J);
    const Eigen::PartialPivLU<Mat17> lu(Jm);
    const Vec17 dy = -lu.solve(res);
    if (!dy.allFinite()) return false;
    const double a = positiveStep(y, dy);
    for (int i = 0; i < kS; ++i) y[i] += a * dy[i];
    // A shortened step is no sign of convergence: its length reflects the bound at 0, not the
    // distance to the root.
    if (a == 1 && small(y, dy, tol)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::complex<double>> sortedEigenvalues(const double* J17) {
  const Eigen::EigenSolver<Mat17> es(Eigen::Map<const Mat17>(J17), false);
  std::vector<std::complex<double>> ev(es.eigenvalues().data(), es.eigenvalues().data() + kS);
  std::sort(ev.begin(), ev.end(), [](const std::complex<double>& a, const std::complex<double>& b) {
    return a.real() != b.real() ? a.real() > b.real() : a.imag() > b.imag();
  });
  return ev;
}

std::string restPointVerdict(const std::vector<std::complex<double>>& ev, bool& stable) {
  stable = false;
  if (ev.empty()) return "";
  const std::complex<double> lead = ev.front();
  // The thresholds scale with the last eigenvalue, the one with the smallest real part: if that is
  // -50, a leading real part within 5e-8 of 0 counts as non-hyperbolic.
  const double scale = std::max(1.0, std::abs(ev.back()));
  const bool complexLead = std::abs(lead.imag()) > 1e-12 * scale;
  if (std::abs(lead.real()) <= 1e-9 * scale) return "non-hyperbolic";
  if (lead.real() < 0) {
    stable = true;
    return complexLead ? "stable focus" : "stable node";
  }
  for (const auto& e : ev) {
    if (e.real() > 0 && std::abs(e.imag()) <= 1e-12 * scale) return "saddle";
  }
  return "unstable focus";
}

bool newtonRestPoint(model::Model& model, double t, std::vector<double>& y, double tol, int steps,
                     int& used) {
  return correct(model, t, y, Vec17::Zero(), tol, steps, used);
}

SteadyState steadyStateFrom(const Inputs& inputs, const std::vector<double>& start, double t,
                            const SteadyStateOptions& options) {
  SteadyState out;
  out.time = t;
  out.start = start;
  try {
    if (start.size() != static_cast<std::size_t>(kS)) {
      throw Failure("start: " + std::to_string(start.size()) + " values: a state has 17.");
    }
    for (double v : start) {
      if (!std::isfinite(v) || v < 0) throw Failure("start: holds a value that is negative or not finite.");
    }
    model::Model m(inputs);
    std::vector<double> y = start;
    double f0[kS];
    m.equations(t, y, std::span<double>(f0, kS));
    const Vec17 r0 = Eigen::Map<const Vec17>(f0);
    // the homotopy: lambda from 0 to 1, f(y) = (1 - lambda) f(y0)
    double lambda = 0, step = 0.25;
    int used = 0;
    bool done = false;
    // If every solve succeeds, lambda goes 0, 0.25, 0.75, 1. The limit is tested only between
    // solves, so the last solve may pass it by up to 59 corrections.
    while (used < options.max_steps) {
      const double next = std::min(1.0, lambda + step);
      std::vector<double> trial = y;
      const bool last = next == 1.0;
      if (correct(m, t, trial, (1 - next) * r0, last ? options.tol : 1e-6, last ? 60 : 8, used)) {
        y = trial;
        lambda = next;
        if (last) {
          done = true;
          break;
        }
        step = std::min(1.0, 2 * step);
      } else {
        // Quartering after a failure and doubling after a success lets the step recover. From
        // 0.25, thirteen failures in a row bring it below 1e-8 and end the search.
        step /= 4;
        if (step < 1e-8) break;
      }
    }
    out.newton_steps = used;
    if (!done) {
      out.message = "Newton's method with continuation did not reach a rest point from the start state (" +
                    std::to_string(used) + " corrections; the homotopy reached lambda = " +
                    std::to_string(lambda) + ").";
      out.states = y;
      return out;
    }
    double f[kS], J[kS * kS];
    model::rateJacobian(m, t, y, f, J);
    out.residual = 0;
    for (double v : f) out.residual = std::max(out.residual, std::abs(v));
    out.states = y;
    out.eigenvalues = sortedEigenvalues(J);
    out.verdict = restPointVerdict(out.eigenvalues, out.stable);
    out.found = true;
    out.message.clear();
  } catch (const std::exception& e) {
    out.found = false;
    out.message = e.what();
  }
  return out;
}

}  // namespace tavix::sim
