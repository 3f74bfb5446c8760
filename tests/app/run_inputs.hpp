// Input sets for app tests: the model files of a shared scenario (model name
// "clock") placed in the working directory, with Settings.txt and the
// optional files written per case.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>

#include "app_fixture.hpp"

namespace tavix::testing {

inline std::filesystem::path scenarioDir(const std::string& name) {
  return std::filesystem::path(TAVIX_DATA_DIR) / "scenarios" / name;
}

inline std::string settingsText(const std::string& solver, double relt = 1e-6, double abst = 1e-8,
                                double maxStep = 1, int refine = 1) {
  std::ostringstream s;
  s.precision(17);
  s << "maxStep=" << maxStep << "\nrelt=" << relt << "\nabst=" << abst << "\nrefine=" << refine
    << "\nsolver=" << solver << "\n";
  return s.str();
}

// Copies the inputs of a scenario into `dir` (writable copies): every file but
// the reference trajectories, about.md and tmax.
inline void copyScenarioInputs(const std::string& scenario, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  for (const auto& e : fs::directory_iterator(scenarioDir(scenario))) {
    const std::string name = e.path().filename().string();
    if (name == "about.md" || name == "tmax" || name.rfind("ref_", 0) == 0) continue;
    writeFile(dir / name, readFile(e.path()));
  }
}

inline std::string scenarioTmax(const std::string& scenario) {
  std::string t = readFile(scenarioDir(scenario) / "tmax");
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return t;
}

}  // namespace tavix::testing
