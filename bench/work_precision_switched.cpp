// Work against precision of every integrator on a classic switched problem
// with a closed-form solution: classic::SwitchedRate (y1' = -rate (y1 -
// 10 u(t)), u switching between 1 and 0, beside the oscillator y2' = -y3,
// y3' = y2), here with 30 switches at irregular times over [0, 21] and rate 5.
// Each method runs twice at each RelTol (AbsTol = RelTol / 100): stepping over
// the switches (no stop times: what every integrator did before it was given
// the switch times) and with the switch times as stop times. Printed per run:
// steps, failed attempts, evaluations (f and finite differences), the error
// (largest |y - exact| over the returned points, relative to each component's
// largest magnitude) and the error over RelTol.
//
//   bench_work_precision_switched [rtol ...]   (default 1e-3 ... 1e-9)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "solvers/ivp.hpp"
#include "tests/solvers/classic_problems.hpp"

namespace {

struct Integrator {
  const char* name;
  solvers::IvpEntry entry;
};

const Integrator kIntegrators[] = {
    {"ode45", &solvers::dormandPrince45}, {"ode23", &solvers::bogackiShampine23},
    {"ode113", &solvers::adamsBashforthMoulton}, {"ode23s", &solvers::rosenbrock23},
    {"ode23t", &solvers::trapezoidal}, {"ode23tb", &solvers::trBdf2},
    {"ode15s", &solvers::ndf}};

classic::SwitchedRate problem() {
  classic::SwitchedRate p;
  p.rate = 5.0;
  p.switches.clear();
  for (int k = 0; k < 30; ++k) p.switches.push_back(0.37 + 0.7 * k + 0.11 * std::sin(3.0 * k));
  p.t1 = 21.0;
  return p;
}

double relativeError(const classic::SwitchedRate& p, const solvers::IvpResult& r) {
  const int n = r.n;
  std::vector<double> scale(static_cast<std::size_t>(n), 0.0), worst(static_cast<std::size_t>(n), 0.0);
  for (std::size_t i = 0; i < r.t.size(); ++i) {
    const solvers::Vec e = p.exact(r.t[i]);
    for (int j = 0; j < n; ++j) {
      scale[j] = std::max(scale[j], std::abs(e[j]));
      worst[j] = std::max(worst[j], std::abs(r.state(i)[j] - e[j]));
    }
  }
  double out = 0.0;
  for (int j = 0; j < n; ++j) out = std::max(out, worst[j] / scale[j]);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> tols;
  for (int i = 1; i < argc; ++i) tols.push_back(std::strtod(argv[i], nullptr));
  if (tols.empty()) tols = {1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9};
  const classic::SwitchedRate p = problem();
  const solvers::Rhs f = p.rhs();
  std::printf("SwitchedRate: rate 5, 30 switches over [0, 21]; AbsTol = RelTol / 100\n");
  std::printf("%-8s %-6s %-6s %7s %6s %8s %10s %9s\n", "method", "tol", "mode", "steps", "failed",
              "evals", "error", "err/tol");
  for (const Integrator& m : kIntegrators) {
    for (double tol : tols) {
      for (int stops = 0; stops < 2; ++stops) {
        solvers::IvpOptions opt;
        opt.rel_tol = tol;
        opt.abs_tol = {tol / 100};
        opt.time_dependence = solvers::TimeDependence::PiecewiseConstant;
        if (stops) opt.stop_times = p.switches;
        const solvers::IvpResult r = m.entry(f, 0.0, p.t1, p.y0(), opt);
        const double err = relativeError(p, r);
        std::printf("%-8s %-6.0e %-6s %7ld %6ld %8ld %10.3e %9.3g%s\n", m.name, tol,
                    stops ? "stops" : "over", r.stats.steps, r.stats.failed_steps,
                    r.stats.rhs_evals + r.stats.rhs_evals_fd, err, err / tol,
                    r.status == solvers::IvpStatus::Success ? "" : "  (failed)");
      }
    }
  }
  return 0;
}
