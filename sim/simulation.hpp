// Simulation of a run from its inputs: the span loop, the recording and the
// pieces of the run sequence, each usable on its own (tests call them
// directly).
//
// Contract:
//  1. simulate() builds the run's Model and tables, integrates span by span
//     (or runs the limit-cycle search) and leaves the tables cut to the rows
//     the run produced, ready to be written.
//  2. A failure throws Failure; the output holds what the run reached (its
//     statistics so far). A span cut short is no failure: its message is
//     `early_end` and the rows recorded up to there stay.
//  3. The hooks are called where the working-directory program acts in the
//     middle of a run: for the seed of each limit-cycle search and with the
//     search's status message.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/table.hpp"
#include "model/model.hpp"
#include "solvers/bvp.hpp"
#include "solvers/ivp.hpp"
#include "tavix/tavix.hpp"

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

// Result rows preallocated per 24 hours.
constexpr double kPointsPerDay = 50;

// The option set the run sequence builds from the settings.
struct OdeOptionSet {
  double refine = 1, maxStep = 0, relt = 1e-3, abst = 1e-6;
  // the quoted text of a setting that is not a number (its value is NaN), by
  // key, for the messages
  std::vector<std::pair<std::string, std::string>> not_numbers;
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

// The result tables of a run, always written at the same row. The run
// sequence sizes them; the limit-cycle search replaces time and results.
struct RunTables {
  Table results;     // rows x output codes
  Table time;        // rows x 1
  Table light;       // rows x light channels (with a light schedule of channels)
  Table temperature; // rows x 1 (with a temperature schedule)
  Table params;      // rows x perturbed parameters (with parameter changes)
  bool has_light = false;        // LD.txt is written
  bool has_temperature = false;  // Temp.txt is written
  std::vector<int> perturbed_params;  // ParamVals.txt is written when not empty
};

// The recording callback of the integrators (the program's WriteData): the
// row cursor and the row content. A row holds what the model gives at the
// recorded time and state: the outputs, the light values, the temperature
// and the perturbed parameters.
class Recorder {
 public:
  Recorder(model::Model& model, RunTables& tables) : model_(model), tables_(tables) {}
  // The integrator's point of each kind: Init writes row 1 (once a run),
  // Step the next row, Done nothing.
  void record(solvers::OutputEvent event, double t, std::span<const double> y);
  // The same by its text flag: "" (a step), "init", or anything else (nothing happens).
  int write(double t, std::span<const double> y, const std::string& flag);
  // rows written so far (1-based number of the last row; 0 = none yet)
  std::size_t nextRow() const { return next_row_; }
  // model evaluations made because the latest evaluation was not at the
  // point being recorded (interior points with refine > 1, implicit methods)
  long evaluations() const { return evaluations_; }

 private:
  void writeRow(std::size_t row, double stamp, double t, std::span<const double> y);
  model::Model& model_;
  RunTables& tables_;
  bool init_ = false;
  std::size_t next_row_ = 0;
  long evaluations_ = 0;
  std::array<double, model::kStates> dydt_{};  // discarded rates of the recording's evaluations
};

struct SpanReport {
  TimeSpan span{};
  solvers::IvpStats stats;
  long recording_evals = 0;        // model evaluations the Recorder made itself (not in stats)
  std::size_t rows = 0;            // times the solver returned for the span
};

// What a limit-cycle search reports.
struct BvpReport {
  solvers::BvpStats stats;
  SearchOutcome outcome = SearchOutcome::None;
  std::string message;  // the status message
  std::string stopped;  // the cause given by RunHooks::stop when the search was stopped
};

struct SolveOutcome {
  std::size_t ubound = 0;          // rows the run produced
  std::string early_end;           // first span cut short: solver, t and why; empty when none
  solvers::IvpStats stats;         // whole run
  std::vector<SpanReport> spans;   // per span
  long recording_evals = 0;        // whole run: evaluations the Recorder made itself (not in stats)
  BvpReport bvp;                   // the last limit-cycle search (outcome None: none ran)
};

// The time spans from the state perturbation times, in file order:
// [0, t1] when t1 > 0, [tk, tk+1] for each pair of differing neighbours,
// [tN, tmax] when tN < tmax; [0, tmax] without perturbations.
std::vector<TimeSpan> buildTimeSpans(const std::vector<StateChange>& changes, double tmax);

// tmax * PointsPerDay / 24, truncated toward zero, evaluated in that order.
double estimatedRows(double tmax);

// Sizes the result tables as zeros for a run to `tmax` (the text as given,
// for messages). A tmax that is NaN or infinite fails here. Returns the
// preallocated row count.
std::size_t sizeResultTables(RunTables& tables, const model::Model& model, double tmax,
                             const std::string& tmaxText);

// The option set of the chosen solver. Checks the settings that the chosen
// path needs, in this order: solver; then NMax for "bvp4c", otherwise refine,
// maxStep, relt, abst; the first one unset fails naming it.
struct SolverChoice {
  std::string ODESolver;
  OptionSet options;
};
SolverChoice buildOptionSet(const Settings& settings);

// The rows the run may record: kMaxRecordedRows, fewer when a row holds so
// many values (outputs, light channels, temperature, perturbed parameters and
// the time) that the rows would pass kMaxRecordedValues.
std::size_t recordedRowLimit(const model::Model& model);

// Cuts every result table with more than ubound rows to its first ubound rows.
void cutResultTables(RunTables& tables, std::size_t ubound);

// Integrates every span in order (or runs the limit-cycle search for
// "bvp4c"), recording through `recorder` into its tables. Fills `outcome`
// as the spans end, so that a failure leaves the statistics so far.
void runSolver(model::Model& model, Recorder& recorder, RunTables& tables,
               const std::string& ODESolver, const OptionSet& options,
               const std::vector<TimeSpan>& timespans, std::vector<double> StateValues,
               const RunHooks& hooks, SolveOutcome& outcome);

// The solver names ("ode45" ... "bvp4c"), in the order users are told about them.
std::vector<std::string> solverNames();

// What a run produced.
struct RunOutput {
  RunTables tables;
  SolveOutcome solve;
};

// The whole run from its inputs to `tmax` hours (`tmaxText`: how messages
// show it). Throws Failure; see the contract above.
void simulate(const Inputs& inputs, double tmax, const std::string& tmaxText,
              const RunHooks& hooks, RunOutput& out);

}  // namespace tavix::sim
