// Simulation control: the span loop, the recording callback and the layer
// that maps solver names onto the solver library.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "solvers/ivp.hpp"

namespace tavix::sim {

// The option set the run sequence builds from the settings.
struct OdeOptionSet {
  double refine = 1, maxStep = 0, relt = 1e-3, abst = 1e-6;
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
};

struct SolveOutcome {
  std::size_t ubound = 0;          // rows the run produced
  std::string early_end;           // first span cut short: solver, t and why; empty when none
  solvers::IvpStats stats;         // whole run
  std::vector<SpanReport> spans;   // per span
};

// Integrates every span in order (or runs the limit-cycle search for "bvp4c").
SolveOutcome runSolver(const std::string& ODESolver, const OptionSet& options,
                       const std::vector<TimeSpan>& timespans, std::vector<double> StateValues);

// The recording callback: flag "" (a step), "init", or anything else.
int WriteData(double t, std::span<const double> y, const std::string& flag);

}  // namespace tavix::sim
