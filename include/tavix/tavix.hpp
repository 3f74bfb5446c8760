// tavix: the clock-model simulator as a library.
//
// A run is a value: `Inputs` (what a working directory holds) go in, a
// `RunResult` (the tables the program writes, the outcome, the statistics)
// comes out. Nothing is kept between calls and nothing is shared between
// calls, so
//  1. two runs in one process never meet: every call builds its own model,
//     caches and tables from the inputs it is given;
//  2. concurrent calls on different (or the same, const) inputs need no lock
//     and give the same bytes as serial calls;
//  3. simulate() never throws for a failed run: the failure is the result's
//     outcome and message (the text the program leaves in ReturnMsg.txt);
//  4. the values in a result are the ones the program writes to its result
//     files, at full precision: each file equals them formatted with "%f".
//
// Conventions: numbers of parameters, states and output codes are 1-based as
// users see them; tables are row-major `Grid`s. A value left "not set"
// (an empty std::optional) means the same as a key missing from Settings.txt.
//
// Only the standard library is needed to include this header. Link the
// `tavix::tavix` CMake target (find_package(tavix)).
#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavix {

// The model's fixed sizes.
inline constexpr int kStates = 17;       // state variables
inline constexpr int kParams = 70;       // parameters the equations read
inline constexpr int kOutputCodes = 56;  // output codes 1..56

// A table of rows x cols doubles, row-major: value (r, c) is
// values[r * cols + c]. A table of no columns may still have rows (a run that
// records no output codes still records its rows).
struct Grid {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> values;  // rows * cols

  double operator()(std::size_t r, std::size_t c) const { return values[r * cols + c]; }
  bool operator==(const Grid&) const = default;
};

// A change of one parameter while a window is in force (a line of
// <modelname>.pmpt: "param on off size type").
struct ParamChange {
  int param = 0;     // 1-based parameter number
  double on = 0;     // in force from `on` (included) ...
  double off = 0;    // ... to `off` (excluded); off < on: no end; off == on: never
  double size = 0;
  char type = 'a';   // 'a' sets the value to size, 'f' multiplies by it, any other adds it
  bool operator==(const ParamChange&) const = default;
};

// A change of one state at an instant (a line of <modelname>.stpt:
// "state time size type"). Changed states are floored at 0. The times also
// cut the run into spans.
struct StateChange {
  int state = 0;     // 1-based state number
  double time = 0;
  double size = 0;
  char type = 'a';   // as for ParamChange
  bool operator==(const StateChange&) const = default;
};

// The settings of Settings.txt, with the meaning the program gives them.
struct Settings {
  // "ode45", "ode23", "ode113", "ode23s", "ode23t", "ode23tb", "ode15s"
  // (integrators) or "bvp4c" (the limit-cycle search)
  std::optional<std::string> solver;
  std::optional<double> relt;      // relative tolerance (integrators)
  std::optional<double> abst;      // absolute tolerance (integrators)
  std::optional<double> max_step;  // largest step, hours ("maxStep")
  std::optional<double> refine;    // output points per accepted step, whole number >= 1
  // largest number of mesh points of the search ("NMax"), kept as the text
  // the setting holds: its messages quote it
  std::optional<std::string> nmax;
  // "envFile": when present (even empty) the post-run hook runs; it does nothing
  std::optional<std::string> env_file;
  // For messages only (they change no value): the text of each numeric
  // setting whose text is not a number (its value is then NaN), quoted and
  // cut to a few dozen bytes, by key; and the keys of Settings.txt that are no
  // setting, as written ("\xEF\xBB\xBFsolver": a byte-order mark before it).
  std::vector<std::pair<std::string, std::string>> not_numbers;
  std::vector<std::string> other_keys;
  bool operator==(const Settings&) const = default;
};

// Everything a run reads: the content of a working directory.
struct Inputs {
  std::vector<int> outputs;       // output codes (<modelname>.ops), in file order; one column each
  std::vector<double> params;     // Params.txt: P(1), P(2), ... (70 are read)
  std::vector<double> states;     // States.txt: the 17 initial states
  // LD.txt: each row a time, then one value per light channel; channel 1
  // drives the model. Not set: no light schedule. Rows in time order.
  std::optional<Grid> light;
  // Temp.txt: rows of time, temperature (recorded only). Not set: none.
  std::optional<Grid> temperature;
  // Vern.txt: its lines, each with its line end as read; passed through
  // unchanged. Not set: no Vern.txt.
  std::optional<std::vector<std::string>> vern;
  std::vector<ParamChange> param_changes;  // <modelname>.pmpt, in file order
  std::vector<StateChange> state_changes;  // <modelname>.stpt, in file order
  Settings settings;
  bool operator==(const Inputs&) const = default;
};

// The parameter and state changes of <modelname>.pmpt and <modelname>.stpt
// in dir, read as the program reads them (none where a file is absent); no
// other file is read, so a finished directory, which keeps these files, gives
// the changes its run applied. Throws std::runtime_error with the program's
// message for a file it cannot read.
struct Changes {
  std::vector<ParamChange> params;
  std::vector<StateChange> states;
};
Changes readChanges(const std::string& dir, const std::string& modelname);

// The problems that keep `inputs` from being a sound run of the model, one
// message each, naming the field, the value and the rule
// ("settings.relt = 0: must be a number > 0."); empty when there are none.
// A rule the program also checks has the program's text after the field
// (the program names the file and key: "Settings.txt: relt = 0: must be a
// number > 0."), and the settings are checked in the program's order. The
// checks are stricter than the program, which runs (and records a column of
// zeros for an output code outside 1..56, or ends cut short on a NaN
// parameter): meant for inputs built by hand. simulate() does not call it.
std::vector<std::string> validate(const Inputs& inputs);
// The problems of a seed (limitCycle(), freeRunningCycle()), in the same
// form: at least 2 times, finite and increasing strictly, one row of finite
// values per time ("seed_time[3] = 2: must be above the time before it (2):
// times must increase strictly.").
std::vector<std::string> validateSeed(const std::vector<double>& seed_time, const Grid& seed_data);

enum class Outcome {
  Complete,  // the run ended normally (a limit-cycle search also when it fell back to its seed)
  CutShort,  // an integration ended early; the rows recorded up to there are kept
  Failed,    // the run failed; no rows
};

// How a limit-cycle search ended (None: no search ran).
enum class SearchOutcome {
  None,
  Found,         // "Limit cycle found successfully!"
  NotConverged,  // "BVS does not converge! Using seed instead."
  NotFound,      // "Limit cycle not found! Using seed instead." (then the reason, when
                 // the schedules do not repeat with the seed's interval)
};

// Work counters of a run, summed over its spans. All are -1 in a result that
// was never filled.
struct Stats {
  long steps = -1;              // accepted steps
  long failed_steps = -1;       // rejected attempts
  long solver_failures = -1;    // Newton failures among them
  long rhs_evals = -1;          // model evaluations by the integrators and the search
  long rhs_evals_fd = -1;       // ... spent on finite-difference Jacobians
  long recording_evals = -1;    // ... made by the recording at points the integrator did not evaluate
  long jac_evals = -1;          // Jacobians formed
  long lu_decomps = -1;         // LU factorisations
  long lu_solves = -1;          // solves with them
  long newton_iterations = -1;  // limit-cycle search: Newton iterations
  long mesh_points = -1;        // limit-cycle search: points of the returned mesh
  bool operator==(const Stats&) const = default;
};

// What a run gives: the tables the program writes to its result files (a
// table that is not set is a file the program does not write), the outcome
// and the statistics. The tables may differ in rows where the program's
// files do (a limit-cycle search falling back to a seed of unequal files).
struct RunResult {
  Outcome outcome = Outcome::Failed;
  // Failed: the failure; CutShort: solver, time and reason; Complete: empty,
  // or the outcome of the limit-cycle search. The text of ReturnMsg.txt.
  std::string message = "tavix::simulate was not called.";
  SearchOutcome search = SearchOutcome::None;

  std::vector<double> time;                // Time.txt: one per row
  Grid data;                               // Data.txt: rows x outputs, in the inputs' order
  std::optional<Grid> light;               // LD.txt: rows x light channels
  std::optional<std::vector<double>> temperature;  // Temp.txt: one per row
  std::optional<std::vector<std::string>> vern;    // Vern.txt: the lines, unchanged
  std::vector<int> perturbed_params;       // ParamVals.txt: its first line, ascending, distinct
  std::optional<Grid> param_values;        // ParamVals.txt: rows x perturbed_params
  Stats stats;

  bool operator==(const RunResult&) const = default;
};

// How a run ended, in the names every reader uses: "complete", "cut_short"
// (an integration ended early, rows kept), "interrupted" (a stop signal,
// rows kept), "seed" (a limit-cycle search gave its seed back), "failed"
// (no results) or "unfinished" (Settings.txt still in the directory: killed,
// running or not started). reason: the message line that decided it.
struct RunStatus {
  std::string status;
  SearchOutcome search = SearchOutcome::None;
  std::string reason;
  bool operator==(const RunStatus&) const = default;
};

// The reading of a status message (none: no ReturnMsg.txt), given whether
// result rows are there and whether Settings.txt was left behind: the one
// reading behind both functions below and every reader of results.
RunStatus readRunStatus(const std::optional<std::string>& message, bool have_rows,
                        bool settings_left);
// The status of an in-process run.
RunStatus runStatus(const RunResult& result);

// Hooks for the points in a run where a caller must act in its middle (the
// working-directory program reads and deletes its seed files and writes its
// status file there, in the order it always did). Empty hooks do nothing.
struct Seed {
  std::vector<double> time;  // the times of an earlier run
  Grid data;                 // its rows, one column per output code (the model's states)
};
// Tolerances of the limit-cycle search ("bvp4c"): the collocation residual
// and the mesh's error estimate are held to rel_tol relative to each state,
// or abs_tol where that is larger. The program always searches with these
// defaults; smaller values bring the cycle closer to the true one (README,
// Solvers) at the price of more mesh points and Newton iterations.
struct LimitCycleTolerance {
  double rel_tol = 1e-3;
  double abs_tol = 1e-6;
  bool operator==(const LimitCycleTolerance&) const = default;
};

struct RunHooks {
  // Called by each limit-cycle search (once per span) for its seed, with the
  // values per row it needs. May throw std::exception: the run fails with its
  // message. Without this hook a search fails with "Time.txt: file not found."
  // as the program does without its seed files.
  std::function<Seed(std::size_t values_per_row)> seed;
  // Called with the search's status message as soon as the search has ended.
  std::function<void(const std::string& message)> status;
  // Asked at every point an integrator records: an empty text goes on; any
  // other text (the cause, e.g. "SIGTERM") stops the run at that point as a
  // run cut short ("<solver> was interrupted by <cause> at t = ... h ..."),
  // its rows up to there kept and the later spans not run.
  std::function<std::string()> stop;
  // The tolerances of each limit-cycle search of the run (a value that is
  // not a finite number > 0 fails the run naming it).
  LimitCycleTolerance limit_cycle_tolerance;
};

// Runs the inputs from 0 to `tmax` hours: integrates span by span with the
// solver of the settings (or runs the limit-cycle search for "bvp4c").
RunResult simulate(const Inputs& inputs, double tmax, const RunHooks& hooks = {});

// The limit-cycle search from a seed (the times and rows of an earlier run,
// e.g. a simulate() result's time and data), whatever solver the settings
// name; NMax comes from settings.nmax. The search takes column j of the seed
// as state j, so the inputs need 17 output codes. seed_data's values are
// taken in order, as many to a row as there are output codes, as Data.txt's
// are. `tmax` (default: the seed's last time) plays the part of the
// program's tmax (spans with state changes, and the rows of the zero light,
// temperature and parameter tables the program writes after a search). The
// seed is used up by the first search, as the program's seed files are: a
// second span's search fails. `tolerance`: the search's tolerances (the
// program's by default).
RunResult limitCycle(const Inputs& inputs, const std::vector<double>& seed_time,
                     const Grid& seed_data, std::optional<double> tmax = std::nullopt,
                     const LimitCycleTolerance& tolerance = {});

// Reads a working directory into Inputs as the program reads it, in the same
// order and with the same checks, but consuming and changing NO file.
// Throws std::runtime_error with the message the program would leave in
// ReturnMsg.txt ("Params.txt: file not found.", a bad model name, ...).
Inputs readWorkdir(const std::string& dir, const std::string& modelname);

// Reads the seed files Time.txt and Data.txt of a directory (not deleted),
// Data.txt grouped in rows of `values_per_row`. Throws std::runtime_error.
Seed readSeed(const std::string& dir, std::size_t values_per_row);

// Decimal text to number as the program reads settings and tmax: optional
// blanks, sign, digits, point, exponent, inf/infinity/nan in any case;
// anything else gives NaN.
double textToNumber(std::string_view text);

// The solver names, in the order users are told about them.
std::vector<std::string> solverNames();

// ---- the free-running cycle: the period as a solved unknown -----------------
//
// In constant light (or any schedule that does not switch) the model is
// autonomous and its limit cycle has a period of its own. freeRunningCycle
// solves for the orbit and that period together: dy/ds = T f(y) on [0, 1],
// y(0) = y(1), and a phase condition (the orbit starts on the plane through
// the seed's first state normal to the flow there) that pins the time shift.
//  1. The seed: `seed_time` (strictly increasing) and `seed_data` (one row per
//     time, one column per output code of the inputs, in their order) over
//     about one cycle of a run that has settled near the cycle; the 17 states
//     are picked out by their codes (1..13, 40, 44, 48, 52), so the inputs'
//     outputs must hold all of them. The starting period is options.period,
//     else the seed's span.
//  2. The light and the parameters are those in force at the seed's first
//     time; the search is refused (Failed, the message naming the schedule,
//     the time and the values) when the light or a parameter window switches
//     inside the seed's interval (or the starting period after its first
//     time). Constant light is one row of LD.txt, or rows of one value. State
//     changes are not applied.
//  3. Never throws: a failure is the status and the message.
enum class CycleStatus {
  Converged,     // the residual meets the tolerance
  NotConverged,  // the mesh would need more points than allowed; the last iterate
  Failed,        // bad inputs or seed, refused schedule, Newton failure: message says why
};

// The collocation of the cycle solve: the 3-stage Lobatto formula with
// residual control, or orthogonal collocation at `gauss_degree`
// Gauss-Legendre points per interval with an equidistributed error
// estimate (far fewer mesh points; rel_tol then bounds the estimated error
// of the states).
enum class CycleMethod { Lobatto, Gauss };

struct CycleOptions {
  CycleMethod method = CycleMethod::Lobatto;
  int gauss_degree = 4;           // 1 to 7, with CycleMethod::Gauss
  double rel_tol = 1e-6;          // residual tolerance of the collocation
  double abs_tol = 1e-9;          // absolute floor of the residual scale
  long max_mesh_points = 20000;   // largest mesh
  std::optional<double> period;   // starting period, hours; not set: the seed's span
};

struct CycleStats {
  long rhs_evals = 0;          // model evaluations of the system and the residual control
  long rhs_evals_fd = 0;       // ... spent on finite-difference Jacobians
  long jacobians = 0;          // exact df/dy formed (automatic differentiation of the equations)
  long newton_iterations = 0;
  long lu_decomps = 0;
  long meshes = 0;             // meshes solved on
  long mesh_points = 0;        // points of the returned mesh
  bool operator==(const CycleStats&) const = default;
};

struct FreeRunningCycle {
  CycleStatus status = CycleStatus::Failed;
  std::string message = "tavix::freeRunningCycle was not called.";  // empty when converged
  double period = std::numeric_limits<double>::quiet_NaN();         // hours
  std::vector<double> time;  // the mesh: seed_time.front() + s * period, s in [0, 1]
  Grid states;               // mesh points x 17 states, in state order
  double residual = std::numeric_limits<double>::quiet_NaN();  // largest relative residual
  // Floquet multipliers (eigenvalues of the monodromy matrix), largest
  // modulus first; empty unless converged. One is 1 up to the discretisation
  // (the flow direction, index floquet_trivial); the cycle is orbitally
  // stable when the largest modulus of the others is below 1.
  std::vector<std::complex<double>> floquet;
  int floquet_trivial = -1;
  double floquet_max_nontrivial = std::numeric_limits<double>::quiet_NaN();
  CycleStats stats;
};

FreeRunningCycle freeRunningCycle(const Inputs& inputs, const std::vector<double>& seed_time,
                                  const Grid& seed_data, const CycleOptions& options = {});

// ---- period against a parameter by continuation ----------------------------
//
// Steps parameter `param` (1-based) through `values` (set as the value, or
// with options.factor as a factor on the inputs' value), each solve seeded
// from the orbit before (the first from the seed). When a solve fails the
// step is halved (values between the last one reached and the one asked for
// are inserted) up to options.max_halvings times. The curve stops, with the
// reason, where the oscillation ends: a Floquet multiplier other than the
// trivial one reaches the unit circle (|mu| >= 1), or the relative
// peak-to-trough amplitude of every state falls below options.min_amplitude,
// or no cycle is found beyond a value whose largest nontrivial multiplier
// has reached options.fold_multiplier (a fold: the stable cycle meets an
// unstable one and both end). Otherwise it stops where no cycle is found
// even after halving. Never throws.
struct PeriodCurveOptions {
  CycleOptions cycle;          // per solve (period: the first solve's only)
  bool factor = false;         // values are factors on the inputs' parameter
  int max_halvings = 5;        // step halvings after a failed solve
  double min_amplitude = 1e-3; // relative peak-to-trough below which the rhythm has vanished
  double fold_multiplier = 0.95;  // a failed step beyond a multiplier this near 1 is the end
};

enum class CurvePointStatus {
  Converged,  // a value of the list, cycle stable
  Inserted,   // a value inserted by step halving, cycle stable
  Unstable,   // cycle found but a nontrivial multiplier has |mu| >= 1: the curve stops here
  Vanished,   // cycle found but its amplitude has vanished: the curve stops here
};

struct PeriodCurvePoint {
  double value = 0;      // as given (a factor with options.factor)
  double param_value = 0;  // the parameter's value in the solve
  double period = 0;
  double floquet_max_nontrivial = 0;
  double amplitude = 0;  // largest relative peak-to-trough over the states, (max - min) / max|y|
  CurvePointStatus status = CurvePointStatus::Converged;
  CycleStats stats;
};

struct PeriodCurve {
  std::vector<PeriodCurvePoint> points;  // one per value reached, in order
  bool complete = false;                 // every value of the list was reached with a stable cycle
  bool ends = false;                     // it stopped where the oscillation ends
  std::string stop_reason;               // why it ended (also when complete)
  FreeRunningCycle last;                 // the last cycle found (status Failed when none)
};

PeriodCurve periodCurve(const Inputs& inputs, int param, const std::vector<double>& values,
                        const std::vector<double>& seed_time, const Grid& seed_data,
                        const PeriodCurveOptions& options = {});

// The 17 rate equations as S-expressions read off the formulas the run
// evaluates: "(- (+ (* (* L P1) y13) ...", leaves P1..P70, y1..y17, L (light
// channel 1) and numbers; (- 1 L) is the dark term, clipped at 0 in the run.
// Equation i is d y(i+1) / dt. For documentation and for tools that read the
// model's structure.
std::vector<std::string> equationTexts();

}  // namespace tavix
