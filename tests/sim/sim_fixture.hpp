// A run state filled by hand from the 12:12 light/dark scenario, without the
// input readers: parameters, initial state, light schedule and output codes.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/run_state.hpp"
#include "model/model.hpp"
#include "sim/simulation.hpp"

namespace simtest {

inline std::string scenarioFile(const std::string& name) {
  return std::string(TAVIX_SHARED_DIR) + "/scenarios/ld1212_10d/" + name;
}

// Lines of whitespace-separated numbers.
inline std::vector<std::vector<double>> readRows(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<double> row;
    double v;
    while (ls >> v) row.push_back(v);
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

inline std::vector<double> readColumn(const std::string& path) {
  std::vector<double> col;
  for (const auto& r : readRows(path)) col.insert(col.end(), r.begin(), r.end());
  return col;
}

// The outputs of the scenario: the 17 states in state order, then the rate
// codes 14, 15, 24, 32, 39. Columns 0..16 of a recorded row are the state.
inline constexpr int kStateColumns = 17;

// Fresh run state and model caches with the scenario's inputs; returns the
// initial state.
inline std::vector<double> loadScenario() {
  tavix::runState() = {};
  tavix::model::resetCaches();
  tavix::RunState& rs = tavix::runState();
  for (double c : readColumn(scenarioFile("clock.ops"))) rs.OPREQUIRED.push_back(static_cast<int>(c));
  rs.PARAM_VALS = readColumn(scenarioFile("Params.txt"));
  const auto ld = readRows(scenarioFile("LD.txt"));
  rs.LD_DEF.assignZeros(0, 0);
  for (const auto& r : ld) rs.LD_DEF.appendRow(r);
  rs.HAS_LD = static_cast<int>(rs.LD_DEF.cols()) - 1;
  return readColumn(scenarioFile("States.txt"));
}

// The result tables as the run sequence sizes them: 50 rows per 24 h.
inline void sizeTables(double tmax) {
  tavix::RunState& rs = tavix::runState();
  const auto numRows = static_cast<std::size_t>(tmax * 50 / 24);
  rs.OUTPUT.assign(rs.OPREQUIRED.size(), 0.0);
  rs.RESULTS.assignZeros(numRows, rs.OPREQUIRED.size());
  rs.TIME_POINTS.assignZeros(numRows, 1);
  if (rs.HAS_LD > 0) rs.LD_CYCLE.assignZeros(numRows, static_cast<std::size_t>(rs.HAS_LD));
  if (rs.HAS_TEMP > 0) rs.TEMP_CYCLE.assignZeros(numRows, 1);
  if (!rs.PETURBED_PARAMS.empty()) rs.PARAMETERS.assignZeros(numRows, rs.PETURBED_PARAMS.size());
}

inline tavix::sim::OptionSet odeOptions(double maxStep = 1, double relt = 1e-6, double abst = 1e-8,
                                        double refine = 1) {
  tavix::sim::OptionSet o;
  o.ode.maxStep = maxStep;
  o.ode.relt = relt;
  o.ode.abst = abst;
  o.ode.refine = refine;
  return o;
}

inline std::vector<double> row(const tavix::Table& t, std::size_t r) {
  std::vector<double> v(t.cols());
  for (std::size_t c = 0; c < t.cols(); ++c) v[c] = t.at(r, c);
  return v;
}

inline std::size_t cursor() { return tavix::runState().kept.next_row; }

}  // namespace simtest
