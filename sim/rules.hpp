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

}  // namespace tavix::sim::rules
