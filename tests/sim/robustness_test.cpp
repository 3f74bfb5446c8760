// Work limits met by mistake: the message names the setting to change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/simulation.hpp"
#include "sim_fixture.hpp"

namespace {

using tavix::Failure;
using tavix::sim::OptionSet;
using tavix::sim::runSolver;

// The tolerances hold the steps far below maxStep, but each step records
// `refine` rows: lowering refine is the remedy the message must name first.
TEST(SimRobustness, RowLimit_FarBelowMaxStepWithRefineNamesRefine) {
  simtest::Run run;
  const std::vector<double> y0 = run.loadScenario();
  run.sizeTables(24);
  OptionSet o = simtest::odeOptions(100, 1e-6, 1e-8, 4);
  o.ode.max_rows = 120;
  const std::string why = run.runSolver("ode45", o, {{0, 24}}, y0).early_end;
  EXPECT_NE(why.find("ode45 stopped the span [0, 24] at t = "), std::string::npos) << why;
  EXPECT_NE(why.find("far below maxStep = 100 h; lower refine (4 rows per step), loosen relt/abst"),
            std::string::npos)
      << why;
  EXPECT_EQ(run.cursor(), 120u);
}

}  // namespace
