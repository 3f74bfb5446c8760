// The public face of the dynamics (tavix/dynamics.hpp) over sim/.
#include "tavix/dynamics.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <cmath>

#include "sim/continuation.hpp"
#include "sim/sensitivity.hpp"
#include "sim/steady_state.hpp"

namespace tavix {

CycleSensitivities cycleSensitivities(const Inputs& inputs, const std::vector<double>& seed_time,
                                      const Grid& seed_data, const CycleOptions& options, int reference_state) {
  return sim::cycleSensitivities(inputs, seed_time, seed_data, options, reference_state);
}

}  // namespace tavix

namespace tavix {

// Newton's starting point comes from the first source that applies: the start in the options, the
// last row of a run of the given length, or the states of the inputs. A failure while getting it
// is returned as a message; the call to steadyStateFrom stands outside the try, so an exception
// from there would reach the caller.
SteadyState steadyState(const Inputs& inputs, const SteadyStateOptions& options) {
  std::vector<double> start;
  double end = 0;
  try {
    if (options.start) {
      start = *options.start;
    } else if (options.run > 0) {
      Inputs in = inputs;
      // The last row is read back below as a state vector, so the caller's choice of outputs is
      // replaced in the copy by this fixed list.
      in.outputs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 40, 44, 48, 52};
      // bvp4c is the limit-cycle search and not a run forward in time, so it cannot supply an end
      // state here.
      if (in.settings.solver == "bvp4c") in.settings.solver = "ode15s";
      const RunResult r = simulate(in, options.run);
      // The row test also guards rows - 1 below, which would wrap at zero. A run that was cut
      // short is accepted, and its last row serves as the start.
      if (r.outcome == Outcome::Failed || r.data.rows == 0) {
        SteadyState s;
        s.message = "The run that starts Newton failed: " + r.message;
        return s;
      }
      // Values below zero are raised to zero, so a small undershoot such as -1e-12 does not enter
      // the start.
      for (std::size_t c = 0; c < r.data.cols; ++c) start.push_back(std::max(0.0, r.data(r.data.rows - 1, c)));
      end = r.time.back();
    } else {
      start = inputs.states;
    }
  } catch (const std::exception& e) {
    SteadyState s;
    s.message = e.what();
    return s;
  }
  // A time given in the options wins, then the time the run really ended at. Without either it is
  // 0, as when the start comes from the options or the inputs.
  return sim::steadyStateFrom(inputs, start, options.time.value_or(end), options);
}

}  // namespace tavix

namespace tavix {

Branch continueSteadyStates(const Inputs& inputs, int param, double from, double to,
                            const ContinuationOptions& options) {
  Inputs at = inputs;
  // param is 1-based. A number outside the list or a non-finite value leaves the parameters as
  // they are, so nothing is indexed out of range.
  if (param >= 1 && static_cast<std::size_t>(param) <= at.params.size() && std::isfinite(from)) {
    // With factor set, from scales the original value: a parameter of 2 with from 0.5 starts at 1;
    // without it the parameter becomes 0.5.
    at.params[static_cast<std::size_t>(param - 1)] = options.factor ? inputs.params[static_cast<std::size_t>(param - 1)] * from : from;
  }
  // the start: where the run at the first value ends (or the options' start)
  SteadyStateOptions so = options.steady;
  const SteadyState first = steadyState(at, so);
  if (!first.found) {
    Branch b;
    b.kind = "steady";
    b.message = "No steady state at the first value: " + first.message;
    b.stop_reason = b.message;
    return b;
  }
  // The unchanged inputs are passed on together with from, not the copy set to the first value;
  // with factor the scaling would otherwise start from an already scaled parameter.
  return sim::continueSteadyStatesFrom(inputs, param, from, to, first.states, first.time, options);
}

Branch continueCycles(const Inputs& inputs, int param, double from, double to, const std::vector<double>& seed_time,
                      const Grid& seed_data, const ContinuationOptions& options) {
  return sim::continueCycles(inputs, param, from, to, seed_time, seed_data, options);
}

Branch continueCyclesFromHopf(const Inputs& inputs, int param, const SpecialPoint& hopf, double to,
                              const ContinuationOptions& options) {
  return sim::continueCyclesFromHopf(inputs, param, hopf, to, options);
}

Branch continueHopfCurve(const Inputs& inputs, int param, const SpecialPoint& hopf, int param2, double from,
                         double to, double from2, double to2, const ContinuationOptions& options) {
  return sim::continueHopfCurve(inputs, param, hopf, param2, from, to, from2, to2, options);
}

}  // namespace tavix

namespace tavix {

Branch continueCycleFoldCurve(const Inputs& inputs, int param, double from, double to,
                              const std::vector<double>& seed_time, const Grid& seed_data, int param2,
                              double from2, double to2, const ContinuationOptions& options) {
  return sim::continueCycleFoldCurve(inputs, param, from, to, seed_time, seed_data, param2, from2, to2, options);
}
std::vector<Branch> continueCycleFoldCurves(const Inputs& inputs, int param, double from, double to,
                                            const std::vector<double>& seed_time, const Grid& seed_data,
                                            int param2, double from2, const std::vector<double>& ends2,
                                            const ContinuationOptions& options) {
  return sim::continueCycleFoldCurves(inputs, param, from, to, seed_time, seed_data, param2, from2, ends2, options);
}

// Settles the model under the light-dark schedule, records one more period as the seed and hands
// both to entrainmentEdges. Exceptions from all of these steps end up as messages in the returned
// region.
EntrainmentRegion entrainmentRegion(const Inputs& inputs, const EntrainmentOptions& eo,
                                    const ContinuationOptions& options) {
  EntrainmentRegion region;
  region.periods.kind = "entrained";
  try {
    // The comparisons are negated as a whole so that NaN, for which each comparison is false, is
    // refused too.
    if (!(eo.period > 0 && std::isfinite(eo.period)) || !(eo.light_fraction > 0 && eo.light_fraction < 1) ||
        !std::isfinite(eo.amount) || !std::isfinite(eo.light) || eo.settle_periods < 1) {
      throw std::invalid_argument(
          "The schedule needs a finite period > 0, 0 < light_fraction < 1, a finite amount and settle_periods >= 1.");
    }
    // settle under the schedule, then one period from t = 0 as the seed
    Inputs in = inputs;
    in.outputs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 40, 44, 48, 52};
    if (in.settings.solver == "bvp4c") in.settings.solver = "ode15s";
    const double T = eo.period;
    const RunResult settle =
        simulate(sim::lightDarkInputs(in, T, eo.amount, eo.light_fraction, eo.settle_periods, eo.light), eo.settle_periods * T);
    if (settle.outcome == Outcome::Failed || settle.data.rows == 0) {
      throw std::runtime_error("The run under the schedule failed: " + settle.message);
    }
    // Rows lie one after the other, so the last cols values are the final row: for 3 rows of 17
    // these are elements 34 to 50. They become the initial states for the recorded period and for
    // entrainmentEdges.
    in.states.assign(settle.data.values.end() - static_cast<std::ptrdiff_t>(settle.data.cols), settle.data.values.end());
    // The clock restarts at 0 from the settled states. The schedule is built with 2 where the
    // settling run passed its number of periods, while the run itself lasts only T.
    const RunResult period = simulate(sim::lightDarkInputs(in, T, eo.amount, eo.light_fraction, 2, eo.light), T);
    // A seed needs at least a first and a last row to span a period.
    if (period.outcome == Outcome::Failed || period.data.rows < 2) {
      throw std::runtime_error("The run under the schedule failed: " + period.message);
    }
    return sim::entrainmentEdges(in, eo, period.time, period.data, options);
  } catch (const std::exception& e) {
    // The text is repeated in the branch so that a caller who looks only at periods also learns
    // why it is empty.
    region.message = e.what();
    region.periods.message = e.what();
    region.periods.stop_reason = e.what();
  }
  return region;
}

}  // namespace tavix
