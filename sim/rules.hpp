// The rules of a sound run, one place for each: its check and its one text.
//
// Each function returns the text of the rule the value breaks, or "" when
// the value keeps it. Every reader puts its own "where" before the text:
// the program the file and key ("Settings.txt: relt = 0: must be a number
// > 0."), the library's validate() the field ("settings.relt = 0: ..."),
// Python's Inputs its attribute ("Inputs.relt = 0: ..."). The program checks
// the settings rules as it builds the solver options; the rules on values
// below them (marked "validate only") the program does not check, since a
// run of such inputs still runs (and ends cut short or records zeros): they
// are checked by validate() for inputs built by hand.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::sim::rules {

// ---- settings, checked by the program and by validate() --------------------

// A setting the chosen solver needs that is not set; `key` as the program
// names it ("solver (ODESolver)", "NMax", "refine", "maxStep", "relt",
// "abst"): "value for relt is not set".
std::string notSet(std::string_view key);
// A solver name that is none of the solvers.
std::string solver(std::string_view name);
// relt, abst, maxStep: a finite number > 0.
std::string positive(double v);
// refine: a whole number from 1 to kMaxRefine.
std::string refine(double v);
// NMax (its text): a whole number of mesh points, at least kMinNMax.
std::string nmax(std::string_view text);
inline constexpr long kMinNMax = 5;

// ---- the parameters and the initial state, checked by the program and by validate()

// The parameters given: at least kParams ("the model reads parameter 70 (it
// needs 70)."; the model checks it where it reads them).
std::string paramCount(std::size_t params);

// The initial states given: the model's kStates ("the model has 17 states.").
std::string stateCount(std::size_t states);

// ---- values, validate only ---------------------------------------------------

// A value the equations use (parameter, state, light, temperature, change
// size, state-change time): a finite number.
std::string finite(double v);
// An end of a parameter window: a number (inf is "no end"; NaN is never in force).
std::string windowEnd(double v);
// An output code: 1 to kOutputCodes.
std::string outputCode(int code);
// A parameter number of a change: 1 to the parameters given.
std::string paramNumber(int param, std::size_t params);
// A state number of a change: 1 to kStates.
std::string stateNumber(int state);

// The first value of `values` that is not finite, as the whole message
// ("params[69] = nan: must be a finite number.", "light[1][1] = inf: ...":
// row and column when `cols` > 0), or "" when all are finite.
std::string firstNotFinite(const std::string& field, const double* values, std::size_t n,
                           std::size_t cols);

// ---- the seed of a limit-cycle search or cycle solve -------------------------

// The problems of a seed's times, as whole messages naming "seed_time": at
// least 2 times, finite, each above the one before. Empty when there are none.
std::vector<std::string> seedTimeProblems(const std::vector<double>& times);

}  // namespace tavix::sim::rules
