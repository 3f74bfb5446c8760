// The free-running cycle: the model made autonomous (light and parameters
// those in force at the seed's first time), solved by periodicOrbit with the
// period unknown; and its continuation in one parameter.
#include "sim/free_running.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "model/derivatives.hpp"
#include "model/model.hpp"
#include "sim/rules.hpp"
#include "solvers/bvp.hpp"
#include "solvers/gauss_orbit.hpp"

namespace tavix::sim {

namespace {

// The output codes of the 17 states, in state order.
constexpr int kStateCodes[kStates] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 40, 44, 48, 52};

// Prints up to ten significant digits, so 24 gives "24" and 1/3 gives "0.3333333333". Sign,
// digits, point and exponent together stay well below the 40 characters of buf.
std::string num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// Why the model is not autonomous on [a, b], or empty: the light (channel 1)
// and the parameters in force must be those at a everywhere on [a, b]. Both
// are constant between the switches, so the switches inside decide.
std::string switchFault(model::Model& model, double a, double b) {
  // Reads channel 1 only; an empty span counts as light 0.
  const auto light = [&model](double t) {
    const std::span<const double> v = model.LD(t);
    return v.empty() ? 0.0 : v[0];
  };
  const double l0 = light(a);
  // A copy of the values at a, so the comparison below does not depend on what later param_t calls
  // do with the storage behind their span.
  const std::vector<double> p0(model.param_t(a).begin(), model.param_t(a).end());
  const std::string span = " inside the seed's interval [" + num(a) + ", " + num(b) + "] h";
  const std::string need =
      "; a free-running cycle needs a schedule that does not switch there (constant light: one "
      "light row, or rows of one value).";
  // A listed time is a fault only if a value really differs from the one at a: light rows 0, 12
  // and 24 that all hold the same value pass. The first difference found is the one reported,
  // light before parameters at the same time.
  for (double d : model.discontinuities(a, b)) {
    const double l = light(d);
    if (l != l0) {
      return "The light schedule switches" + span + ": the light is " + num(l0) + " at t = " +
             num(a) + " and " + num(l) + " from t = " + num(d) + need;
    }
    const std::span<const double> p = model.param_t(d);
    // Compares the entries both lists have; j + 1 in the message because parameters are numbered
    // from 1.
    for (std::size_t j = 0; j < p.size() && j < p0.size(); ++j) {
      if (p[j] != p0[j]) {
        return "A parameter window switches" + span + ": parameter " + std::to_string(j + 1) +
               " is " + num(p0[j]) + " at t = " + num(a) + " and " + num(p[j]) + " from t = " +
               num(d) + need;
      }
    }
  }
  return {};
}

// Carries the solver's work counters over; only jac_evals changes its name, to jacobians.
CycleStats statsOf(const solvers::BvpStats& s) {
  CycleStats c;
  c.rhs_evals = s.rhs_evals;
  c.rhs_evals_fd = s.rhs_evals_fd;
  c.jacobians = s.jac_evals;
  c.newton_iterations = s.newton_iterations;
  c.lu_decomps = s.lu_decomps;
  c.meshes = s.meshes;
  c.mesh_points = s.mesh_points;
  return c;
}

// The common form of a solve without an orbit: status and message are set, every other field keeps
// its default.
FreeRunningCycle failed(std::string message) {
  FreeRunningCycle r;
  r.status = CycleStatus::Failed;
  r.message = std::move(message);
  return r;
}

// The solve from a seed given as states (17 x M); throws Failure for inputs
// at fault, returns the solver's outcome otherwise.
FreeRunningCycle solveStates(const Inputs& inputs, const std::vector<double>& t,
                             const solvers::Mat& y, const CycleOptions& options) {
  // The input checks come before the model is built, and only the first problem with the times is
  // reported.
  const std::vector<std::string> times = rules::seedTimeProblems(t);
  if (!times.empty()) throw Failure(times.front());
  if (!y.allFinite()) throw Failure("seed_data: holds values that are not finite numbers.");
  // Written as a negated condition so that NaN is refused along with zero, negative and infinite
  // periods.
  if (options.period && !(*options.period > 0 && std::isfinite(*options.period))) {
    throw Failure("period = " + num(*options.period) + ": must be a finite number of hours > 0.");
  }
  if (!inputs.light) {
    throw Failure("light: not set: the model needs a light value; for constant light give one "
                  "row (time, light).");
  }
  auto model = std::make_unique<model::Model>(inputs);
  const double a = t.front();
  // The schedule must be constant over the seed and over the guessed period, whichever reaches
  // further. A seed over [0, 20] with a period guess of 24 is checked up to 24; without a guess
  // the seed's last time decides.
  const double b = std::max(t.back(), options.period ? a + *options.period : t.back());
  if (const std::string fault = switchFault(*model, a, b); !fault.empty()) throw Failure(fault);

  // The model works directly on the solver's vectors through spans, so dxdt must arrive with its
  // size already set. This callback and the Jacobian below borrow the local model and must not be
  // kept beyond this function.
  const solvers::Rhs rhs = [&model](double time, const solvers::Vec& x, solvers::Vec& dxdt) {
    model->equations(time, std::span<const double>(x.data(), static_cast<std::size_t>(x.size())),
                     std::span<double>(dxdt.data(), static_cast<std::size_t>(dxdt.size())));
  };
  solvers::PeriodicOrbitOptions po;
  po.rel_tol = options.rel_tol;
  po.abs_tol = {options.abs_tol};
  po.max_mesh_points = options.max_mesh_points;
  // 0 stands for "no period given". It cannot be confused with a caller's value, since a given
  // period was checked above to be greater than 0.
  po.period = options.period.value_or(0.0);
  po.jac_pattern = model::Model::jacobianPattern();
  // df/dy exact, from the model's own equations
  po.jacobian = [&model](double time, const solvers::Vec& x, const solvers::Vec&, solvers::Mat& J) {
    // j is filled row by row, so the derivative of rate r by state c sits at r * kStates + c. The
    // rates in f are a by-product and are dropped. J is written entry by entry without a resize,
    // so the solver must hand it over as kStates x kStates.
    double f[kStates], j[kStates * kStates];
    model::rateJacobian(*model, time, std::span<const double>(x.data(), kStates), f, j);
    for (int r = 0; r < kStates; ++r) {
      for (int c = 0; c < kStates; ++c) J(r, c) = j[r * kStates + c];
    }
  };
  // Runs for both methods, so options unfit for periodicOrbit also stop a Gauss solve.
  if (const std::string bad = po.validate(kStates); !bad.empty()) throw Failure(bad);

  solvers::PeriodicOrbitResult o;
  if (options.method == CycleMethod::Gauss) {
    solvers::GaussOrbitOptions go;
    go.degree = options.gauss_degree;
    go.rel_tol = options.rel_tol;
    go.abs_tol = {options.abs_tol};
    go.max_intervals = std::max<long>(go.initial_intervals, options.max_mesh_points - 1);
    go.period = po.period;
    // 16 intervals of degree 4 hold the clock's cycle to about 1e-9 h; the
    // adaptation adds intervals where the estimate asks for them
    go.initial_intervals = 16;
    // The same callback serves both solvers, so a change to the Jacobian above reaches either
    // method.
    go.jacobian = po.jacobian;
    if (const std::string bad = go.validate(kStates); !bad.empty()) throw Failure(bad);
    solvers::GaussOrbitWorkspace ws;
    o = solvers::gaussPeriodicOrbit(rhs, t, y, go, ws);
  } else {
    o = solvers::periodicOrbit(rhs, t, y, po);
  }
  FreeRunningCycle r;
  r.stats = statsOf(o.stats);
  r.message = o.message;
  // Every solver status other than the two named ones, such as Stopped, becomes Failed.
  r.status = o.status == solvers::BvpStatus::Converged      ? CycleStatus::Converged
             : o.status == solvers::BvpStatus::NotConverged ? CycleStatus::NotConverged
                                                            : CycleStatus::Failed;
  if (r.status == CycleStatus::Failed && r.message.empty()) r.message = "The solve failed.";
  // A failed solve returns with statistics and message only. A NotConverged one goes on and hands
  // over its orbit, so callers must look at the status before they use it.
  if (r.status == CycleStatus::Failed) return r;
  r.period = o.period;
  r.time = o.x;
  r.states.rows = o.x.size();
  r.states.cols = kStates;
  // The solver keeps one column per mesh point, the result grid one row per point: state c at
  // point i goes to i * kStates + c, so with 17 states the value for i = 2, c = 3 lands at index
  // 37.
  r.states.values.resize(r.states.rows * r.states.cols);
  for (std::size_t i = 0; i < r.states.rows; ++i) {
    for (int c = 0; c < kStates; ++c) r.states.values[i * kStates + static_cast<std::size_t>(c)] = o.y(c, static_cast<Eigen::Index>(i));
  }
  r.residual = o.residual;
  for (Eigen::Index k = 0; k < o.floquet.size(); ++k) r.floquet.push_back(o.floquet[k]);
  r.floquet_trivial = o.floquet_trivial;
  r.floquet_max_nontrivial = o.floquet_max_nontrivial;
  return r;
}

// The 17 states of the seed picked out of its columns by their codes.
solvers::Mat seedStates(const Inputs& inputs, const std::vector<double>& seed_time, const Grid& data) {
  // The shape checks come first because the copy below indexes data(i, c) from the output list and
  // the row count. The message gives rows, columns and values, as the value count can disagree
  // with the other two.
  const std::size_t n = inputs.outputs.size();
  if (data.cols != n || data.values.size() != data.rows * data.cols) {
    throw Failure("seed_data: " + std::to_string(data.rows) + " rows of " + std::to_string(data.cols) +
                  " columns (" + std::to_string(data.values.size()) + " values): must have one column per output code of the inputs (" +
                  std::to_string(n) + ").");
  }
  if (data.rows != seed_time.size()) {
    throw Failure("seed_data: " + std::to_string(data.rows) + " rows for " + std::to_string(seed_time.size()) +
                  " seed times: must have one row per time.");
  }
  // Covers the whole grid, so a value that is not finite is refused even in a column that holds no
  // state.
  const std::string notFinite = rules::firstNotFinite("seed_data", data.values.data(), data.values.size(), data.cols);
  if (!notFinite.empty()) throw Failure(notFinite);
  solvers::Mat y(kStates, static_cast<Eigen::Index>(data.rows));
  // Row s takes the first column whose output code is kStateCodes[s]. Columns may stand in any
  // order and others may lie between them: with outputs {40, 1, 2, ...} state 14 is read from
  // column 0. One absent code is enough to refuse the seed.
  for (int s = 0; s < kStates; ++s) {
    const auto at = std::find(inputs.outputs.begin(), inputs.outputs.end(), kStateCodes[s]);
    if (at == inputs.outputs.end()) {
      throw Failure("outputs: output code " + std::to_string(kStateCodes[s]) + " (state " + std::to_string(s + 1) +
                    ") is not among them: the seed needs all 17 states (codes 1..13, 40, 44, 48, 52).");
    }
    const std::size_t c = static_cast<std::size_t>(at - inputs.outputs.begin());
    for (std::size_t i = 0; i < data.rows; ++i) y(s, static_cast<Eigen::Index>(i)) = data(i, c);
  }
  return y;
}

// Turns exceptions from f into a Failed result, so a bad input or a broken solve reaches the
// caller as a message. bad_alloc is caught first because it is itself a std::exception and would
// otherwise lose its own text. Anything not derived from std::exception still passes through.
template <class F>
FreeRunningCycle guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return failed("Out of memory: the solve needed more memory than the machine could give.");
  } catch (const std::exception& e) {
    return failed(e.what()[0] ? e.what() : "The solve failed with an error that gave no message.");
  }
}

// Largest relative peak-to-trough over the states, (max - min) / max|y|;
// states that stay within 1e-12 of zero are left out.
double relativeAmplitude(const Grid& s) {
  // A state running between 0.5 and 2 gives 1.5 / 2 = 0.75; one that changes sign can exceed 1, as
  // -1 to 1 gives 2. If every state is left out the result is 0.
  double best = 0;
  for (std::size_t c = 0; c < s.cols; ++c) {
    double lo = INFINITY, hi = -INFINITY;
    for (std::size_t i = 0; i < s.rows; ++i) {
      lo = std::min(lo, s(i, c));
      hi = std::max(hi, s(i, c));
    }
    const double scale = std::max(std::abs(lo), std::abs(hi));
    if (scale > 1e-12) best = std::max(best, (hi - lo) / scale);
  }
  return best;
}

// Turns the result grid, one row per point, back into the solver's layout of one column per point,
// so that an orbit can seed the next solve.
solvers::Mat statesOf(const FreeRunningCycle& c) {
  solvers::Mat y(kStates, static_cast<Eigen::Index>(c.states.rows));
  for (std::size_t i = 0; i < c.states.rows; ++i) {
    for (int s = 0; s < kStates; ++s) y(s, static_cast<Eigen::Index>(i)) = c.states(i, static_cast<std::size_t>(s));
  }
  return y;
}

}  // namespace

// Not wrapped in guarded, so here a Failure does reach the caller.
solvers::Mat seedStateMatrix(const Inputs& inputs, const std::vector<double>& seed_time, const Grid& seed_data) {
  return seedStates(inputs, seed_time, seed_data);
}

FreeRunningCycle freeRunningCycle(const Inputs& inputs, const std::vector<double>& seed_time,
                                  const Grid& seed_data, const CycleOptions& options) {
  // seedStates runs inside the lambda so that its Failure, too, ends up as a Failed result.
  return guarded([&] { return solveStates(inputs, seed_time, seedStates(inputs, seed_time, seed_data), options); });
}

// Walks through values in the given order, each solve seeded by the orbit before it, and puts
// extra values in between where a step is too large. Faults and ends of the curve are reported
// through stop_reason, with the points reached so far kept.
PeriodCurve periodCurve(const Inputs& inputs, int param, const std::vector<double>& values,
                        const std::vector<double>& seed_time, const Grid& seed_data,
                        const PeriodCurveOptions& options) {
  PeriodCurve curve;
  // Holds until a first cycle converges, so each early return below leaves a last cycle with a
  // status and a message.
  curve.last = failed("No cycle was solved for.");
  const std::string name = "parameter " + std::to_string(param);
  // param counts from 1. The test against 1 comes first, as a negative number cast to size_t would
  // turn into a huge one.
  if (param < 1 || static_cast<std::size_t>(param) > inputs.params.size()) {
    curve.stop_reason = "param = " + std::to_string(param) + ": must be a parameter number from 1 to " +
                        std::to_string(inputs.params.size()) + ".";
    return curve;
  }
  if (values.empty()) {
    curve.stop_reason = "values: empty: give at least one value.";
    return curve;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      curve.stop_reason = "values[" + std::to_string(i) + "] = " + num(values[i]) + ": must be finite.";
      return curve;
    }
  }
  if (options.max_halvings < 0) {
    curve.stop_reason = "max_halvings = " + std::to_string(options.max_halvings) + ": must be 0 or more.";
    return curve;
  }
  const std::size_t k = static_cast<std::size_t>(param - 1);
  const double base = inputs.params[k];
  // With factor set, a base of 0.5 and v = 1.2 give 0.6; otherwise v is the parameter value
  // itself. base comes from the caller's inputs, so factors do not multiply up from point to
  // point.
  const auto paramValue = [&](double v) { return options.factor ? base * v : v; };
  const std::string what = options.factor ? name + " x " : name + " = ";

  solvers::Mat seedY;
  // The seed is picked out once, outside the solves, so a fault in it stops the curve before any
  // work is done.
  try {
    seedY = seedStates(inputs, seed_time, seed_data);
  } catch (const std::exception& e) {
    curve.stop_reason = e.what();
    return curve;
  }
  std::vector<double> seedT = seed_time;
  // A copy, because its period is overwritten after every converged cycle.
  CycleOptions opt = options.cycle;

  // one solve at value v from the current seed
  const auto solveAt = [&](double v) {
    // Each solve changes its own copy of the inputs. seedT, seedY and opt are captured by
    // reference, so a call uses whatever the last converged cycle left there.
    Inputs in = inputs;
    in.params[k] = paramValue(v);
    return guarded([&] { return solveStates(in, seedT, seedY, opt); });
  };

  bool first = true;
  double prevValue = values.front();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double target = values[i];
    // from the last value reached towards the target, halving the step on failure
    double from = first ? target : prevValue;
    int halvings = 0;
    while (true) {
      // Halving in numbers: from 1.0 to a target of 1.4 the first try is 1.4; if it fails, 1.2 is
      // tried, then 1.1. If 1.2 converges it is recorded as inserted and the next pass tries 1.4
      // again from there. For the first value from equals the target, so the step is 0 and no
      // halving takes place.
      double step = target - from;
      double v = from + step;
      FreeRunningCycle c = solveAt(v);
      // on failure halve towards the target: try from + step/2, ...
      while (c.status != CycleStatus::Converged && halvings < options.max_halvings && !first) {
        ++halvings;
        step *= 0.5;
        v = from + step;
        c = solveAt(v);
      }
      if (c.status != CycleStatus::Converged) {
        // The multiplier of the last converged point. With no point yet it is NaN, the comparison
        // with fold_multiplier is false, and the plain failure message below applies.
        const double mu = curve.points.empty() ? NAN : curve.points.back().floquet_max_nontrivial;
        if (mu >= options.fold_multiplier) {
          // a real multiplier approaching 1 at finite amplitude: the cycle
          // meets an unstable one and both end (a fold), beyond it no cycle
          curve.ends = true;
          curve.stop_reason = "The oscillation ends near " + what + num(from) +
                              ": the largest nontrivial Floquet multiplier has reached " + num(mu) +
                              " (it leaves the unit circle there) and no cycle is found at " + num(v) +
                              " after " + std::to_string(halvings) + " halvings of the step: " + c.message;
          return curve;
        }
        // Here the failure says nothing certain about the oscillation, so ends is not set, unlike
        // in the fold case above.
        curve.stop_reason = "No cycle found at " + what + num(v) +
                            (first ? std::string(" (the first value, from the seed)")
                                   : " after " + std::to_string(halvings) + " halvings of the step from " + num(from) +
                                         " (largest nontrivial Floquet multiplier there " + num(mu) + ")") +
                            ": " + c.message;
        return curve;
      }
      PeriodCurvePoint p;
      p.value = v;
      p.param_value = paramValue(v);
      p.period = c.period;
      p.floquet_max_nontrivial = c.floquet_max_nontrivial;
      p.amplitude = relativeAmplitude(c.states);
      p.stats = c.stats;
      // Later assignments win: Unstable replaces Converged or Inserted, and Vanished replaces all
      // of them.
      p.status = v == target ? CurvePointStatus::Converged : CurvePointStatus::Inserted;
      // Both tests are negated so that a NaN multiplier counts as unstable and a NaN amplitude as
      // vanished, and neither lets the curve run on.
      const bool unstable = !(c.floquet_max_nontrivial < 1);
      const bool vanished = !(p.amplitude >= options.min_amplitude);
      if (unstable) p.status = CurvePointStatus::Unstable;
      if (vanished) p.status = CurvePointStatus::Vanished;
      // Recorded before the end tests, so the last point of a curve that vanished or lost
      // stability is the one where that was seen.
      curve.points.push_back(p);
      // the next solve starts from this orbit
      seedT = c.time;
      seedY = statesOf(c);
      // The solved period becomes the guess for the next solve and replaces any period the caller
      // gave.
      opt.period = c.period;
      // The move empties c, so time, states and period have to be taken from it before this.
      curve.last = std::move(c);
      first = false;
      prevValue = v;
      if (vanished || unstable) curve.ends = true;
      // Comes before the stability test, so a cycle that is both vanished and unstable is reported
      // as vanished, in line with its status.
      if (vanished) {
        curve.stop_reason = "The oscillation ends: at " + what + num(v) + " the relative amplitude of every state is below " +
                            num(options.min_amplitude) + " (largest " + num(p.amplitude) + ").";
        return curve;
      }
      if (unstable) {
        curve.stop_reason = "The oscillation ends: at " + what + num(v) +
                            " a Floquet multiplier leaves the unit circle (largest nontrivial |mu| = " +
                            num(p.floquet_max_nontrivial) + "); the cycle is no longer stable.";
        return curve;
      }
      if (v == target) break;
      from = v;  // an inserted value reached: go on towards the target, halvings anew
      halvings = 0;
    }
  }
  // Reached only when every requested value has its cycle. Each request adds one point, so the
  // surplus is the inserted ones: 5 points for 3 values make 2.
  curve.complete = true;
  curve.stop_reason = "Every value reached: " + std::to_string(curve.points.size()) + " cycles (" +
                      std::to_string(curve.points.size() - values.size()) + " at inserted values).";
  return curve;
}

}  // namespace tavix::sim
