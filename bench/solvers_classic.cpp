// Every integrator of the solver library on the classic test problems: cost
// (steps, failed steps, evaluations, Jacobians, LU factorisations, time) and
// the relative error at the end of the interval. The stiff problems show the
// explicit and Adams methods needing orders of magnitude more steps than the
// stiff ones; beyond a step budget such a run is stopped and printed as
// "skipped" (stiff methods: ten times the budget).
//
// Usage: bench_solvers_classic [rtol] [step budget]   (defaults 1e-6, 2000000)
// atol is 1e-8 for every problem but Robertson, which gets (1e-8, 1e-14, 1e-8)
// for its tiny second component. Peer figures for the same settings (scipy)
// are in the classic reference set's README.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "solvers/ivp.hpp"
#include "tests/solvers/classic_problems.hpp"

namespace {

using solvers::IvpOptions;
using solvers::IvpResult;
using solvers::Vec;

struct Integrator {
  const char* name;
  solvers::IvpEntry entry;
  bool stiff;  // built for stiff problems: never skipped
};

// One line per method; add a line to add a method.
const Integrator kIntegrators[] = {
    {"DormandPrince45", &solvers::dormandPrince45, false},
    {"BogackiShampine23", &solvers::bogackiShampine23, false},
    {"AdamsBashforthMoulton", &solvers::adamsBashforthMoulton, false},
    {"Rosenbrock23", &solvers::rosenbrock23, true},
    {"Trapezoidal", &solvers::trapezoidal, true},
    {"TrBdf2", &solvers::trBdf2, true},
    {"Ndf", &solvers::ndf, true},
};

}  // namespace

int main(int argc, char** argv) {
  const double rtol = argc > 1 ? std::atof(argv[1]) : 1e-6;
  const long budget = argc > 2 ? std::atol(argv[2]) : 2000000;

  std::vector<classic::Problem> problems = {classic::vanDerPol(1000.0), classic::robertson(),
                                            classic::hires(), classic::vanDerPol(1.0),
                                            classic::brusselator(), classic::kepler()};
  std::printf("rtol %g, step budget %ld for the non-stiff methods on stiff problems\n\n", rtol,
              budget);
  std::printf("%-13s %-22s %9s %7s %10s %8s %6s %7s %9s %10s %10s  %s\n", "problem", "method",
              "steps", "failed", "rhs_evals", "fd_evals", "jacs", "LUs", "time[ms]", "maxrelerr",
              "normrelerr", "status");
  for (const auto& p : problems) {
    for (const auto& m : kIntegrators) {
      IvpOptions opt;
      opt.rel_tol = rtol;
      opt.abs_tol = p.atol;
      // the budget is meant for the non-stiff methods on stiff problems; a
      // stiff method gets ten times as much, so that a method in trouble
      // shows up as skipped instead of holding up the table
      long steps_seen = 0;
      const long limit = p.stiff && !m.stiff ? budget : 10 * budget;
      opt.output = [&](solvers::OutputEvent e, double, const Vec&) {
        return e == solvers::OutputEvent::Step && ++steps_seen >= limit ? 1 : 0;
      };
      const auto start = std::chrono::steady_clock::now();
      const IvpResult r = m.entry(p.f, p.t0, p.t1, p.y0, opt);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      const auto& s = r.stats;
      if (r.status == solvers::IvpStatus::Stopped) {
        std::printf("%-13s %-22s %9s  skipped (more than %ld steps; stopped at t = %.6g after %.0f ms)\n",
                    p.name.c_str(), m.name, "-", limit, r.t.back(), ms);
        continue;
      }
      // component-wise relative error (absolute for Kepler, whose q2 and p1
      // are 0 at the end) and the norm-wise one
      double maxrel = 0.0;
      const auto y = r.lastState();
      for (int i = 0; i < y.size(); ++i) {
        const double d = std::abs(y[i] - p.ref[i]);
        maxrel = std::max(maxrel, p.absolute_error ? d : d / std::abs(p.ref[i]));
      }
      const bool ok = r.status == solvers::IvpStatus::Success;
      std::printf("%-13s %-22s %9ld %7ld %10ld %8ld %6ld %7ld %9.1f %10.2e %10.2e  %s\n",
                  p.name.c_str(), m.name, s.steps, s.failed_steps, s.rhs_evals, s.rhs_evals_fd,
                  s.jac_evals, s.lu_decomps, ms, ok ? maxrel : NAN,
                  ok ? classic::normRelError(y, p.ref) : NAN, ok ? "ok" : r.message.c_str());
    }
    std::printf("\n");
  }
  return 0;
}
