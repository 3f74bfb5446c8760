// Simulation control: the span loop, the recording callback and the layer
// that maps solver names onto the solver library.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "solvers/ivp.hpp"

namespace tavix::sim {

// Work limits. They guard against settings that would exhaust memory (a
// maxStep typed in the wrong unit, a tmax of 1e9, a refine in the millions);
// both lie far above any real use of the program.
//
// Rows recorded over the whole run: a year of simulated time (8760 h) at a
// step of 0.001 h (3.6 s, far below what the hour-scale clock needs) is 8.76
// million rows. A row of 22 outputs costs about 200 bytes in the result tables
// and 150 more in the integrator's returned trajectory, so 10 million rows
// stay within a few GB; at 50 million a runaway span exhausts the memory of a
// typical machine before the limit is reached.
inline constexpr std::size_t kMaxRecordedRows = 10'000'000;
// Values recorded over the whole run: rows times the values of a row (the
// outputs, the light channels, the temperature, the perturbed parameters and
// the time). 250 million doubles are 2 GB in the result tables; with the 22
// outputs of a typical run the row limit decides, while an .ops file of
// hundreds of codes lowers the rows a run may record.
inline constexpr std::size_t kMaxRecordedValues = 250'000'000;
// Output points per integrator step: the smooth clock trajectories need a
// handful; 100000 points inside one step is far beyond any plot.
inline constexpr int kMaxRefine = 100'000;

// The option set the run sequence builds from the settings.
struct OdeOptionSet {
  double refine = 1, maxStep = 0, relt = 1e-3, abst = 1e-6;
  std::size_t max_rows = kMaxRecordedRows;  // the run fails rather than record more rows
};
struct BvpOptionSet {
  std::string NMax;  // as text, read by the search
};
struct OptionSet {
  bool bvp = false;
  OdeOptionSet ode;
  BvpOptionSet bvpset;
};

using TimeSpan = std::array<double, 2>;

struct SpanReport {
  TimeSpan span{};
  solvers::IvpStats stats;
  long recording_evals = 0;        // model evaluations WriteData made itself (not in stats)
  std::size_t rows = 0;            // times the solver returned for the span
};

struct SolveOutcome {
  std::size_t ubound = 0;          // rows the run produced
  std::string early_end;           // first span cut short: solver, t and why; empty when none
  solvers::IvpStats stats;         // whole run
  std::vector<SpanReport> spans;   // per span
  long recording_evals = 0;        // whole run: evaluations WriteData made itself (not in stats)
};

// Integrates every span in order (or runs the limit-cycle search for "bvp4c").
SolveOutcome runSolver(const std::string& ODESolver, const OptionSet& options,
                       const std::vector<TimeSpan>& timespans, std::vector<double> StateValues);

// The recording callback: flag "" (a step), "init", or anything else.
int WriteData(double t, std::span<const double> y, const std::string& flag);

}  // namespace tavix::sim
