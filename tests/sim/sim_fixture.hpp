// A run filled by hand from the 12:12 light/dark scenario, without the input
// readers: parameters, initial state, light schedule and output codes, and
// the Model, tables and Recorder built from them.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <memory>

#include "common/failure.hpp"
#include "common/format.hpp"
#include "inputs/readers.hpp"
#include "model/model.hpp"
#include "sim/simulation.hpp"
#include "tavix/tavix.hpp"

namespace simtest {

inline std::string scenarioFile(const std::string& name) {
  return std::string(TAVIX_DATA_DIR) + "/scenarios/ld1212_10d/" + name;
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

// The hooks of a search that reads and deletes the seed files of the
// working directory, as the program does.
inline tavix::RunHooks seedFileHooks() {
  tavix::RunHooks hooks;
  hooks.seed = [](std::size_t n) {
    tavix::Seed seed;
    seed.time = tavix::inputs::readSeedTimes("Time.txt");
    for (const auto& r : tavix::inputs::readSeedData("Data.txt", n)) {
      seed.data.values.insert(seed.data.values.end(), r.begin(), r.end());
      ++seed.data.rows;
    }
    seed.data.cols = n;
    return seed;
  };
  return hooks;
}

// One run: its inputs, and the Model, tables and Recorder that build() makes
// from them.
struct Run {
  tavix::Inputs in;
  std::unique_ptr<tavix::model::Model> model;
  tavix::sim::RunTables tables;
  std::unique_ptr<tavix::sim::Recorder> recorder;
  tavix::RunHooks hooks = seedFileHooks();

  // The scenario's inputs (no perturbations); returns the initial state.
  std::vector<double> loadScenario() {
    in = {};
    for (double c : readColumn(scenarioFile("clock.ops"))) in.outputs.push_back(static_cast<int>(c));
    in.params = readColumn(scenarioFile("Params.txt"));
    tavix::Grid light;
    for (const auto& r : readRows(scenarioFile("LD.txt"))) {
      light.cols = r.size();
      light.values.insert(light.values.end(), r.begin(), r.end());
      ++light.rows;
    }
    in.light = light;
    model.reset();
    return readColumn(scenarioFile("States.txt"));
  }
  // A fresh Model, empty tables and a fresh Recorder from the inputs.
  void build() {
    recorder.reset();
    model = std::make_unique<tavix::model::Model>(in);
    tables = {};
    recorder = std::make_unique<tavix::sim::Recorder>(*model, tables);
  }
  // build(), then the tables as the run sequence sizes them: 50 rows per 24 h.
  void sizeTables(double tmax) {
    build();
    tavix::sim::sizeResultTables(tables, *model, tmax, "tmax");
  }
  tavix::model::Model& m() {
    if (!model) build();
    return *model;
  }
  std::size_t cursor() const { return recorder ? recorder->nextRow() : 0; }
  int WriteData(double t, std::span<const double> y, const std::string& flag) {
    m();
    return recorder->write(t, y, flag);
  }
  tavix::sim::SolveOutcome runSolver(const std::string& name, const tavix::sim::OptionSet& options,
                                     const std::vector<tavix::sim::TimeSpan>& spans,
                                     std::vector<double> y0) {
    m();
    tavix::sim::SolveOutcome out;
    tavix::sim::runSolver(*model, *recorder, tables, name, options, spans, std::move(y0), hooks,
                          out);
    return out;
  }
};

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

}  // namespace simtest
