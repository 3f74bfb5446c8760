// The free-running period of the clock model in constant light, two ways:
//  1. as a solved unknown: periodicOrbit seeded with the last ~1.05 cycles of
//     a settled constant-light run (the period guess from that run's upward
//     crossings), at several residual tolerances;
//  2. as a long-run crossing estimate: a Dormand-Prince run on from the same
//     settled state, the period the mean spacing of the upward crossings of
//     state 1 through its mean over the last 5 cycles before the end of the
//     span, located by the cubic Hermite interpolant of each step.
// Then (3) continuation steps in a parameter, each solve seeded from the
// orbit before and checked by a crossing estimate. Both count model evaluations; the known period of the constant-light
// parameter set is 24.500002 h (to its 6 decimals). For each tolerance of (2)
// the table gives the shortest span after which the estimate stays within the
// goal of the tightest run's final estimate, and the evaluations it took (the
// settling run not included on either side).
//
// Usage: bench_free_running_period [scenario folder] [--goal H] [--max-span H]
//   (default: the shared ll_free_10d, goal 2e-6 h, spans up to 4800 h)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <memory>

#include "model/model.hpp"
#include "tavix/tavix.hpp"
#include "solvers/bvp.hpp"
#include "solvers/ivp.hpp"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<double>>;
using solvers::Mat;
using solvers::Vec;

constexpr double kKnownPeriod = 24.500002;  // h, constant-light parameter set
constexpr double kSettle = 240;             // h of settling before either estimate

Rows readRows(const fs::path& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  Rows rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<double> row;
    double v;
    while (ls >> v) row.push_back(v);
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

std::vector<double> column(const Rows& rows) {
  std::vector<double> c;
  for (const auto& r : rows) c.insert(c.end(), r.begin(), r.end());
  return c;
}

struct Trajectory {
  std::vector<double> t;
  std::vector<Vec> y, f;  // states and rates at the step ends
  std::vector<long> evals;  // model evaluations so far at each step end
};

// Upward crossings of component c through `level`, by the cubic Hermite
// interpolant of each step (bisection on it).
std::vector<double> crossings(const Trajectory& tr, int c, double level) {
  std::vector<double> out;
  for (std::size_t i = 0; i + 1 < tr.t.size(); ++i) {
    const double a = tr.y[i][c] - level, b = tr.y[i + 1][c] - level;
    if (!(a < 0 && b >= 0)) continue;
    const double h = tr.t[i + 1] - tr.t[i];
    auto value = [&](double s) {
      const double s2 = s * s, s3 = s2 * s;
      return (2 * s3 - 3 * s2 + 1) * tr.y[i][c] + (s3 - 2 * s2 + s) * h * tr.f[i][c] + (-2 * s3 + 3 * s2) * tr.y[i + 1][c] +
             (s3 - s2) * h * tr.f[i + 1][c] - level;
    };
    double lo = 0, hi = 1;
    for (int k = 0; k < 60; ++k) {
      const double mid = 0.5 * (lo + hi);
      (value(mid) < 0 ? lo : hi) = mid;
    }
    out.push_back(tr.t[i] + 0.5 * (lo + hi) * h);
  }
  return out;
}

double meanOver(const Trajectory& tr, int c, double from, double to) {
  double sum = 0, span = 0;
  for (std::size_t i = 0; i + 1 < tr.t.size(); ++i) {
    if (tr.t[i] < from || tr.t[i + 1] > to) continue;
    const double h = tr.t[i + 1] - tr.t[i];
    sum += 0.5 * h * (tr.y[i][c] + tr.y[i + 1][c]);
    span += h;
  }
  return sum / span;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::path(__FILE__).parent_path() / "../tests/data/scenarios/ll_free_10d";
  double goal = 2e-6, maxSpan = 4800;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--goal" && a + 1 < argc) {
      goal = std::atof(argv[++a]);
    } else if (arg == "--max-span" && a + 1 < argc) {
      maxSpan = std::atof(argv[++a]);
    } else {
      dir = arg;
    }
  }
  tavix::Inputs in;
  for (double c : column(readRows(dir / "clock.ops"))) in.outputs.push_back(static_cast<int>(c));
  in.params = column(readRows(dir / "Params.txt"));
  tavix::Grid light;
  for (const auto& r : readRows(dir / "LD.txt")) {
    light.cols = r.size();
    light.values.insert(light.values.end(), r.begin(), r.end());
    ++light.rows;
  }
  in.light = light;
  auto model = std::make_unique<tavix::model::Model>(in);
  const std::vector<double> s0 = column(readRows(dir / "States.txt"));
  const int n = tavix::model::kStates;

  long evals = 0;
  const solvers::Rhs rhs = [&evals, &model](double t, const Vec& y, Vec& dydt) {
    ++evals;
    model->equations(t, std::span<const double>(y.data(), static_cast<std::size_t>(y.size())),
                     std::span<double>(dydt.data(), static_cast<std::size_t>(dydt.size())));
  };
  // rates at the recorded points for the interpolant, not counted: the FSAL
  // pair has them already at every step end
  const auto rates = [&model](double t, const Vec& y) {
    Vec d(y.size());
    model->equations(t, std::span<const double>(y.data(), static_cast<std::size_t>(y.size())),
                     std::span<double>(d.data(), static_cast<std::size_t>(d.size())));
    return d;
  };
  auto integrate = [&](double t0, double t1, const Vec& y0, double rtol) {
    Trajectory tr;
    solvers::IvpOptions o;
    o.rel_tol = rtol;
    o.abs_tol = {rtol * 1e-2};
    o.max_step = 1;
    o.keep_trajectory = false;
    o.output = [&](solvers::OutputEvent e, double t, const Vec& y) {
      if (e == solvers::OutputEvent::Done) return 0;
      tr.t.push_back(t);
      tr.y.push_back(y);
      tr.f.push_back(rates(t, y));
      tr.evals.push_back(evals);
      return 0;
    };
    evals = 0;
    const solvers::IvpResult r = solvers::dormandPrince45(rhs, t0, t1, y0, o);
    if (r.status != solvers::IvpStatus::Success) {
      std::fprintf(stderr, "integration failed: %s\n", r.message.c_str());
      std::exit(1);
    }
    return tr;
  };

  // ---- the settled run and its readout ----------------------------------------
  const Vec y0 = Eigen::Map<const Vec>(s0.data(), n);
  const Trajectory settle = integrate(0, kSettle, y0, 1e-8);
  const long settleEvals = evals;
  const double level = meanOver(settle, 0, kSettle - 72, kSettle);
  const std::vector<double> cross = crossings(settle, 0, level);
  if (cross.size() < 3) {
    std::fprintf(stderr, "no oscillation in the settling run\n");
    return 1;
  }
  const double guess = cross[cross.size() - 1] - cross[cross.size() - 2];
  std::printf("free-running period, constant light (%s): known %.6f h, goal %.1e h\n", dir.c_str(), kKnownPeriod,
              goal);
  std::printf("settling run 0..%g h (Dormand-Prince, RelTol 1e-8): %ld evaluations; last crossing interval %.6f h\n\n",
              kSettle, settleEvals, guess);

  // ---- 1. the period as a solved unknown ---------------------------------------
  std::vector<double> seedT;
  std::vector<Vec> seedCols;
  for (std::size_t i = 0; i < settle.t.size(); ++i) {
    if (settle.t[i] >= kSettle - 1.05 * guess) {
      seedT.push_back(settle.t[i]);
      seedCols.push_back(settle.y[i]);
    }
  }
  Mat seedY(n, static_cast<Eigen::Index>(seedT.size()));
  for (std::size_t i = 0; i < seedT.size(); ++i) seedY.col(static_cast<Eigen::Index>(i)) = seedCols[i];
  std::printf("1. periodicOrbit, seed %zu points over [%.3f, %.3f] h, period guess %.6f h\n", seedT.size(),
              seedT.front(), seedT.back(), guess);
  std::printf("%8s %9s %14s %10s %7s %4s %6s %9s %9s %9s %8s  %s\n", "RelTol", "status", "period h", "|T-known|",
              "newton", "lu", "mesh", "evals", "fd evals", "all", "ms", "Floquet |mu| (largest 3)");
  long orbitEvals = 0;
  double orbitPeriod = NAN;
  solvers::PeriodicOrbitResult atDefault;
  for (double tol : {1e-4, 1e-5, 1e-6, 1e-7}) {
    solvers::PeriodicOrbitOptions po;
    po.rel_tol = tol;
    po.abs_tol = {1e-9};
    po.period = guess;
    po.jac_pattern = tavix::model::Model::jacobianPattern();
    evals = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const solvers::PeriodicOrbitResult r = solvers::periodicOrbit(rhs, seedT, seedY, po);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const long all = r.stats.rhs_evals + r.stats.rhs_evals_fd;
    if (tol == 1e-6) {
      orbitEvals = all;
      orbitPeriod = r.period;
      atDefault = r;
    }
    std::printf("%8.0e %9s %14.8f %10.2e %7ld %4ld %6ld %9ld %9ld %9ld %8.1f ", tol,
                r.status == solvers::BvpStatus::Converged ? "conv" : "not conv", r.period,
                std::abs(r.period - kKnownPeriod), r.stats.newton_iterations, r.stats.lu_decomps, r.stats.mesh_points,
                r.stats.rhs_evals, r.stats.rhs_evals_fd, all, ms);
    for (Eigen::Index k = 0; k < std::min<Eigen::Index>(3, r.floquet.size()); ++k)
      std::printf(" %.6g", std::abs(r.floquet[k]));
    if (evals != all) std::printf("  [counted by the wrapper: %ld]", evals);
    if (!r.message.empty()) std::printf("  %s", r.message.c_str());
    std::printf("\n");
  }

  // ---- 2. long-run crossing estimates ---------------------------------------------
  std::printf("\n2. crossing estimate: Dormand-Prince from the settled state at %g h, period = mean crossing\n"
              "   interval of the last 5 cycles before the end of the span (level: mean of state 1 over the\n"
              "   settling run's last 72 h). Reference: the last estimate of the RelTol 1e-12 run, %.0f h on.\n"
              "   For each goal: the shortest span after which every estimate stays within the goal of the\n"
              "   reference, and the evaluations up to then.\n",
              kSettle, maxSpan);
  const Vec yS = settle.y.back();
  const std::vector<double> tols{1e-12, 1e-10, 1e-8, 1e-6};
  std::vector<Trajectory> runs;
  std::vector<std::vector<double>> cross2;
  for (double tol : tols) {
    runs.push_back(integrate(kSettle, kSettle + maxSpan, yS, tol));
    cross2.push_back(crossings(runs.back(), 0, level));
  }
  const std::vector<double>& cref = cross2.front();
  if (cref.size() < 6) {
    std::fprintf(stderr, "too few cycles in the long run\n");
    return 1;
  }
  const double reference = (cref.back() - cref[cref.size() - 6]) / 5;
  std::printf("   reference period %.9f h (periodicOrbit at RelTol 1e-6: %.9f h, difference %.1e h)\n", reference,
              orbitPeriod, std::abs(orbitPeriod - reference));
  std::printf("%8s %8s %10s %14s %10s %12s %16s\n", "goal h", "RelTol", "span h", "period h", "error h", "evals",
              "/ periodicOrbit");
  for (double g : {goal, goal / 20, goal / 200, goal / 1000}) {
    for (std::size_t r = 0; r < tols.size(); ++r) {
      const Trajectory& tr = runs[r];
      const std::vector<double>& c = cross2[r];
      double foundSpan = NAN, foundPeriod = NAN;
      long foundEvals = -1;
      for (std::size_t k = 5; k < c.size(); ++k) {
        const double est = (c[k] - c[k - 5]) / 5;
        if (std::abs(est - reference) <= g) {
          if (std::isnan(foundSpan)) {
            const std::size_t at =
                static_cast<std::size_t>(std::lower_bound(tr.t.begin(), tr.t.end(), c[k]) - tr.t.begin());
            foundSpan = c[k] - kSettle;
            foundPeriod = est;
            foundEvals = tr.evals[std::min(at, tr.evals.size() - 1)];
          }
        } else {
          foundSpan = NAN;
        }
      }
      if (!std::isnan(foundSpan)) {
        std::printf("%8.0e %8.0e %10.1f %14.9f %10.2e %12ld %16.1f\n", g, tols[r], foundSpan, foundPeriod,
                    std::abs(foundPeriod - reference), foundEvals,
                    static_cast<double>(foundEvals) / static_cast<double>(std::max(1L, orbitEvals)));
      } else {
        const double last = (c.back() - c[c.size() - 6]) / 5;
        std::printf("%8.0e %8.0e %10s %14.9f %10.2e %12s %16s  not met within %.0f h (last estimate)\n", g, tols[r],
                    "-", last, std::abs(last - reference), "-", "-", maxSpan);
      }
    }
  }

  // ---- 3. continuation steps ---------------------------------------------------
  // P(2) stepped by a factor, each solve seeded from the orbit before (as a
  // period-against-parameter curve does), each checked by a crossing estimate:
  // Dormand-Prince at RelTol 1e-10 from the new orbit's first state for 10
  // cycles, the mean interval of the last 5 crossings of state 1 through its
  // mean on the orbit.
  std::printf("\n3. continuation in P(2) from the RelTol 1e-6 orbit, each step seeded from the one before\n");
  std::printf("%8s %9s %14s %7s %4s %6s %9s %14s %10s %s\n", "factor", "status", "period h", "newton", "lu", "mesh",
              "evals", "crossing h", "diff h", "largest other |mu|");
  const double base = in.params[1];
  solvers::PeriodicOrbitResult prev = atDefault;
  for (double factor : {1.01, 1.02, 1.05, 1.1, 1.2}) {
    if (prev.status != solvers::BvpStatus::Converged) break;
    tavix::Inputs stepped = in;
    stepped.params[1] = base * factor;
    model = std::make_unique<tavix::model::Model>(stepped);
    solvers::PeriodicOrbitOptions po;
    po.period = prev.period;
    po.jac_pattern = tavix::model::Model::jacobianPattern();
    const solvers::PeriodicOrbitResult r = solvers::periodicOrbit(rhs, prev.x, prev.y, po);
    const long all = r.stats.rhs_evals + r.stats.rhs_evals_fd;
    double cross = NAN;
    if (r.status == solvers::BvpStatus::Converged) {
      double mean = 0;
      for (Eigen::Index k = 0; k + 1 < r.y.cols(); ++k) {
        mean += 0.5 * (r.y(0, k) + r.y(0, k + 1)) * (r.x[k + 1] - r.x[k]);
      }
      mean /= r.period;
      const Trajectory tr = integrate(0, 10 * r.period, r.y.col(0), 1e-10);
      const std::vector<double> c = crossings(tr, 0, mean);
      if (c.size() >= 6) cross = (c.back() - c[c.size() - 6]) / 5;
    }
    std::printf("%8.2f %9s %14.8f %7ld %4ld %6ld %9ld %14.8f %10.2e %.6g%s%s\n", factor,
                r.status == solvers::BvpStatus::Converged ? "conv" : "not conv", r.period, r.stats.newton_iterations,
                r.stats.lu_decomps, r.stats.mesh_points, all, cross, std::abs(cross - r.period),
                r.floquet_max_nontrivial, r.message.empty() ? "" : "  ", r.message.c_str());
    prev = r;
  }
  model = std::make_unique<tavix::model::Model>(in);
  return 0;
}

