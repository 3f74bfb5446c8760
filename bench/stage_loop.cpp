// The explicit pairs' stage loop and driver against a plain hand-written
// stage loop around the same model: the floor for their stepping overhead.
//
//   bench_stage_loop [SCENARIO_DIR] [ROUNDS]   (default examples/ld1212_10d, 11)
//
// Both integrate the scenario's whole run (0 .. tmax, its RelTol, AbsTol and
// MaxStep, steps ending on the model's switches with the rates there from the
// left) with ode45 (Dormand-Prince 5(4)) and ode23 (Bogacki-Shampine 3(2)),
// from the same first step, and copy each accepted step's time and state
// into a preallocated row buffer:
//   library  solvers::dormandPrince45 / bogackiShampine23 with the Rhs the
//            program hands them (model.equations through spans of the
//            vectors) and the rows taken through IvpOptions::output;
//   floor    one function per pair: fixed-size arrays, the stage sums
//            written out per component with the coefficients as constants,
//            model.equations called directly,
//            the same step-size rule, error norm and switch handling.
// The floor takes the very same steps (checked: steps, evaluations and the
// end state bit for bit), so the ratio of times is the overhead of the
// library's loop. The two run interleaved, round after round (A B, B A, ...);
// min and median of the times, and of the per-round ratio.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "inputs/readers.hpp"
#include "model/model.hpp"
#include "sim/simulation.hpp"
#include "solvers/ivp.hpp"
#include "solvers/src/core/initial_step.hpp"
#include "solvers/src/core/step_controller.hpp"
#include "solvers/src/methods/tableaus.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int N = tavix::kStates;

struct Setup {
  double t0 = 0, t1 = 0, rtol = 0, atol = 0, hmax = 0, h0 = 0;
  std::vector<double> y0, stops;
};

struct Outcome {
  long steps = 0, failed = 0, evals = 0;
  std::vector<double> y;  // end state
  double ms = 0;
};

double minStep(double t) {
  const double a = std::abs(t);
  return 16.0 * (std::nextafter(a, std::numeric_limits<double>::infinity()) - a);
}

// The rows every accepted step is copied into (time, then the state).
struct Rows {
  std::vector<double> buf;
  std::size_t used = 0;
  void put(double t, const double* y) {
    if (used + N + 1 > buf.size()) buf.resize(2 * buf.size() + N + 1);
    buf[used] = t;
    std::memcpy(buf.data() + used + 1, y, N * sizeof(double));
    used += N + 1;
  }
};

// The plain stage loop of pair Tab with estimate order p: forward, t0 < t1.
// The coefficients are constants (as in a loop written out by hand): the
// sums skip the tableau's zeros and unroll.
// fresh: after a switch the step is at most the starting step from the rates
// there (as ode23 does).
template <int S, const solvers::methods::ExplicitTableau<S>& Tab>
Outcome floorRun(tavix::model::Model& model, int p, bool fresh, const Setup& s, Rows& rows) {
  Outcome o;
  const double rtol = std::max(s.rtol, 100 * std::numeric_limits<double>::epsilon());
  const double thresh = s.atol / rtol;
  double y[N], ynew[N], ys[N], k[S][N];
  std::copy(s.y0.begin(), s.y0.end(), y);
  double t = s.t0;
  const auto f = [&](double tt, const double* yy, double* out) {
    ++o.evals;
    model.equations(tt, {yy, N}, {out, N});
  };
  f(t, y, k[0]);
  rows.used = 0;
  rows.put(t, y);
  std::vector<double> stops;
  for (double x : s.stops) {
    if (x - s.t0 > minStep(s.t0) && s.t1 - x > minStep(s.t1)) stops.push_back(x);
  }
  std::sort(stops.begin(), stops.end());
  stops.erase(std::unique(stops.begin(), stops.end()), stops.end());
  std::size_t next = 0;
  double hmax = std::min(s.hmax, s.t1 - s.t0);
  double absh = std::min(s.h0, hmax);
  solvers::core::PiController control;
  for (bool done = false; !done;) {
    const double hmin = minStep(t);
    while (next < stops.size() && stops[next] - t <= hmin) ++next;
    const bool to_stop = next < stops.size();
    const double tend = to_stop ? stops[next] : s.t1;
    absh = std::max(hmin, std::min(hmax, absh));
    int failures = 0;
    double h = 0, tnew = 0, err = 0;
    bool landed = false;
    for (;;) {
      const double left = std::abs(tend - t);
      bool last = 1.1 * absh >= left;
      if (last && left - hmax > hmin && 0.5 * left >= hmin) {
        last = false;
        absh = 0.5 * left;
      }
      if (last) {
        h = tend - t;
        absh = std::abs(h);
        tnew = tend;
      } else {
        h = absh;
        tnew = t + h;
      }
      // the step's end on a switch: the rates there from the left
      const double tend_eval = last ? std::nextafter(tend, -std::numeric_limits<double>::infinity()) : tnew;
      landed = last;
      done = last && !to_stop;
      // stage I: ys = y + sum_j (h a_Ij) k_j, then k_I = f(t_I, ys)
      const auto stage = [&]<int I>(std::integral_constant<int, I>) {
        [&]<int... J>(std::integer_sequence<int, J...>) {
          const double ha[] = {h * Tab.a[I][J]...};
          for (int e = 0; e < N; ++e) {
            double v = y[e];
            ((Tab.a[I][J] != 0.0 ? (v += ha[J] * k[J][e], 0) : 0), ...);
            ys[e] = v;
          }
        }(std::make_integer_sequence<int, I>{});
        const double ti = Tab.c[I] == 1.0 ? tend_eval : t + Tab.c[I] * h;
        if constexpr (I == S - 1) std::copy(ys, ys + N, ynew);
        f(ti, ys, k[I]);
        double probe = 0;
        for (int e = 0; e < N; ++e) probe += (ys[e] + k[I][e]) * 0.0;
        return probe == 0.0;
      };
      const bool finite = [&]<int... I>(std::integer_sequence<int, I...>) {
        return (stage(std::integral_constant<int, I + 1>{}) && ...);
      }(std::make_integer_sequence<int, S - 1>{});
      if (finite) {
        double m = 0;
        [&]<int... I>(std::integer_sequence<int, I...>) {
          const double he[] = {h * (Tab.b[I] - Tab.bhat[I])...};
          for (int e = 0; e < N; ++e) {
            double est = 0.0;
            ((Tab.b[I] - Tab.bhat[I] != 0.0 ? (est += he[I] * k[I][e], 0) : 0), ...);
            const double r =
                std::abs(est) / std::max({std::abs(y[e]), std::abs(ynew[e]), thresh});
            if (std::isnan(r)) {
              m = r;
              break;
            }
            if (r > m) m = r;
          }
        }(std::make_integer_sequence<int, S>{});
        err = m / rtol;
        if (err <= 1.0) break;
      }
      ++failures;
      ++o.failed;
      if (absh <= hmin) {
        std::fprintf(stderr, "floor: step too small at t = %g\n", t);
        std::exit(1);
      }
      absh = std::max(hmin, finite ? solvers::core::shrinkAfterReject(absh, err, p, failures)
                                   : 0.25 * absh);
    }
    t = tnew;
    std::copy(ynew, ynew + N, y);
    std::copy(k[S - 1], k[S - 1] + N, k[0]);
    ++o.steps;
    const bool at_switch = landed && !done;
    if (at_switch) {
      f(t, y, k[0]);  // from the right
      ++next;
    }
    rows.put(t, y);
    if (done) break;
    absh = control.afterAccept(absh, err, p, failures > 0);
    if (at_switch && fresh) {
      double rh = 0;
      for (int e = 0; e < N; ++e) rh = std::max(rh, std::abs(k[0][e]) / std::max(std::abs(y[e]), thresh));
      rh /= solvers::core::kInitialSafety * std::pow(rtol, 1.0 / (p + 1));
      double start = hmax;
      if (start * rh > 1.0) start = 1.0 / rh;
      absh = std::min(absh, std::max(start, minStep(t)));
    }
  }
  o.y.assign(y, y + N);
  return o;
}

Outcome libraryRun(tavix::model::Model& model, solvers::IvpEntry entry, const Setup& s,
                   Rows& rows) {
  solvers::IvpOptions opt;
  opt.rel_tol = s.rtol;
  opt.abs_tol = {s.atol};
  opt.max_step = s.hmax;
  opt.initial_step = s.h0;
  opt.stop_times = s.stops;
  opt.keep_trajectory = false;
  rows.used = 0;
  opt.output = [&rows](solvers::OutputEvent e, double t, const solvers::Vec& y) -> int {
    if (e != solvers::OutputEvent::Done) rows.put(t, y.data());
    return 0;
  };
  const solvers::Rhs rhs = [&model](double t, const solvers::Vec& y, solvers::Vec& dydt) {
    model.equations(t, std::span<const double>(y.data(), static_cast<std::size_t>(y.size())),
                    std::span<double>(dydt.data(), static_cast<std::size_t>(dydt.size())));
  };
  const Eigen::Map<const solvers::Vec> y0(s.y0.data(), N);
  const solvers::IvpResult r = entry(rhs, s.t0, s.t1, y0, opt);
  Outcome o;
  o.steps = r.stats.steps;
  o.failed = r.stats.failed_steps;
  o.evals = r.stats.rhs_evals;
  const auto last = r.lastState();
  o.y.assign(last.data(), last.data() + N);
  return o;
}

template <class F>
Outcome timed(F&& run) {
  const auto a = Clock::now();
  Outcome o = run();
  o.ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
  return o;
}

struct Spread {
  double min, median;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path("examples/ld1212_10d");
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 11;
  std::string tmax;
  std::ifstream(dir / "tmax") >> tmax;
  // read in place: the scenario's files stay
  const tavix::Inputs in = tavix::inputs::readInputs(
      "clock", tavix::inputs::WorkDir(dir.string()), tavix::inputs::Consume::No);
  const tavix::sim::SolverChoice choice = tavix::sim::buildOptionSet(in.settings);

  Setup s;
  s.t1 = tavix::inputs::textToNumber(tmax);
  s.rtol = choice.options.ode.relt;
  s.atol = choice.options.ode.abst;
  s.hmax = choice.options.ode.maxStep;
  s.h0 = 1e-3;
  s.y0 = in.states;
  {
    tavix::model::Model m(in);
    s.stops = m.discontinuities(s.t0, s.t1);
  }
  if (!in.state_changes.empty()) std::printf("(the scenario's state changes are left out)\n");
  std::printf("%s: 0 .. %s h, RelTol %g, AbsTol %g, MaxStep %g, first step %g, %zu switches, "
              "%d interleaved rounds\n\n",
              dir.filename().c_str(), tmax.c_str(), s.rtol, s.atol, s.hmax, s.h0, s.stops.size(),
              rounds);
  std::printf("%-7s %7s %8s %-8s %9s %9s %9s %9s %7s %7s\n", "method", "steps", "evals", "same",
              "lib min", "lib med", "floor min", "floor med", "x min", "x med");
  Rows rows;
  rows.buf.resize(1 << 20);
  struct Pair {
    const char* name;
    solvers::IvpEntry entry;
  };
  for (const Pair& pr : {Pair{"ode45", &solvers::dormandPrince45},
                         Pair{"ode23", &solvers::bogackiShampine23}}) {
    const bool dp = std::string(pr.name) == "ode45";
    std::vector<double> lib, flo, ratio;
    Outcome a, b;
    for (int r = 0; r < rounds; ++r) {
      const auto lib_run = [&] {
        tavix::model::Model m(in);
        a = timed([&] { return libraryRun(m, pr.entry, s, rows); });
      };
      const auto floor_run = [&] {
        tavix::model::Model m(in);
        b = timed([&] {
          return dp ? floorRun<7, solvers::methods::kDormandPrince45>(m, 4, false, s, rows)
                    : floorRun<4, solvers::methods::kBogackiShampine23>(m, 2, true, s, rows);
        });
      };
      // A B, then B A: neither runs always first
      if (r % 2 == 0) {
        lib_run();
        floor_run();
      } else {
        floor_run();
        lib_run();
      }
      lib.push_back(a.ms);
      flo.push_back(b.ms);
      ratio.push_back(a.ms / b.ms);
    }
    const bool same = a.steps == b.steps && a.evals == b.evals && a.failed == b.failed &&
                      std::memcmp(a.y.data(), b.y.data(), N * sizeof(double)) == 0;
    const Spread l = spread(lib), f = spread(flo), q = spread(ratio);
    std::printf("%-7s %7ld %8ld %-8s %9.3f %9.3f %9.3f %9.3f %7.3f %7.3f\n", pr.name, a.steps,
                a.evals, same ? "yes" : "NO", l.min, l.median, f.min, f.median, q.min, q.median);
    if (!same) {
      std::printf("  floor: %ld steps, %ld failed, %ld evals\n", b.steps, b.failed, b.evals);
    }
  }
  std::printf("\n(times in ms for the whole run; x: library / floor, per round)\n");
  return 0;
}
