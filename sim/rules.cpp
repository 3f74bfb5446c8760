/*
 * Builds the message texts for broken rules; callers test for an empty string and add the location
 * in front. The checks are independent except for one chain: seedTimeProblems calls
 * firstNotFinite, which calls finite, and these first two name the field themselves. notSet checks
 * nothing: its caller has already found the setting missing.
 */
#include "sim/rules.hpp"

#include <cmath>

#include "common/format.hpp"
#include "inputs/readers.hpp"
#include "model/model.hpp"
#include "sim/simulation.hpp"
#include "tavix/tavix.hpp"

namespace tavix::sim::rules {

// Has no closing period, since run.cpp may append a note about a similar key before it ends the
// sentence.
std::string notSet(std::string_view key) {
  std::string t = "value for ";
  t += key;
  return t + " is not set";
}

std::string solver(std::string_view name) {
  for (const std::string& n : solverNames()) {
    // The match is exact, so other letter case or a stray blank makes a name unknown.
    if (n == name) return {};
  }
  std::string m = "Unknown solver \"";
  m += name;
  m += "\": use one of ";
  const std::vector<std::string> names = solverNames();
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) m += ", ";
    m += names[k];
  }
  return m + ".";
}

std::string positive(double v) {
  // Tested first because infinity would pass v > 0; NaN fails the negated comparison below.
  if (std::isinf(v)) return "must be a finite number > 0.";
  if (!(v > 0)) return "must be a number > 0.";
  return {};
}

std::string refine(double v) {
  // The negated comparison also refuses NaN; 2.5 fails because its floor is 2.
  if (!(v >= 1) || std::isinf(v) || v != std::floor(v)) return "must be a whole number >= 1.";
  if (v > kMaxRefine) {
    return "must be at most " + std::to_string(kMaxRefine) +
           " output points per step; lower refine.";
  }
  return {};
}

std::string nmax(std::string_view text) {
  const double v = inputs::textToNumber(text);
  if (!std::isfinite(v) || v != std::floor(v) || v < kMinNMax) {
    return "must be a whole number of mesh points, at least " + std::to_string(kMinNMax) + ".";
  }
  return {};
}

std::string paramCount(std::size_t params) { return model::paramCountRule(params); }

std::string stateCount(std::size_t states) {
  if (states == static_cast<std::size_t>(kStates)) return {};
  return "the model has " + std::to_string(kStates) + " states.";
}

std::string finite(double v) { return std::isfinite(v) ? std::string() : "must be a finite number."; }

std::string windowEnd(double v) {
  return std::isnan(v) ? "must be a number (a NaN window is never in force)." : std::string();
}

std::string outputCode(int code) {
  if (code >= 1 && code <= kOutputCodes) return {};
  return "must be an output code from 1 to " + std::to_string(kOutputCodes) + ".";
}

std::string paramNumber(int param, std::size_t params) {
  // Without the lower bound, 0 would pass the unsigned comparison.
  if (param >= 1 && static_cast<std::size_t>(param) <= params) return {};
  return "must be a parameter number from 1 to " + std::to_string(params) + ".";
}

std::string stateNumber(int state) {
  if (state >= 1 && state <= kStates) return {};
  return "must be a state number from 1 to " + std::to_string(kStates) + ".";
}

std::string firstNotFinite(const std::string& field, const double* values, std::size_t n,
                           std::size_t cols) {
  for (std::size_t k = 0; k < n; ++k) {
    const std::string broken = finite(values[k]);
    if (broken.empty()) continue;
    std::string m = field;
    m += '[';
    // Values lie row by row: with cols = 3, k = 5 gives [1][2]. cols = 0 means a plain list and
    // must not reach the division.
    m += std::to_string(cols == 0 ? k : k / cols);
    if (cols != 0) {
      m += "][";
      m += std::to_string(k % cols);
    }
    m += "] = ";
    m += formatNumber(values[k]);
    m += ": ";
    return m + broken;
  }
  return {};
}

std::vector<std::string> seedTimeProblems(const std::vector<double>& t) {
  std::vector<std::string> problems;
  // Does not return here, so a short seed holding a NaN gets both messages.
  if (t.size() < 2) {
    problems.push_back("seed_time: " + std::to_string(t.size()) +
                       " values: must hold at least 2 (about one cycle).");
  }
  const std::string notFinite = firstNotFinite("seed_time", t.data(), t.size(), 0);
  if (!notFinite.empty()) {
    problems.push_back(notFinite);
    // Order is not judged once a value is not finite, as a comparison with NaN would report a
    // false order problem.
    return problems;
  }
  for (std::size_t i = 1; i < t.size(); ++i) {
    // Equal times fail too: 0, 5, 5, 3 reports seed_time[2], and the break leaves the later 3
    // unreported.
    if (!(t[i] > t[i - 1])) {
      problems.push_back("seed_time[" + std::to_string(i) + "] = " + formatNumber(t[i]) +
                         ": must be above the time before it (" + formatNumber(t[i - 1]) +
                         "): times must increase strictly.");
      break;
    }
  }
  return problems;
}

}  // namespace tavix::sim::rules
