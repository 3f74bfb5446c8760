// The implicit integrators with the model's exact df/dy (automatic
// differentiation of its equations) against the finite-difference Jacobian
// they form today, on the scenarios: evaluations (finite-difference ones
// among them), Jacobians, steps, best-of-7 time measured in turn, and how far
// the end states of the two lie apart. The file protocol still forms finite
// differences; this measures what the exact Jacobian would change.
//
// Usage: bench_exact_jacobian_ivp [scenarios folder]   (default tests/data/scenarios)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model/derivatives.hpp"
#include "model/model.hpp"
#include "solvers/ivp.hpp"
#include "tavix/tavix.hpp"

namespace {

namespace fs = std::filesystem;
using solvers::Mat;
using solvers::Vec;

// ms covers the integrator call alone, not the building of the model and options.
struct Run {
  solvers::IvpResult r;
  double ms = 0;
};

// Each run builds its own model, so nothing carries over between repetitions. The two variants
// differ only in whether o.jacobian is set.
Run once(const tavix::Inputs& in, solvers::IvpEntry entry, double tmax, bool exact) {
  tavix::model::Model m(in);
  const solvers::Rhs f = [&m](double t, const Vec& y, Vec& d) {
    m.equations(t, std::span<const double>(y.data(), 17), std::span<double>(d.data(), 17));
  };
  solvers::IvpOptions o;
  o.rel_tol = in.settings.relt.value_or(1e-3);
  o.abs_tol = std::vector<double>{in.settings.abst.value_or(1e-6)};
  o.max_step = in.settings.max_step.value_or(0.0);
  o.jac_pattern = tavix::model::Model::jacobianPattern();
  o.time_dependence = solvers::TimeDependence::PiecewiseConstant;
  // Only the end state is compared, so the steps between need not be stored.
  o.keep_trajectory = false;
  // The integrator is given the times where the model's right-hand side jumps, which goes with
  // declaring it piecewise constant in time above.
  o.stop_times = m.discontinuities(0, tmax);
  if (exact) {
    o.jacobian = [&m](double t, const Vec& y, const Vec&, Mat& J) {
      double fb[17], jb[17 * 17];
      tavix::model::rateJacobian(m, t, std::span<const double>(y.data(), 17), fb, jb);
      for (int i = 0; i < 17; ++i) {
        // jb is stored row by row: the derivative of rate i with respect to state j is at i * 17 +
        // j, so i = 2, j = 5 is entry 39. J is filled by element and must already be 17 by 17.
        for (int j = 0; j < 17; ++j) J(i, j) = jb[i * 17 + j];
      }
    };
  }
  // Copies the first 17 initial states; in.states must hold at least that many.
  Vec y0 = Eigen::Map<const Vec>(in.states.data(), 17);
  const auto t0 = std::chrono::steady_clock::now();
  Run out;
  out.r = entry(f, 0.0, tmax, y0, o);
  out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(__FILE__).parent_path() / "../tests/data/scenarios";
  struct Method {
    const char* name;
    solvers::IvpEntry entry;
  };
  const Method methods[] = {{"ode15s (ndf)", &solvers::ndf},
                            {"ode23s (rosenbrock23)", &solvers::rosenbrock23},
                            {"ode23t (trapezoidal)", &solvers::trapezoidal},
                            {"ode23tb (trBdf2)", &solvers::trBdf2}};
  std::printf("| scenario | method | evaluations FD / exact (of them FD) | Jacobians | steps | best ms FD / exact | end states apart (max rel) |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const char* sc : {"stiff_fast", "ld1212_10d", "ll_free_10d"}) {
    // A scenario missing from the folder is skipped, and the table simply has fewer rows.
    if (!fs::exists(dir / sc)) continue;
    const tavix::Inputs in = tavix::readWorkdir((dir / sc).string(), "clock");
    std::ifstream tf(dir / sc / "tmax");
    // Stays at 240 when the scenario has no tmax file, since reading from a stream that failed to
    // open leaves the variable alone.
    double tmax = 240;
    tf >> tmax;
    for (const Method& me : methods) {
      Run fd, ad;
      double best_fd = 1e300, best_ad = 1e300;
      // The two variants alternate so that a drift in machine load affects both alike. The best
      // time is kept over all rounds, while the counts and end states come from the last one.
      for (int k = 0; k < 7; ++k) {
        fd = once(in, me.entry, tmax, false);
        ad = once(in, me.entry, tmax, true);
        best_fd = std::min(best_fd, fd.ms);
        best_ad = std::min(best_ad, ad.ms);
      }
      double apart = 0;
      const Vec a = fd.r.lastState(), b = ad.r.lastState();
      // Relative to the finite-difference result: 2 against 2.001 gives 5e-4. The floor of 1e-8
      // avoids dividing by zero for a state that ends at 0.
      for (int i = 0; i < 17; ++i) apart = std::max(apart, std::abs(a[i] - b[i]) / std::max(1e-8, std::abs(a[i])));
      // rhs_evals leaves out the finite-difference evaluations, so the two are added for the total
      // and the second is repeated in brackets.
      std::printf("| %s | %s | %ld (%ld) / %ld (%ld) | %ld / %ld | %ld / %ld | %.2f / %.2f | %.1e |\n", sc, me.name,
                  fd.r.stats.rhs_evals + fd.r.stats.rhs_evals_fd, fd.r.stats.rhs_evals_fd,
                  ad.r.stats.rhs_evals + ad.r.stats.rhs_evals_fd, ad.r.stats.rhs_evals_fd, fd.r.stats.jac_evals,
                  ad.r.stats.jac_evals, fd.r.stats.steps, ad.r.stats.steps, best_fd, best_ad, apart);
    }
  }
  return 0;
}
