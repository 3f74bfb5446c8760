#include "app/run.hpp"

#include <cmath>
#include <string_view>

#include "app/result_files.hpp"

namespace tavix {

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

void checkModelName(const std::string& modelname) {
  const bool plain = !modelname.empty() && modelname != "." && modelname != ".." &&
                     modelname.find('/') == std::string::npos &&
                     modelname.find('\0') == std::string::npos;
  if (!plain) {
    throw Failure("The model name " + quoted(modelname) +
                  " is not a plain file name: it must not be empty, contain \"/\" or a NUL "
                  "character, or be \".\" or \"..\".");
  }
}

std::vector<sim::TimeSpan> buildTimeSpans(const std::vector<StatePet>& pets, double tmax) {
  std::vector<sim::TimeSpan> spans;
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

std::size_t sizeResultTables(RunState& s, double tmax, const std::string& tmaxText) {
  if (std::isnan(tmax)) throw Failure("tmax " + quoted(tmaxText) + " is not a number.");
  if (std::isinf(tmax)) {
    throw Failure("tmax " + quoted(tmaxText) +
                  " is infinite: the run would never end; give a finite end time in hours.");
  }
  const std::size_t numOps = s.OPREQUIRED.size();
  s.OUTPUT.assign(numOps, 0.0);

  const double estimate = estimatedRows(tmax);
  const std::size_t numRows =
      estimate < 1 ? 0
                   : static_cast<std::size_t>(estimate < kMaxPreallocatedRows ? estimate
                                                                              : kMaxPreallocatedRows);
  s.RESULTS.assignZeros(numRows, numOps);
  s.TIME_POINTS.assignZeros(numRows, 1);
  if (s.HAS_LD > 0) s.LD_CYCLE.assignZeros(numRows, static_cast<std::size_t>(s.HAS_LD));
  if (s.HAS_TEMP > 0) s.TEMP_CYCLE.assignZeros(numRows, 1);
  if (!s.PETURBED_PARAMS.empty()) s.PARAMETERS.assignZeros(numRows, s.PETURBED_PARAMS.size());
  return numRows;
}

SolverChoice buildOptionSet(const inputs::Settings& settings) {
  if (!settings.solver) notSet("solver (ODESolver)");
  SolverChoice choice;
  choice.ODESolver = *settings.solver;
  if (choice.ODESolver == "bvp4c") {
    if (!settings.NMax) notSet("NMax");
    choice.options.bvp = true;
    choice.options.bvpset.NMax = *settings.NMax;
    return choice;
  }
  if (!settings.refine) notSet("refine");
  if (!settings.maxStep) notSet("maxStep");
  if (!settings.relt) notSet("relt");
  if (!settings.abst) notSet("abst");
  choice.options.ode.refine = *settings.refine;
  choice.options.ode.maxStep = *settings.maxStep;
  choice.options.ode.relt = *settings.relt;
  choice.options.ode.abst = *settings.abst;
  return choice;
}

std::size_t recordedRowLimit(const RunState& s) {
  const std::size_t width = s.OPREQUIRED.size() + (s.HAS_LD > 0 ? static_cast<std::size_t>(s.HAS_LD) : 0) +
                            (s.HAS_TEMP > 0 ? 1 : 0) + s.PETURBED_PARAMS.size() + 1;
  const std::size_t byValues = sim::kMaxRecordedValues / width;
  return byValues < sim::kMaxRecordedRows ? (byValues > 0 ? byValues : 1) : sim::kMaxRecordedRows;
}

void cutResultTables(RunState& s, std::size_t ubound) {
  s.RESULTS.cutRows(ubound);
  s.LD_CYCLE.cutRows(ubound);
  s.TEMP_CYCLE.cutRows(ubound);
  s.TIME_POINTS.cutRows(ubound);
  s.PARAMETERS.cutRows(ubound);
}

void DoCalculations(const std::string& /*modelname*/) {}

void final(const std::string& /*modelname*/) {}

void run(const std::string& modelname, const std::string& tmax) {
  // Before anything is read or deleted: the name becomes part of file names.
  checkModelName(modelname);
  RunState& s = runState();

  const inputs::Settings settings = inputs::readSettings();
  const double tmaxValue = inputs::textToNumber(tmax);
  const std::vector<double> State_Vals = inputs::readModelInputs(modelname);
  inputs::readPerturbations(modelname);

  const std::vector<sim::TimeSpan> timespans = buildTimeSpans(s.STATE_PET, tmaxValue);
  sizeResultTables(s, tmaxValue, tmax);
  SolverChoice choice = buildOptionSet(settings);
  choice.options.ode.max_rows = recordedRowLimit(s);

  const sim::SolveOutcome outcome =
      sim::runSolver(choice.ODESolver, choice.options, timespans, State_Vals);

  cutResultTables(s, outcome.ubound);
  writeResultFiles(s);
  if (s.ENVFILE) DoCalculations(modelname);

  // A span cut short still leaves its rows in the result files; the status
  // file says where and why the run ended early.
  if (!outcome.early_end.empty()) throw Failure(outcome.early_end);
}

}  // namespace tavix
