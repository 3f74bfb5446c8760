// The run sequence between reading the inputs and writing the results:
// spans, table sizes, the option set, the row limit, the span loop, the cut.
#include <cmath>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "sim/rules.hpp"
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

// A key of Settings.txt that is the setting but for a byte-order mark,
// blanks or letter case, which make the program pass it by: said in the
// message, since the file seems to hold the setting.
std::string nearKey(const std::vector<std::string>& keys, const std::string& setting) {
  for (const std::string& key : keys) {
    std::string_view k = key;
    const bool bom = k.substr(0, 3) == "\xEF\xBB\xBF";
    if (bom) k.remove_prefix(3);
    const bool blanks = !k.empty() && (k.front() == ' ' || k.front() == '\t' ||
                                       k.back() == ' ' || k.back() == '\t');
    while (!k.empty() && (k.front() == ' ' || k.front() == '\t')) k.remove_prefix(1);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
    if (k.size() != setting.size()) continue;
    bool same = true, exact = true;
    for (std::size_t i = 0; i < k.size(); ++i) {
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      same = same && lower(k[i]) == lower(setting[i]);
      exact = exact && k[i] == setting[i];
    }
    if (!same) continue;
    const std::string why = bom      ? "with a byte-order mark before it"
                            : blanks ? "with blanks around it"
                            : !exact ? "in other letter case"
                                     : "";
    if (why.empty()) continue;
    std::string shown;  // the key with its bytes outside printable ASCII as \xHH
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : key.substr(0, 40)) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 0x20 && c < 0x7F) {
        shown += ch;
      } else {
        shown += "\\x";
        shown += kHex[c >> 4];
        shown += kHex[c & 0xF];
      }
    }
    return " (the file has the key \"" + shown + "\", " + why +
           ": keys are compared whole, byte for byte)";
  }
  return {};
}

[[noreturn]] void notSet(const char* setting, const char* key, const Settings& s) {
  throw Failure("Settings.txt: " + rules::notSet(setting) + nearKey(s.other_keys, key) + ".");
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
  if (!settings.solver) notSet("solver (ODESolver)", "solver", settings);
  SolverChoice choice;
  choice.ODESolver = *settings.solver;
  if (choice.ODESolver == "bvp4c") {
    if (!settings.nmax) notSet("NMax", "NMax", settings);
    choice.options.bvp = true;
    choice.options.bvpset.NMax = *settings.nmax;
    return choice;
  }
  if (!settings.refine) notSet("refine", "refine", settings);
  if (!settings.max_step) notSet("maxStep", "maxStep", settings);
  if (!settings.relt) notSet("relt", "relt", settings);
  if (!settings.abst) notSet("abst", "abst", settings);
  choice.options.ode.not_numbers = settings.not_numbers;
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
