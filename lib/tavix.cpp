// The library face: the public header's functions over sim/ and inputs/.
// Every call builds its own model and tables; nothing here outlives a call.
#include "tavix/tavix.hpp"

#include <cmath>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "common/failure.hpp"
#include "common/format.hpp"
#include "common/table.hpp"
#include "inputs/readers.hpp"
#include "model/equation_text.hpp"
#include "sim/free_running.hpp"
#include "sim/rules.hpp"
#include "sim/run_status.hpp"
#include "sim/simulation.hpp"

namespace tavix {

namespace {

// The failure texts of the program's entry for failures without a message of
// their own.
constexpr const char* kOutOfMemory =
    "Out of memory: the run needed more memory than the machine could give.";
constexpr const char* kNoMessage = "The run ended with a failure that gave no message.";
constexpr const char* kUnknown = "The run ended with a failure of unknown kind.";

// The table as flat rows; preallocated rows never written are zeros. The
// table is emptied as it is copied, so a run holds at most one copy extra.
Grid takeGrid(Table& t) {
  Grid g;
  g.rows = t.rows();
  g.cols = t.cols();
  // Zeroing first is what gives the unwritten rows their value: a table of 10 rows with 7 stored
  // ends in 3 rows of zeros.
  g.values.assign(g.rows * g.cols, 0.0);
  // Both bounds are needed: storedRows() limits what may be read from the table, and g.rows what
  // fits in values.
  for (std::size_t r = 0; r < t.storedRows() && r < g.rows; ++r) {
    const double* row = t.storedRow(r);
    std::copy(row, row + g.cols, g.values.begin() + static_cast<std::ptrdiff_t>(r * g.cols));
  }
  t.clear();
  return g;
}

// A one-column table gives up its values without a second copy. A wider one yields its first
// column, and one without columns yields a zero for each row, so the length is the row count in
// each case. The table is empty afterwards.
std::vector<double> takeColumn(Table& t) {
  Grid g = takeGrid(t);
  if (g.cols == 1) return std::move(g.values);
  std::vector<double> col(g.rows, 0.0);
  if (g.cols > 1) {
    for (std::size_t r = 0; r < g.rows; ++r) col[r] = g(r, 0);
  }
  return col;
}

// Gathers counters from three places: the solver's own statistics, the recording count beside
// them, and the Newton and mesh figures of the limit-cycle search.
Stats statsOf(const sim::SolveOutcome& s) {
  Stats st;
  st.steps = s.stats.steps;
  st.failed_steps = s.stats.failed_steps;
  st.solver_failures = s.stats.solver_failures;
  st.rhs_evals = s.stats.rhs_evals;
  st.rhs_evals_fd = s.stats.rhs_evals_fd;
  st.recording_evals = s.recording_evals;
  st.jac_evals = s.stats.jac_evals;
  st.lu_decomps = s.stats.lu_decomps;
  st.lu_solves = s.stats.lu_solves;
  st.newton_iterations = s.bvp.stats.newton_iterations;
  st.mesh_points = s.bvp.stats.mesh_points;
  return st;
}

// Common path of simulate() and limitCycle(): failures are turned into a result with a message
// instead of leaving as exceptions. The catch branches set no outcome, so the default of RunResult
// is what the caller sees after a failure.
RunResult runInputs(const Inputs& in, double tmax, const std::string& tmaxText,
                    const RunHooks& hooks) {
  RunResult r;
  // Declared outside the try so that the search outcome and the counters can still be read after a
  // throw.
  sim::RunOutput out;
  try {
    sim::simulate(in, tmax, tmaxText, hooks, out);
    sim::RunTables& t = out.tables;
    r.time = takeColumn(t.time);
    r.data = takeGrid(t.results);
    if (t.has_light) r.light = takeGrid(t.light);
    if (t.has_temperature) r.temperature = takeColumn(t.temperature);
    r.vern = in.vern;
    r.perturbed_params = t.perturbed_params;
    if (!t.perturbed_params.empty()) r.param_values = takeGrid(t.params);
    // A non-empty early_end is the one sign of a run cut short; its tables are still returned.
    // Otherwise the message is that of the limit-cycle search, which may be empty.
    if (!out.solve.early_end.empty()) {
      r.outcome = Outcome::CutShort;
      r.message = out.solve.early_end;
    } else {
      r.outcome = Outcome::Complete;
      r.message = out.solve.bvp.message;
    }
  } catch (const std::bad_alloc&) {
    // Tables may already have been moved into r when the exception came, so it is reset and no
    // partial data goes out with the failure. This handler must stand before the one for
    // std::exception, the base class of bad_alloc.
    r = RunResult{};
    r.message = kOutOfMemory;
  } catch (const std::exception& e) {
    r = RunResult{};
    r.message = e.what();
    if (r.message.empty()) r.message = kNoMessage;
  } catch (...) {
    r = RunResult{};
    r.message = kUnknown;
  }
  // Done for successes and failures alike, after the resets above, which would otherwise wipe
  // these fields.
  r.search = out.solve.bvp.outcome;
  r.stats = statsOf(out.solve);
  return r;
}

// Data.txt's rule for the seed: the values in order, n to a row.
Grid regroup(const std::vector<double>& values, std::size_t n) {
  // Handled first because the remainder and the division below need a nonzero n.
  if (n == 0) {
    if (!values.empty()) {
      throw Failure("Data.txt: the run records no outputs, so the seed can hold no values.");
    }
    return {};
  }
  // With n = 17, 34 values make 2 rows, while 35 leave a remainder of 1 and fail with "1 of 17
  // values".
  if (values.size() % n != 0) {
    throw Failure("Data.txt: the last row holds " + std::to_string(values.size() % n) + " of " +
                  std::to_string(n) + " values.");
  }
  return {values.size() / n, n, values};
}

std::string named(const std::string& field, double v) { return field + " = " + formatNumber(v); }

}  // namespace

RunResult simulate(const Inputs& inputs, double tmax, const RunHooks& hooks) {
  return runInputs(inputs, tmax, formatNumber(tmax), hooks);
}

// Works on a copy of the inputs with the solver forced to bvp4c, and supplies the seed from memory
// through a hook.
RunResult limitCycle(const Inputs& inputs, const std::vector<double>& seed_time,
                     const Grid& seed_data, std::optional<double> tmax,
                     const LimitCycleTolerance& tolerance) {
  Inputs in = inputs;
  in.settings.solver = "bvp4c";
  bool used = false;
  RunHooks hooks;
  hooks.limit_cycle_tolerance = tolerance;
  // The hook captures locals by reference, which holds because hooks is used only within this
  // call. Only the flat values of seed_data are taken; its own rows and cols are ignored and the
  // rows are formed anew from n.
  hooks.seed = [&](std::size_t n) {
    // the seed is used up as the program's seed files are
    if (used) throw Failure("Time.txt: file not found.");
    used = true;
    return Seed{seed_time, regroup(seed_data.values, n)};
  };
  // Without an explicit end the last seed time is used, and 0 for an empty seed, where back()
  // would be undefined.
  const double end = tmax ? *tmax : (seed_time.empty() ? 0.0 : seed_time.back());
  return runInputs(in, end, formatNumber(end), hooks);
}

Inputs readWorkdir(const std::string& dir, const std::string& modelname) {
  return inputs::readInputs(modelname, inputs::WorkDir(dir), inputs::Consume::No);
}

Changes readChanges(const std::string& dir, const std::string& modelname) {
  // The name is checked before it is used to read from the directory.
  inputs::checkModelName(modelname);
  Inputs in;
  inputs::readPerturbations(modelname, in, inputs::WorkDir(dir));
  // Only the two lists of changes leave this function; the rest of the scratch Inputs is dropped.
  return {std::move(in.param_changes), std::move(in.state_changes)};
}

// The times are read before the data, so if reading Time.txt throws, Data.txt is not looked at.
// The rows are then laid end to end, as Grid stores them.
Seed readSeed(const std::string& dir, std::size_t values_per_row) {
  const inputs::WorkDir wd(dir);
  Seed seed;
  seed.time = inputs::readSeedTimes("Time.txt", wd, inputs::Consume::No);
  const auto rows = inputs::readSeedData("Data.txt", values_per_row, wd, inputs::Consume::No);
  seed.data.rows = rows.size();
  seed.data.cols = values_per_row;
  for (const auto& row : rows) seed.data.values.insert(seed.data.values.end(), row.begin(), row.end());
  return seed;
}

FreeRunningCycle freeRunningCycle(const Inputs& inputs, const std::vector<double>& seed_time,
                                  const Grid& seed_data, const CycleOptions& options) {
  return sim::freeRunningCycle(inputs, seed_time, seed_data, options);
}

PeriodCurve periodCurve(const Inputs& inputs, int param, const std::vector<double>& values,
                        const std::vector<double>& seed_time, const Grid& seed_data,
                        const PeriodCurveOptions& options) {
  return sim::periodCurve(inputs, param, values, seed_time, seed_data, options);
}

double textToNumber(std::string_view text) { return inputs::textToNumber(text); }

std::vector<std::string> solverNames() { return sim::solverNames(); }

// Collects problems instead of stopping at the first, so one call can report several. It returns
// early only where later checks depend on a setting that is unset, unknown or makes them
// irrelevant. An empty list means that no rule was broken.
std::vector<std::string> validate(const Inputs& in) {
  // each rule's text comes from sim/rules.hpp, after the field (and value) it names
  std::vector<std::string> problems;
  const auto problem = [&](std::string text) { problems.push_back(std::move(text)); };
  // A rule returns an empty text when it holds, so a problem is added only for a non-empty one.
  const auto check = [&](const std::string& where, const std::string& broken) {
    if (!broken.empty()) problem(where + ": " + broken);
  };
  const auto index = [](const std::string& field, std::size_t i) {
    return field + "[" + std::to_string(i) + "]";
  };
  // every value of a table, row by row: the first that is not finite
  const auto finiteValues = [&](const std::string& field, const std::vector<double>& values,
                                std::size_t cols) {
    std::string broken = sim::rules::firstNotFinite(field, values.data(), values.size(), cols);
    if (!broken.empty()) problem(std::move(broken));
  };

  for (std::size_t i = 0; i < in.outputs.size(); ++i) {
    const int c = in.outputs[i];
    check(index("outputs", i) + " = " + std::to_string(c), sim::rules::outputCode(c));
  }
  {
    const std::string count = sim::rules::paramCount(in.params.size());
    if (!count.empty()) problem("params: " + std::to_string(in.params.size()) + " values; " + count);
  }
  finiteValues("params", in.params, 0);
  check("states: " + std::to_string(in.states.size()) + " values",
        sim::rules::stateCount(in.states.size()));
  finiteValues("states", in.states, 0);

  // a schedule: filled, at least `cols` columns, finite, rows in time order
  const auto schedule = [&](const Grid& g, const std::string& field, std::size_t minCols,
                            const char* what) {
    // rows * cols could wrap and match by chance: with 64-bit sizes, 2^63 rows of 2 columns
    // multiply to 0, the size of an empty table. Dividing avoids the product, and the test for
    // zero columns avoids dividing by zero.
    const bool overflows = g.cols != 0 && g.rows > g.values.max_size() / g.cols;
    if (overflows || g.values.size() != g.rows * g.cols) {
      problem(field + ": " + std::to_string(g.values.size()) + " values for " +
              std::to_string(g.rows) + " rows of " + std::to_string(g.cols) +
              " columns: must be rows times columns.");
      // The checks below index by row and column, which means nothing unless the values fill the
      // table.
      return;
    }
    if (g.rows == 0 || g.cols < minCols) {
      problem(field + ": " + std::to_string(g.rows) + " rows of " + std::to_string(g.cols) +
              " columns: must have at least one row of " + what + ".");
      return;
    }
    const std::size_t before = problems.size();
    finiteValues(field, g.values, g.cols);
    // The list having grown means a non-finite value was found; comparing times is then skipped,
    // as a NaN time would also be reported as out of order.
    if (problems.size() != before) return;
    for (std::size_t r = 1; r < g.rows; ++r) {
      // Equal times are allowed: 0, 12, 12 passes, while 12 followed by 8 is reported. Only the
      // first such row is named.
      if (!(g(r, 0) >= g(r - 1, 0))) {
        problem(field + ": row " + std::to_string(r) + " at time " + formatNumber(g(r, 0)) +
                " follows time " + formatNumber(g(r - 1, 0)) + ": rows must be in time order.");
        return;
      }
    }
  };
  if (!in.light) {
    problem("light: not set: the model needs a light schedule (rows of a time and at least one "
            "light value).");
  } else {
    schedule(*in.light, "light", 2, "a time and at least one light value");
  }
  if (in.temperature) {
    schedule(*in.temperature, "temperature", 2, "a time and a temperature");
    // schedule() asks for at least two columns, and this adds the upper limit. The value count is
    // compared again so that a table already reported for a wrong count does not get a second
    // message.
    if (in.temperature->cols > 2 && in.temperature->values.size() ==
                                        in.temperature->rows * in.temperature->cols) {
      problem("temperature: " + std::to_string(in.temperature->cols) +
              " columns: must have 2 (time, temperature).");
    }
  }
  for (std::size_t i = 0; i < in.param_changes.size(); ++i) {
    const ParamChange& c = in.param_changes[i];
    const std::string field = index("param_changes", i);
    // The number is judged against the size of this params list, so a wrong parameter count can
    // bring further problems here.
    check(field + ".param = " + std::to_string(c.param),
          sim::rules::paramNumber(c.param, in.params.size()));
    check(named(field + ".on", c.on), sim::rules::windowEnd(c.on));
    check(named(field + ".off", c.off), sim::rules::windowEnd(c.off));
    check(named(field + ".size", c.size), sim::rules::finite(c.size));
  }
  for (std::size_t i = 0; i < in.state_changes.size(); ++i) {
    const StateChange& c = in.state_changes[i];
    const std::string field = index("state_changes", i);
    check(field + ".state = " + std::to_string(c.state), sim::rules::stateNumber(c.state));
    check(named(field + ".time", c.time), sim::rules::finite(c.time));
    check(named(field + ".size", c.size), sim::rules::finite(c.size));
  }

  // the settings, in the order the program checks them
  const Settings& s = in.settings;
  // What must be checked next depends on the solver's name, so without one the checks end here.
  if (!s.solver) {
    problem("settings.solver: " + sim::rules::notSet("solver (ODESolver)") + ".");
    return problems;
  }
  // The limit-cycle search has its own requirements: the output count and nmax. The step and
  // tolerance settings are not looked at for it.
  if (*s.solver == "bvp4c") {
    if (in.outputs.size() != static_cast<std::size_t>(kStates)) {
      problem("outputs: " + std::to_string(in.outputs.size()) +
              " codes: the limit-cycle search takes column j as state j and needs " +
              std::to_string(kStates) + ".");
    }
    if (!s.nmax) {
      problem("settings.nmax: " + sim::rules::notSet("NMax") + ".");
    } else {
      check("settings.nmax = \"" + *s.nmax + "\"", sim::rules::nmax(*s.nmax));
    }
    return problems;
  }
  // Holds a reference to the optional in the caller's inputs, so the table below copies no
  // settings and must not outlive the call.
  struct Number {
    const std::optional<double>& value;
    const char* field;
    const char* key;  // as Settings.txt spells it
  };
  const Number numbers[] = {{s.refine, "refine", "refine"},
                            {s.max_step, "max_step", "maxStep"},
                            {s.relt, "relt", "relt"},
                            {s.abst, "abst", "abst"}};
  bool all_set = true;
  for (const Number& n : numbers) {
    if (!n.value) {
      problem(std::string("settings.") + n.field + ": " + sim::rules::notSet(n.key) + ".");
      all_set = false;
    }
  }
  // All unset numbers are reported before giving up. Past this point each optional holds a value
  // and may be dereferenced.
  if (!all_set) return problems;
  const std::string unknown = sim::rules::solver(*s.solver);
  if (!unknown.empty()) {
    problem("settings.solver: " + unknown);
    return problems;
  }
  for (const Number& n : numbers) {
    // refine has a rule of its own and is recognized by its place in the array, so it must stay
    // first, and the loop variable must stay a reference for the addresses to match.
    check(named(std::string("settings.") + n.field, *n.value),
          &n == &numbers[0] ? sim::rules::refine(*n.value) : sim::rules::positive(*n.value));
  }
  return problems;
}

// Time problems are gathered first and do not stop the checks of the data. A table whose values do
// not fill its shape does, since its rows cannot be told apart.
std::vector<std::string> validateSeed(const std::vector<double>& seed_time, const Grid& seed_data) {
  std::vector<std::string> problems = sim::rules::seedTimeProblems(seed_time);
  const bool overflows = seed_data.cols != 0 && seed_data.rows > seed_data.values.max_size() / seed_data.cols;
  if (overflows || seed_data.values.size() != seed_data.rows * seed_data.cols) {
    problems.push_back("seed_data: " + std::to_string(seed_data.values.size()) + " values for " +
                       std::to_string(seed_data.rows) + " rows of " + std::to_string(seed_data.cols) +
                       " columns: must be rows times columns.");
    return problems;
  }
  // A wrong row count does not end the checks: 10 rows for 12 times are reported, and the values
  // are still searched for the first that is not finite.
  if (seed_data.rows != seed_time.size()) {
    problems.push_back("seed_data: " + std::to_string(seed_data.rows) + " rows for " +
                       std::to_string(seed_time.size()) + " seed times: must have one row per time.");
  }
  std::string broken = sim::rules::firstNotFinite("seed_data", seed_data.values.data(),
                                                   seed_data.values.size(), seed_data.cols);
  if (!broken.empty()) problems.push_back(std::move(broken));
  return problems;
}

std::vector<std::string> equationTexts() { return model::equationTexts(); }

RunStatus readRunStatus(const std::optional<std::string>& message, bool have_rows,
                        bool settings_left) {
  const sim::RunStatusReading r = sim::readRunStatus(message, have_rows, settings_left);
  RunStatus out;
  out.status = sim::runStatusName(r.status);
  // Search states other than the three named here come out as None.
  out.search = r.search == sim::SearchStatus::Found          ? SearchOutcome::Found
               : r.search == sim::SearchStatus::NotConverged ? SearchOutcome::NotConverged
               : r.search == sim::SearchStatus::NotFound     ? SearchOutcome::NotFound
                                                             : SearchOutcome::None;
  out.reason = r.reason;
  return out;
}

// Reads a result held in memory by the same rules as readRunStatus().
RunStatus runStatus(const RunResult& result) {
  std::optional<std::string> message;
  // An empty message is passed as no message at all, so that the two are not told apart further
  // on.
  if (!result.message.empty()) message = result.message;
  // Recorded times stand for recorded rows. After a failure runInputs() has reset the result, so
  // the time list is empty and have_rows is false.
  return readRunStatus(message, !result.time.empty(), false);
}

}  // namespace tavix
