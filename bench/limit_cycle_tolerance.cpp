// The limit-cycle search of the bvp_seed scenario at tolerances 1e-3 .. 1e-8
// (tavix::limitCycle with LimitCycleTolerance{rel_tol, rel_tol * 1e-3}; the
// program's own search is the first line, 1e-3 and 1e-6): the distance of the
// cycle found from the true one, mesh points, Newton iterations, evaluations
// and the best time of a few searches.
//
// Distance: the largest |y - ref| over the mesh points relative to the
// state's largest reference value, worst state; the reference trajectory
// (ref_states.txt, every 0.1 h) carried to each mesh time by the model's own
// right-hand side as the end-to-end tests do (tests/app/ref_compare.hpp), the
// full-precision rows compared as they are. The seed's own distance (Data.txt,
// six decimals) is compared with the allowance of its rounding.
//
//   bench_limit_cycle_tolerance [DATA_DIR] [--reps N] [--tols 1e-3,1e-4] [--nmax N]
//   (DATA_DIR: the folder holding scenarios/, default tests/data; --nmax: in
//   place of the scenario's NMax)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tavix/tavix.hpp"
#include "tests/app/ref_compare.hpp"

namespace {

namespace fs = std::filesystem;
namespace ref = tavix::testing;
using Clock = std::chrono::steady_clock;

struct Distance {
  double worst = NAN;
  int state = 0;
  double t = NAN;
};

Distance distance(const ref::RefTrajectory& reference, const ref::ScenarioModel& model,
                  const std::vector<double>& times, const std::vector<std::vector<double>>& rows,
                  double allowance) {
  const auto e = ref::compareToReference(reference, model, times, rows, 1e-3, -1e300, allowance);
  return {e.worstRelative(), static_cast<int>(e.worstColumn()) + 1, e.worst_t[e.worstColumn()]};
}

std::vector<std::vector<double>> rowsOf(const tavix::Grid& g) {
  std::vector<std::vector<double>> out;
  for (std::size_t r = 0; r < g.rows; ++r) {
    out.emplace_back(g.values.begin() + static_cast<long>(r * g.cols),
                     g.values.begin() + static_cast<long>((r + 1) * g.cols));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path data = "tests/data";
  int reps = 3;
  std::string nmax;
  std::vector<double> tols{1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--nmax" && i + 1 < argc) {
      nmax = argv[++i];
    } else if (a == "--tols" && i + 1 < argc) {
      tols.clear();
      std::stringstream in(argv[++i]);
      std::string item;
      while (std::getline(in, item, ',')) tols.push_back(std::stod(item));
    } else {
      data = a;
    }
  }
  const fs::path dir = data / "scenarios" / "bvp_seed";
  tavix::Inputs in = tavix::readWorkdir(dir.string(), "clock");
  if (!nmax.empty()) in.settings.nmax = nmax;
  const tavix::Seed seed = tavix::readSeed(dir.string(), in.outputs.size());
  const auto reference = ref::RefTrajectory::load(dir / "ref_states.txt");
  const ref::ScenarioModel model(dir);

  const Distance s = distance(reference, model, seed.time, rowsOf(seed.data), ref::kPrintedHalfUnit);
  std::printf("bvp_seed (NMax %s): the seed (six decimals) lies %.2e from the true cycle (y%d at t = %.4g)\n\n",
              in.settings.nmax.value_or("?").c_str(), s.worst, s.state, s.t);
  std::printf("%-8s %-8s %-9s %8s %8s %8s %10s %10s  %s\n", "rel_tol", "abs_tol", "search", "points",
              "newton", "evals", "best_ms", "distance", "worst (state@t)");
  for (double rt : tols) {
    const tavix::LimitCycleTolerance tol{rt, rt * 1e-3};
    tavix::RunResult r;
    double best = INFINITY;
    for (int k = 0; k < reps; ++k) {
      const auto a = Clock::now();
      r = tavix::limitCycle(in, seed.time, seed.data, 24.0, tol);
      best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
    const char* what = r.outcome == tavix::Outcome::Failed           ? "failed"
                       : r.search == tavix::SearchOutcome::Found     ? "found"
                       : r.search == tavix::SearchOutcome::NotConverged ? "not-conv"
                                                                     : "not-found";
    Distance d;
    if (r.search == tavix::SearchOutcome::Found) {
      d = distance(reference, model, r.time, rowsOf(r.data), 0.0);
    }
    std::printf("%-8.0e %-8.0e %-9s %8ld %8ld %8ld %10.2f %10.2e  y%d@%.4g%s%s\n", tol.rel_tol,
                tol.abs_tol, what, r.stats.mesh_points, r.stats.newton_iterations,
                r.stats.rhs_evals + r.stats.rhs_evals_fd, best, d.worst, d.state, d.t,
                r.message.empty() ? "" : "  ", r.message.c_str());
  }
  return 0;
}
