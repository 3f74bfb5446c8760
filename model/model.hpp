// The model: 17 rate equations, the 56 output codes, the light and
// temperature schedules and the perturbations in force at a time.
//
// A Model is built from a run's inputs and owns everything derived from them:
// the parameter vector of every perturbation window and its powers, the
// schedule cursors, the memo of state powers and the latest evaluation. It
// copies the inputs it needs, so changing the caller's inputs afterwards
// does not reach it, and two Models never share anything.
//
// Contract:
//  1. equations(t, y, dydt) first sets the values in force at t (parameters,
//     light, temperature: paramsInForce(), lightInForce(),
//     temperatureInForce()), then checks its inputs and computes the rates.
//     A failed evaluation leaves the values in force set and no latest
//     evaluation.
//  2. outputs() gives the output codes' values at the latest completed
//     evaluation (or the latest point outputsWithoutRates() took); they are
//     computed when first read after it.
//  3. The views it returns stay valid as long as the Model.
//
// Numbering in comments is 1-based as users see it; the containers are
// 0-based (P[k-1] is parameter k).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/internal.hpp"
#include "tavix/tavix.hpp"

namespace tavix::model {

inline constexpr int kStates = tavix::kStates;
inline constexpr int kParams = tavix::kParams;
inline constexpr int kOutputCodes = tavix::kOutputCodes;

// The rule on the parameters given (the equations read P(1) to P(kParams)):
// "" when `count` has them all, else "the model reads parameter 70 (it needs
// 70)." after what holds too few. Shared with validate() through sim/rules.hpp.
std::string paramCountRule(std::size_t count);

class Model {
 public:
  // Copies the output codes, parameters, schedules and perturbations of
  // `inputs`. Throws Failure when a schedule's values do not fill its rows
  // and columns.
  explicit Model(const Inputs& inputs);
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Right-hand side dydt = f(t, y) (17 entries each). Throws Failure with a
  // message naming the input at fault when y has fewer than 17 values, the
  // parameter vector fewer than 70, or there is no light value.
  void equations(double t, std::span<const double> y, std::span<double> dydt);

  // When every output code is a state or a parameter (no rate or term of
  // one): sets the values in force at t from the schedules and makes
  // outputs() belong to (t, y), without evaluating the rates, and returns
  // true. Otherwise, or when y or the parameter vector is too short for the
  // model or there is no light value (equations() then says so), changes
  // nothing but the schedule cursors and returns false. lastEvaluationWas()
  // is false after such a point.
  bool outputsWithoutRates(double t, std::span<const double> y);

  // The output codes' values at the latest completed evaluation (or point
  // of outputsWithoutRates()), one per code in the inputs' order (zeros
  // before the first evaluation; a code outside 1..56 stays 0).
  std::span<const double> outputs();

  // Whether equations() remembers the powers of states it computed (default
  // true). Worth it where evaluations repeat states, as finite-difference
  // Jacobians do; with no two evaluations sharing a state (the explicit
  // methods) the lookup only costs. The rates are the same either way.
  void rememberStatePowers(bool on) { remember_powers_ = on; }

  // True when the latest evaluation was made at exactly this t and y (bitwise).
  bool lastEvaluationWas(double t, std::span<const double> y) const;

  // What the latest call of equations (or outputsWithoutRates) set in force.
  std::span<const double> paramsInForce() const { return p_in_force_; }
  std::span<const double> lightInForce() const { return light_in_force_; }
  std::optional<double> temperatureInForce() const { return temp_in_force_; }

  // Structural nonzeros of d(dydt)/dy: pattern[i][j] when rate i reads state j.
  static std::vector<std::vector<bool>> jacobianPattern();

  // Schedules: light values and temperature in force at t (cursor lookups).
  std::span<const double> LD(double t);
  std::optional<double> TEMP(double t);

  // Parameter vector in force at t: the base parameters with the parameter
  // changes in force applied in file order.
  std::span<const double> param_t(double t);

  // The state yt with the state changes at exactly t applied.
  std::vector<double> state_t(std::span<const double> yt, double t) const;

  // Times strictly inside (a, b) where the right-hand side may jump: the row
  // times of the light schedule (when present) and the edges of parameter
  // windows that are ever in force. Ascending, distinct. The temperature
  // enters no rate, so its rows are not among them.
  std::vector<double> discontinuities(double a, double b);

  // ---- the inputs as the run sees them ----
  const std::vector<int>& outputCodes() const { return outputs_; }
  const std::vector<double>& baseParams() const { return params_; }
  // Light channels: columns of the light schedule less its time column; 0
  // without a schedule, -1 for a schedule without numbers.
  int lightChannels() const { return light_channels_; }
  bool hasTemperature() const { return temperature_.has_value(); }
  // The parameter numbers the changes name, ascending, distinct.
  const std::vector<int>& perturbedParams() const { return perturbed_params_; }
  const std::vector<StateChange>& stateChanges() const { return state_changes_; }

 private:
  detail::ParamInForce paramInForce(double t);
  // Looks the values in force at t up and sets the regime around t (left
  // invalid when t is NaN or the values cannot make an evaluation).
  void refreshRegime(double t);
  // Narrow [lo, hi) to the times for which the schedule cursors, resp. the
  // parameter cursor, would stay where they are.
  void scheduleSpan(double& lo, double& hi) const;
  void paramSpan(double& lo, double& hi) const;
  // The parameter cache, built to answer lookups at t (and every time before it).
  detail::ParamCache& builtCache(double t);
  [[noreturn]] void noLight(double t) const;

  std::vector<int> outputs_;
  std::vector<double> params_;
  std::optional<Grid> light_;
  int light_channels_ = 0;
  std::optional<Grid> temperature_;
  std::vector<ParamChange> param_changes_;
  std::vector<int> perturbed_params_;
  std::vector<StateChange> state_changes_;
  // indices of state_changes_ ordered by time, file order among equal times
  // (NaN times left out: no time equals them): state_t finds the records of
  // a time by binary search, so n records over n spans cost O(n log n)
  std::vector<std::size_t> state_change_order_;

  std::size_t light_cursor_ = 0;  // 0-based row of the light schedule
  std::size_t temp_cursor_ = 0;
  detail::ParamCache cache_;
  detail::Regime regime_;
  detail::PowMemo state_powers_[detail::kStatePowers];
  bool remember_powers_ = true;
  detail::Evaluation ev_;
  std::vector<double> output_;
  // per output code, the 0-based state it records, or -1 for any other code
  std::vector<int> output_state_;
  bool outputs_all_states_ = false;

  std::span<const double> p_in_force_;
  std::span<const double> light_in_force_;
  std::optional<double> temp_in_force_;
};

}  // namespace tavix::model
