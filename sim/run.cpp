// The run sequence between reading the inputs and writing the results:
// spans, table sizes, the option set, the row limit, the span loop, the cut.
#include <cmath>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "sim/simulation.hpp"

namespace tavix::sim {

namespace {

// The tables are logical (zero rows cost nothing until written), but their
// height must still fit a size_t; no run records anywhere near this many
// rows, and the tables are cut to the rows recorded before they are written.
constexpr double kMaxPreallocatedRows = 9007199254740992.0;  // 2^53

std::string quoted(std::string_view text) {
  std::string q = "\"";
  for (char ch : text) {
    if (ch == '\0') {
      q += "\\0";
    } else {
      q += ch;
    }
  }
  return q + "\"";
}

[[noreturn]] void notSet(const char* setting) {
  throw Failure(std::string("Settings.txt: value for ") + setting + " is not set.");
}

}  // namespace

std::vector<TimeSpan> buildTimeSpans(const std::vector<StateChange>& pets, double tmax) {
  std::vector<TimeSpan> spans;
  if (pets.empty()) {
    spans.push_back({0.0, tmax});
    return spans;
  }
  // Plain comparisons of numbers: a NaN tmax leaves out the last span, and
  // perturbation times out of order give spans that run backward.
  if (pets.front().time > 0) spans.push_back({0.0, pets.front().time});
  for (std::size_t k = 0; k + 1 < pets.size(); ++k) {
    if (pets[k].time != pets[k + 1].time) spans.push_back({pets[k].time, pets[k + 1].time});
  }
  if (pets.back().time < tmax) spans.push_back({pets.back().time, tmax});
  return spans;
}

double estimatedRows(double tmax) { return std::trunc(tmax * kPointsPerDay / 24); }

std::size_t sizeResultTables(RunTables& t, const model::Model& model, double tmax,
                             const std::string& tmaxText) {
  if (std::isnan(tmax)) throw Failure("tmax " + quoted(tmaxText) + " is not a number.");
  if (std::isinf(tmax)) {
    throw Failure("tmax " + quoted(tmaxText) +
                  " is infinite: the run would never end; give a finite end time in hours.");
  }
  const std::size_t numOps = model.outputCodes().size();
  const double estimate = estimatedRows(tmax);
  const std::size_t numRows =
      estimate < 1 ? 0
                   : static_cast<std::size_t>(estimate < kMaxPreallocatedRows ? estimate
                                                                              : kMaxPreallocatedRows);
  t.results.assignZeros(numRows, numOps);
  t.time.assignZeros(numRows, 1);
  t.has_light = model.lightChannels() > 0;
  t.has_temperature = model.hasTemperature();
  t.perturbed_params = model.perturbedParams();
  if (t.has_light) t.light.assignZeros(numRows, static_cast<std::size_t>(model.lightChannels()));
  if (t.has_temperature) t.temperature.assignZeros(numRows, 1);
  if (!t.perturbed_params.empty()) t.params.assignZeros(numRows, t.perturbed_params.size());
  return numRows;
}

SolverChoice buildOptionSet(const Settings& settings) {
  if (!settings.solver) notSet("solver (ODESolver)");
  SolverChoice choice;
  choice.ODESolver = *settings.solver;
  if (choice.ODESolver == "bvp4c") {
    if (!settings.nmax) notSet("NMax");
    choice.options.bvp = true;
    choice.options.bvpset.NMax = *settings.nmax;
    return choice;
  }
  if (!settings.refine) notSet("refine");
  if (!settings.max_step) notSet("maxStep");
  if (!settings.relt) notSet("relt");
  if (!settings.abst) notSet("abst");
  choice.options.ode.refine = *settings.refine;
  choice.options.ode.maxStep = *settings.max_step;
  choice.options.ode.relt = *settings.relt;
  choice.options.ode.abst = *settings.abst;
  return choice;
}

std::size_t recordedRowLimit(const model::Model& model) {
  const int channels = model.lightChannels();
  const std::size_t width = model.outputCodes().size() +
                            (channels > 0 ? static_cast<std::size_t>(channels) : 0) +
                            (model.hasTemperature() ? 1 : 0) + model.perturbedParams().size() + 1;
  const std::size_t byValues = kMaxRecordedValues / width;
  return byValues < kMaxRecordedRows ? (byValues > 0 ? byValues : 1) : kMaxRecordedRows;
}

void cutResultTables(RunTables& t, std::size_t ubound) {
  t.results.cutRows(ubound);
  t.light.cutRows(ubound);
  t.temperature.cutRows(ubound);
  t.time.cutRows(ubound);
  t.params.cutRows(ubound);
}

void simulate(const Inputs& inputs, double tmax, const std::string& tmaxText,
              const RunHooks& hooks, RunOutput& out) {
  model::Model model(inputs);
  const std::vector<TimeSpan> timespans = buildTimeSpans(model.stateChanges(), tmax);
  sizeResultTables(out.tables, model, tmax, tmaxText);
  SolverChoice choice = buildOptionSet(inputs.settings);
  choice.options.ode.max_rows = recordedRowLimit(model);

  Recorder recorder(model, out.tables);
  runSolver(model, recorder, out.tables, choice.ODESolver, choice.options, timespans,
            inputs.states, hooks, out.solve);
  cutResultTables(out.tables, out.solve.ubound);
}

}  // namespace tavix::sim
