// The model: 17 rate equations, the 56 output codes, the light and
// temperature schedules and the perturbations in force at a time.
//
// All functions read and write the process-wide run state (app/run_state.hpp).
// Caches derived from the inputs (parameter vectors per perturbation window,
// parameter powers) are built on first use; after changing the inputs of the
// run state (tests do), call resetCaches().
#pragma once

#include <optional>
#include <span>
#include <vector>

namespace tavix::model {

constexpr int kStates = 17;
constexpr int kParams = 70;
constexpr int kOutputCodes = 56;

// Right-hand side dydt = f(t, y): refreshes LD_VAL, TEMP_VAL and P in the run
// state, computes the 17 rates into dydt (17 entries), and marks OUTPUT as
// belonging to this evaluation. Throws Failure with a message naming the input
// at fault when y has fewer than 17 values, the parameter vector fewer than
// 70, or there is no light value.
void equations(double t, std::span<const double> y, std::span<double> dydt);

// When every requested output code is a state or a parameter (no rate or
// term of one): sets LD_VAL, TEMP_VAL and P to the values in force at t from
// the schedules and makes OUTPUT belong to (t, y), without evaluating the
// rates, and returns true. Otherwise, or when y or the parameter vector is
// too short for the model (equations() then says so), changes nothing and
// returns false. lastEvaluationWas() stays false for such a point.
bool outputsWithoutRates(double t, std::span<const double> y);

// Brings OUTPUT up to date with the latest evaluation (no-op when it is).
void refreshOutputs();

// True when the latest evaluation was made at exactly this t and y (bitwise).
bool lastEvaluationWas(double t, std::span<const double> y);

// Structural nonzeros of d(dydt)/dy: pattern[i][j] when rate i reads state j.
std::vector<std::vector<bool>> jacobianPattern();

// Schedules: light values and temperature in force at t (cursor lookups).
std::span<const double> LD(double t);
std::optional<double> TEMP(double t);

// Parameter vector in force at t: PARAM_VALS with the records of PARAM_PET in
// force applied in file order. The view stays valid until resetCaches().
std::span<const double> param_t(double t);

// The state yt with the records of STATE_PET at exactly t applied.
std::vector<double> state_t(std::span<const double> yt, double t);

// Times strictly inside (a, b) where the right-hand side may jump: the row
// times of the light schedule (when present) and the edges of parameter
// windows that are ever in force. Ascending, distinct. The temperature enters
// no rate, so its rows are not among them.
std::vector<double> discontinuities(double a, double b);

// Drop the caches built from the run state's inputs.
void resetCaches();

}  // namespace tavix::model
