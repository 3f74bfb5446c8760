// The run sequence of mode "run" and the pieces it is built from, each
// usable on its own (tests call them directly).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/run_state.hpp"
#include "inputs/readers.hpp"
#include "sim/simulation.hpp"

namespace tavix {

// Result rows preallocated per 24 hours.
constexpr double kPointsPerDay = 50;

// The model name forms the names of the model's own files (name + ".ops",
// ".pmpt", ".stpt"), so it must be a plain file name in the working
// directory: not empty, no "/", no NUL, not "." or "..". Throws Failure
// saying why otherwise.
void checkModelName(const std::string& modelname);

// The time spans from the state perturbation times, in file order:
// [0, t1] when t1 > 0, [tk, tk+1] for each pair of differing neighbours,
// [tN, tmax] when tN < tmax; [0, tmax] without perturbations.
std::vector<sim::TimeSpan> buildTimeSpans(const std::vector<StatePet>& pets, double tmax);

// tmax * PointsPerDay / 24, truncated toward zero, evaluated in that order.
double estimatedRows(double tmax);

// Sizes OUTPUT and the result tables as zeros for a run to `tmax` (the text
// as given, for messages). A tmax that is NaN or infinite fails here.
// Returns the preallocated row count.
std::size_t sizeResultTables(RunState& s, double tmax, const std::string& tmaxText);

// The option set of the chosen solver. Checks the settings that the chosen
// path needs, in this order: solver; then NMax for "bvp4c", otherwise refine,
// maxStep, relt, abst; the first one unset fails naming it.
struct SolverChoice {
  std::string ODESolver;
  sim::OptionSet options;
};
SolverChoice buildOptionSet(const inputs::Settings& settings);

// The rows the run may record: kMaxRecordedRows, fewer when a row holds so
// many values (outputs, light channels, temperature, perturbed parameters and
// the time) that the rows would pass kMaxRecordedValues.
std::size_t recordedRowLimit(const RunState& s);

// Cuts every result table with more than ubound rows to its first ubound rows.
void cutResultTables(RunState& s, std::size_t ubound);

// The post-run hook, called when the settings named an environment file. It
// does nothing.
void DoCalculations(const std::string& modelname);

// The operation of mode "final". It does nothing.
void final(const std::string& modelname);

}  // namespace tavix
