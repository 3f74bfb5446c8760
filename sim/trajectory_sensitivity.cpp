// The augmented run: states and their sensitivities to ln P(k) integrated as
// one system by the run's integrator, span by span as runSolver integrates
// the states alone, recording every accepted step.
#include "sim/trajectory_sensitivity.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "common/format.hpp"
#include "model/derivatives.hpp"
#include "model/dual.hpp"
#include "model/model.hpp"
#include "model/output_terms.hpp"
#include "model/rates.hpp"
#include "sim/rules.hpp"
#include "sim/simulation.hpp"
#include "sim/solver_table.hpp"

namespace tavix::sim {

namespace {

// Integrates the model's states together with their derivatives with respect to the logarithms of
// chosen parameters, and records both along with the outputs. trajectorySensitivities checks the
// settings, then runs the chosen integrator over each time span; Augmented supplies the right-hand
// side, the Jacobian and the output derivatives through callbacks. Dual numbers carry up to eight
// derivative columns per pass. The Model is shared state: its parameters, light and outputs are
// read after an evaluation at the time in question, so equations comes first in each callback that
// reads them. Between spans, changeSensitivities applies the state changes to the derivatives
// before the Model applies them to the state.
constexpr int kStates = model::kStates;
constexpr int kParams = model::kParams;
constexpr int kWidth = 8;  // sensitivity columns per dual-number pass
constexpr int kStateOutputs = model::detail::kStateOutputCodes;
using D = model::Dual<kWidth>;

using model::detail::kPow;
using model::detail::OneBasedOf;

// As the Model reads a parameter window: in force from `on` (included) to
// `off` (excluded), without end when off < on, never when off == on.
bool inForce(const ParamChange& r, double t) {
  // Equal bounds fail both comparisons, as do NaN bounds. With on = 10 and off = 20 the window
  // holds at t = 10 but not at 20; with off = 5 it holds from 10 onward.
  if (!(r.on < r.off || r.on > r.off)) return false;
  return t >= r.on && (r.on > r.off || t < r.off);
}

// The augmented system z = [y, S_1, ..., S_n] (17 values each) over the Model.
class Augmented {
 public:
  // Keeps references to the Model and to the parameter changes of the inputs, so both must outlive
  // this object.
  Augmented(model::Model& m, const Inputs& inputs, std::vector<int> params)
      : model_(m), changes_(inputs.param_changes), params_(std::move(params)),
        n_(static_cast<int>(params_.size())), seed_(params_.size(), 0.0) {}

  int columns() const { return n_; }
  long dualEvals() const { return dual_evals_; }
  long recordingEvals() const { return recording_evals_; }

  // Each dual pass computes dS/dt = J S + df/d ln P without forming J: the states carry the
  // columns of S as derivative parts, and the parameters carry their seeds. Twenty columns take
  // three passes, of 8, 8 and 4.
  void rhs(double t, const solvers::Vec& z, solvers::Vec& dz) {
    model_.equations(t, std::span<const double>(z.data(), kStates),
                     std::span<double>(dz.data(), kStates));
    // Must follow the equations call: the parameters and light it reads are asked of the Model
    // without a time.
    refreshBlocks(t);
    for (int c0 = 0, b = 0; c0 < n_; c0 += kWidth, ++b) {
      const int m = std::min(kWidth, n_ - c0);
      const Block& blk = blocks_[static_cast<std::size_t>(b)];
      D yd[kStates];
      dualStates(z.data(), c0, m, yd);
      const OneBasedOf<D> P{blk.pd};
      const OneBasedOf<D> Y{yd};
      D yp[model::detail::kStatePowers];
      model::detail::statePowers(P, Y, kPow, yp);
      D d[kStates];
      model::detail::rates(P, Y, blk.pw, yp, blk.k, d);
      for (int c = 0; c < m; ++c) {
        // Block 0 of dz holds the state rates, so column j starts at 17 * (1 + j); column 9 starts
        // at 170.
        double* out = dz.data() + kStates * (1 + c0 + c);
        for (int i = 0; i < kStates; ++i) out[i] = d[i].d[static_cast<std::size_t>(c)];
      }
      ++dual_evals_;
    }
  }

  // df/dy on each diagonal block (the coupling of S through d(J S)/dy is
  // left out, as simultaneous corrector iterations do)
  void jacobian(double t, const solvers::Vec& z, solvers::Mat& J) {
    double f[kStates], Jy[kStates * kStates];
    model::rateJacobian(model_, t, std::span<const double>(z.data(), kStates), f, Jy);
    // dS/dt depends on S through the same df/dy for every column, so one evaluation fills all n +
    // 1 blocks. Entries outside the diagonal blocks are not written and keep what the caller put
    // in J.
    for (int b = 0; b <= n_; ++b) {
      for (int i = 0; i < kStates; ++i) {
        for (int j = 0; j < kStates; ++j) J(b * kStates + i, b * kStates + j) = Jy[i * kStates + j];
      }
    }
  }

  // The outputs and their sensitivities at (t, z) with the values in force at t.
  void outputs(double t, const double* z, std::vector<double>& data, std::vector<double>& d_data) {
    double dydt[kStates];
    // The integrator's latest evaluation need not be at the recorded point, so the model is
    // evaluated again here; the caller also relies on this when it reads the light and parameters
    // for the row.
    model_.equations(t, std::span<const double>(z, kStates), std::span<double>(dydt, kStates));
    ++recording_evals_;
    const std::span<const double> out = model_.outputs();
    data.insert(data.end(), out.begin(), out.end());
    const std::vector<int>& codes = model_.outputCodes();
    const std::size_t width = codes.size();
    const std::size_t at = d_data.size();
    // Each row appends n groups of width values, one group per parameter. With 22 outputs and 3
    // parameters that is 66 values, and output index 5 of parameter index 2 lies at offset 2 * 22
    // + 5 = 49. Codes outside the known range keep the zero set here.
    d_data.resize(at + width * static_cast<std::size_t>(n_), 0.0);
    if (width == 0) return;
    // an output that is a state has that state's sensitivity: no evaluation
    bool derived = false;
    for (std::size_t q = 0; q < width; ++q) {
      const int code = codes[q];
      if (code >= 1 && code <= kStateOutputs) {
        for (int j = 0; j < n_; ++j) {
          d_data[at + static_cast<std::size_t>(j) * width + q] = z[kStates * (1 + j) + code - 1];
        }
      } else if (code > kStateOutputs && code <= model::kOutputCodes) {
        derived = true;
      }
    }
    // Outputs that are plain states were copied from S above, so a row without derived outputs
    // costs no dual pass.
    if (!derived) return;
    refreshBlocks(t);
    const double LD1 = model_.lightInForce()[0];
    const double Dark = model::detail::darkOf(LD1);
    for (int c0 = 0, b = 0; c0 < n_; c0 += kWidth, ++b) {
      const int m = std::min(kWidth, n_ - c0);
      const Block& blk = blocks_[static_cast<std::size_t>(b)];
      D yd[kStates];
      dualStates(z, c0, m, yd);
      const OneBasedOf<D> P{blk.pd};
      const OneBasedOf<D> Y{yd};
      D yp[model::detail::kStatePowers];
      model::detail::statePowers(P, Y, kPow, yp);
      for (std::size_t q = 0; q < width; ++q) {
        const int code = codes[q];
        if (code <= kStateOutputs || code > model::kOutputCodes) continue;
        const D v = model::detail::outputTerm<D>(code, P, Y, blk.pw, yp, LD1, Dark);
        for (int c = 0; c < m; ++c) {
          d_data[at + static_cast<std::size_t>(c0 + c) * width + q] = v.d[static_cast<std::size_t>(c)];
        }
      }
      ++dual_evals_;
    }
  }

 private:
  // d P(k) in force / d ln P(k) of the base, per column: the base value
  // carried through the windows in force in file order (a set makes it 0, a
  // factor scales it, an addition leaves it). Found again when the vector in
  // force changes (the Model keeps one vector per interval between edges).
  void seeds(double t) {
    const std::span<const double> Pv = model_.paramsInForce();
    // A light switch alone brings refreshBlocks here with the same parameter vector, and the seeds
    // stay valid.
    if (Pv.data() == seed_for_) return;
    seed_for_ = Pv.data();
    const std::vector<double>& base = model_.baseParams();
    for (int j = 0; j < n_; ++j) {
      const int k = params_[static_cast<std::size_t>(j)];
      // Since dP / d ln P = P, the chain starts at the base value. For base 2 with an addition of
      // 1 and then a factor of 3 in force, P is 9 and the seed is 6.
      double d = base[static_cast<std::size_t>(k - 1)];
      for (const ParamChange& r : changes_) {
        if (r.param != k || !inForce(r, t)) continue;
        if (r.type == 'a') {
          d = 0;
        } else if (r.type == 'f') {
          d *= r.size;
        }
      }
      seed_[static_cast<std::size_t>(j)] = d;
    }
  }

  // The dual parameters of each block of columns and what depends on them
  // and the light alone (the parameters' powers, the light terms): found
  // again only when the parameters or the light in force change.
  struct Block {
    D pd[kParams];
    D pw[model::detail::kParamPowers];
    model::detail::LightTerms<D> k;
  };

  void refreshBlocks(double t) {
    const std::span<const double> Pv = model_.paramsInForce();
    const double LD1 = model_.lightInForce()[0];
    // Both the vector's address and the light value are compared, since the light terms depend on
    // the light as well as on the parameters.
    if (!blocks_.empty() && Pv.data() == blocks_for_ && LD1 == blocks_ld1_) return;
    seeds(t);
    blocks_for_ = Pv.data();
    blocks_ld1_ = LD1;
    // Rounds up to whole blocks: 17 columns give (17 + 7) / 8 = 3.
    blocks_.resize(static_cast<std::size_t>((n_ + kWidth - 1) / kWidth));
    for (int c0 = 0, b = 0; c0 < n_; c0 += kWidth, ++b) {
      const int m = std::min(kWidth, n_ - c0);
      Block& blk = blocks_[static_cast<std::size_t>(b)];
      for (int k = 0; k < kParams; ++k) blk.pd[k] = D(Pv[static_cast<std::size_t>(k)]);
      for (int c = 0; c < m; ++c) {
        const std::size_t j = static_cast<std::size_t>(c0 + c);
        // Each column differentiates with respect to one parameter, so within a column only that
        // parameter gets a nonzero seed. The index is in range because checkedParams admits only 1
        // to kParams.
        blk.pd[params_[j] - 1].d[static_cast<std::size_t>(c)] = seed_[j];
      }
      const OneBasedOf<D> P{blk.pd};
      model::detail::paramPowers(P, blk.pw);
      // The light enters as a constant because the schedule does not depend on the parameters.
      blk.k = model::detail::lightTerms(P, D(LD1), blk.pw);
    }
  }

  static void dualStates(const double* z, int c0, int m, D* yd) {
    for (int i = 0; i < kStates; ++i) yd[i] = D(z[i]);
    for (int c = 0; c < m; ++c) {
      const double* S = z + kStates * (1 + c0 + c);
      for (int i = 0; i < kStates; ++i) yd[i].d[static_cast<std::size_t>(c)] = S[i];
    }
  }

  model::Model& model_;
  const std::vector<ParamChange>& changes_;
  // Must stay declared before n_ and seed_: members are initialized in declaration order, and both
  // take their size from this vector after the constructor argument has been moved from.
  std::vector<int> params_;
  int n_;
  std::vector<double> seed_;
  const double* seed_for_ = nullptr;
  std::vector<Block> blocks_;
  const double* blocks_for_ = nullptr;
  double blocks_ld1_ = 0;
  long dual_evals_ = 0;
  long recording_evals_ = 0;  // rate evaluations of the rows' outputs (not in the integrator's)
};

// The state changes at exactly t applied to the sensitivities, in file order
// as the Model applies them to the state: a set clears the row, a factor
// scales it, an addition leaves it; a state floored at 0 has its row cleared.
void changeSensitivities(const std::vector<StateChange>& changes, double t, std::vector<double> y,
                         std::vector<double>& z, int n) {
  // y is a private copy that follows the changes one by one, because whether a state is floored
  // depends on the changes before it. From 2, a factor of 0.5 gives 1 and halves the row; an
  // addition of -3 then gives -2, which is floored to 0 and clears the row.
  for (const StateChange& r : changes) {
    // Exact equality works because the span starts come from these same change times.
    if (!(r.time == t) || r.state < 1 || r.state > kStates) continue;
    const std::size_t i = static_cast<std::size_t>(r.state - 1);
    double scale = 1;
    if (r.type == 'a') {
      y[i] = r.size;
      scale = 0;
    } else if (r.type == 'f') {
      y[i] *= r.size;
      scale = r.size;
    } else {
      y[i] += r.size;
    }
    if (y[i] < 0) {
      y[i] = 0;
      scale = 0;
    }
    for (int j = 1; j <= n; ++j) z[static_cast<std::size_t>(j * kStates) + i] *= scale;
  }
}

// Returns the first problem found, without a final period, or an empty string when the list is
// usable. An empty list passes.
std::string checkedParams(const std::vector<int>& params) {
  for (std::size_t j = 0; j < params.size(); ++j) {
    const int k = params[j];
    if (k < 1 || k > kParams) {
      return "parameter " + std::to_string(k) + ": the sensitivities are taken to P(1) .. P(" +
             std::to_string(kParams) + ")";
    }
    for (std::size_t i = 0; i < j; ++i) {
      if (params[i] == k) return "parameter " + std::to_string(k) + " is asked for twice";
    }
  }
  return {};
}

}  // namespace

void trajectorySensitivities(const Inputs& inputs, double tmax, const std::vector<int>& params,
                             SensitivityErrors errors, TrajectorySensitivities& out) {
  // Unusable settings and parameters throw before any integration. Once spans run, an early end or
  // a full record is reported through out.outcome and keeps its rows, while a throw leaves the
  // grids unfilled.
  if (const std::string why = checkedParams(params); !why.empty()) throw Failure(why + ".");
  out.params = params;
  model::Model model(inputs);
  model.rememberStatePowers(false);
  out.outputs = model.outputCodes();
  if (!std::isfinite(tmax)) {
    throw Failure("tmax " + formatNumber(tmax) + ": the run needs a finite end time in hours.");
  }
  const SolverChoice choice = buildOptionSet(inputs.settings);
  if (choice.options.bvp) {
    throw Failure("The limit-cycle search (bvp4c) has no trajectory to differentiate: choose an "
                  "integrator for the sensitivities.");
  }
  const IvpMethod method = findIvpMethod(choice.ODESolver);
  if (method == nullptr) throw Failure(rules::solver(choice.ODESolver));
  const OdeOptionSet& o = choice.options.ode;
  const int n = static_cast<int>(params.size());
  const int dim = kStates * (1 + n);
  solvers::IvpOptions opt;
  opt.rel_tol = o.relt;
  opt.abs_tol = {o.abst};  // the sensitivities to ln P have the states' scale
  opt.max_step = o.maxStep;
  opt.refine = std::isfinite(o.refine) ? static_cast<int>(o.refine) : 0;
  // Written as a negated condition so that NaN is refused too; the floor comparison refuses
  // fractions such as 2.5.
  if (!(o.refine >= 1 && o.refine <= kMaxRefine && o.refine == std::floor(o.refine))) {
    throw Failure("Settings.txt: refine = " + formatNumber(o.refine) + ": " + rules::refine(o.refine));
  }
  for (const auto& [name, v] : {std::pair<const char*, double>{"maxStep", o.maxStep},
                                {"relt", o.relt}, {"abst", o.abst}}) {
    if (const std::string rule = rules::positive(v); !rule.empty()) {
      throw Failure(std::string("Settings.txt: ") + name + " = " + formatNumber(v) + ": " + rule);
    }
  }
  // Time enters the right-hand side only through parameters and light that switch at edges. The
  // stop times given for each span below make those edges known to the integrator.
  opt.time_dependence = solvers::TimeDependence::PiecewiseConstant;
  opt.keep_trajectory = false;
  // The states come first in z, so a count of 17 covers them and none of the sensitivities.
  opt.error_components = errors == SensitivityErrors::StatesOnly ? kStates : 0;

  // The callbacks capture this object by reference, so it has to stay alive until the last span
  // has been integrated.
  Augmented aug(model, inputs, params);
  const solvers::Rhs rhs = [&aug](double t, const solvers::Vec& z, solvers::Vec& dz) { aug.rhs(t, z, dz); };
  opt.jacobian = [&aug](double t, const solvers::Vec& z, const solvers::Vec&, solvers::Mat& J) {
    aug.jacobian(t, z, J);
  };

  const int channels = model.lightChannels();
  const std::size_t width = out.outputs.size();
  // Counts what one row stores across all arrays. With 10 parameters, 22 outputs, one light
  // channel and no perturbed parameter it is 11 * 39 + 2 + 1 = 432 values, which allows 578703
  // rows. The plain row limit decides only up to 25 values a row. A negative channel count is
  // taken as 0, since the unsigned conversion would turn it into a huge number.
  const std::size_t rowValues = (1 + static_cast<std::size_t>(n)) * (kStates + width) + 2 +
                                static_cast<std::size_t>(std::max(channels, 0)) +
                                model.perturbedParams().size();
  const std::size_t maxRows = std::min(kMaxRecordedRows, kMaxRecordedValues / rowValues);
  const std::vector<int>& perturbed = model.perturbedParams();
  out.perturbed_params = perturbed;
  for (int k : perturbed) {
    if (k < 1 || k > kParams) {
      throw Failure("Perturbed parameter " + std::to_string(k) +
                    " is outside the parameter vector of " + std::to_string(kParams) + " values.");
    }
  }
  std::vector<double> states, d_states, data, d_data, light, param_values;
  bool first = true, full = false;
  opt.output = [&](solvers::OutputEvent e, double t, const solvers::Vec& z) {
    if (e == solvers::OutputEvent::Done) return 0;
    // a later span's start is the step that ended the span before
    if (e == solvers::OutputEvent::Init && !first) return 0;
    first = false;
    // Tested before anything is appended, so that all arrays keep the same number of rows. The
    // flag tells the span loop that the stop came from here and not from the integrator.
    if (out.time.size() >= maxRows) {
      full = true;
      return 1;
    }
    // Rows are appended and the row limit counts them, so out.time has to be empty when the
    // function is entered.
    out.time.push_back(e == solvers::OutputEvent::Init ? 0.0 : t);
    states.insert(states.end(), z.data(), z.data() + kStates);
    // The sensitivities go in flat, 17 values per parameter in the order of params: two parameters
    // add 34 values a row.
    d_states.insert(d_states.end(), z.data() + kStates, z.data() + dim);
    // Has to precede the reads of light and parameters below, because it brings the Model to the
    // recorded time and state.
    aug.outputs(t, z.data(), data, d_data);
    if (channels > 0) {
      const std::span<const double> L = model.lightInForce();
      if (L.size() != static_cast<std::size_t>(channels)) {
        throw Failure("At t = " + formatNumber(t) + " the light schedule gives " +
                      std::to_string(L.size()) + " values for " + std::to_string(channels) +
                      " light channels.");
      }
      light.insert(light.end(), L.begin(), L.end());
    }
    const std::span<const double> P = model.paramsInForce();
    for (int k : perturbed) param_values.push_back(P[static_cast<std::size_t>(k - 1)]);
    return 0;
  };

  Stats& st = out.stats;
  st = Stats{};
  // The counters start at 0 because each span adds its own to them.
  st.steps = st.failed_steps = st.solver_failures = st.rhs_evals = st.rhs_evals_fd = 0;
  st.recording_evals = st.jac_evals = st.lu_decomps = st.lu_solves = 0;
  std::vector<double> y = inputs.states;
  std::vector<double> z(static_cast<std::size_t>(dim), 0.0);  // S(0) = 0
  out.outcome = Outcome::Complete;
  out.message.clear();
  for (const TimeSpan& span : buildTimeSpans(model.stateChanges(), tmax)) {
    // The spans follow the file order of the changes, so times of 48 and then 24 produce the span
    // [48, 24], which is refused here.
    if (span[1] < span[0]) {
      throw Failure("The span [" + formatNumber(span[0]) + ", " + formatNumber(span[1]) +
                    "] runs backward in time: the sensitivities follow a run forward only.");
    }
    std::copy_n(y.begin(), std::min<std::size_t>(y.size(), kStates), z.begin());
    // Needs the state from before the changes, so it must run ahead of state_t; otherwise a factor
    // or an addition would be applied twice when deciding about the floor.
    changeSensitivities(model.stateChanges(), span[0], y, z, n);
    y = model.state_t(y, span[0]);
    if (y.size() != static_cast<std::size_t>(kStates)) {
      throw Failure("The state has " + std::to_string(y.size()) + " values at t = " +
                    formatNumber(span[0]) + " h: the model has " + std::to_string(kStates) + ".");
    }
    // The changed state replaces the old one in the first block, next to sensitivities that have
    // had the same changes.
    std::copy(y.begin(), y.end(), z.begin());
    opt.stop_times = model.discontinuities(span[0], span[1]);
    const Eigen::Map<const solvers::Vec> z0(z.data(), dim);
    const solvers::IvpResult res = method(rhs, span[0], span[1], z0, opt);
    // Added before the outcome is examined, so a span that is cut short still counts.
    st.steps += res.stats.steps;
    st.failed_steps += res.stats.failed_steps;
    st.solver_failures += res.stats.solver_failures;
    st.rhs_evals += res.stats.rhs_evals;
    st.rhs_evals_fd += res.stats.rhs_evals_fd;
    st.jac_evals += res.stats.jac_evals;
    st.lu_decomps += res.stats.lu_decomps;
    st.lu_solves += res.stats.lu_solves;
    // Tested before the integrator's own status, so that a stop asked for by the recording is
    // reported with the row limit as its cause.
    if (full) {
      out.outcome = Outcome::CutShort;
      out.message = "The sensitivities stopped at t = " + formatNumber(out.time.back()) +
                    " h: the run would record more than " + std::to_string(maxRows) +
                    " rows of states, outputs and their sensitivities.";
      break;
    }
    // A span without any returned point is a failure and throws; one that ended early keeps its
    // rows and is reported as cut short.
    if (res.size() == 0) throw Failure(choice.ODESolver + " cannot integrate the span: " + res.message);
    if (res.status != solvers::IvpStatus::Success) {
      out.outcome = Outcome::CutShort;
      out.message = choice.ODESolver + " ended the span [" + formatNumber(span[0]) + ", " +
                    formatNumber(span[1]) + "] early at t = " + formatNumber(res.t.back()) +
                    " h: " + res.message;
      break;
    }
    const auto last = res.lastState();
    // The sensitivities continue into the next span from here, while y carries the state alone for
    // state_t.
    std::copy(last.data(), last.data() + dim, z.begin());
    y.assign(last.data(), last.data() + kStates);
  }
  // A run cut short leaves the loop with break and arrives here too, so its rows up to that point
  // are handed over.
  const std::size_t rows = out.time.size();
  out.states = Grid{rows, static_cast<std::size_t>(kStates), std::move(states)};
  out.data = Grid{rows, width, std::move(data)};
  // Without light channels the grid gets 0 rows rather than rows of no values; the perturbed
  // parameters are treated the same way.
  out.light = Grid{channels > 0 ? rows : 0, static_cast<std::size_t>(std::max(channels, 0)), std::move(light)};
  out.param_values = Grid{perturbed.empty() ? 0 : rows, perturbed.size(), std::move(param_values)};
  out.d_states = std::move(d_states);
  out.d_data = std::move(d_data);
  out.dual_evals = aug.dualEvals();
  st.recording_evals = aug.recordingEvals();
}

}  // namespace tavix::sim
