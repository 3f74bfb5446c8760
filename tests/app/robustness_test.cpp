// Whole runs in working directories far from the usual: an .ops file of very
// many codes lowers the rows a run may record (the result tables stay within
// a bounded number of values, and the run ends at once with a message instead
// of filling the memory); a named pipe where a result or the status file goes
// would block its opening for ever, so it is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "app/entry.hpp"
#include "app/run.hpp"
#include "app_fixture.hpp"
#include "model/model.hpp"
#include "run_inputs.hpp"
#include "sim/simulation.hpp"

namespace tavix {
namespace {

TEST(AppRobustness, RecordedRowLimit_BoundsTheValuesOfTheResultTables) {
  struct Case {
    std::size_t ops;
    int ld;
    int temp;
    std::size_t params;
    std::size_t rows;
  };
  const Case cases[] = {
      {22, 1, 0, 0, sim::kMaxRecordedRows},   // a typical run: the row limit decides
      {22, 2, 1, 0, sim::kMaxRecordedValues / 26},  // 22 outputs, 2 lights, temperature, time
      {2000, 1, 1, 3, sim::kMaxRecordedValues / 2006},
      {3, -1, 0, 0, sim::kMaxRecordedRows},   // a light schedule without numbers: no light columns
  };
  for (const Case& c : cases) {
    std::vector<int> perturbed;
    for (std::size_t k = 0; k < c.params; ++k) perturbed.push_back(5 + static_cast<int>(k));
    const model::Model m(
        testing::featureInputs(std::vector<int>(c.ops, 1), c.ld, c.temp > 0, perturbed));
    EXPECT_EQ(sim::recordedRowLimit(m), c.rows) << c.ops << " codes";
  }
}

class AppRobustnessRun : public testing::InTempDir {};

TEST_F(AppRobustnessRun, ManyOutputCodesOverALongSpanEndWithAMessageAtOnce) {
  testing::copyScenarioInputs("ld1212_10d", dir());
  std::string ops;
  for (int k = 0; k < 2000; ++k) ops += std::to_string(1 + k % 56) + "\n";
  write("clock.ops", ops);
  write("Settings.txt", testing::settingsText("ode45"));
  // 2000 codes + 1 light channel + the time: at most 124875 rows, while the
  // span of 1e8 h takes at least 5e7 steps of maxStep = 1 h (more than the
  // rows of narrow runs too, so a run without the bound also ends at once)
  EXPECT_EQ(tavix_05b({"clock", "1e8"}), 0);
  const std::string msg = read("ReturnMsg.txt");
  const std::size_t limit = sim::kMaxRecordedValues / 2002;
  EXPECT_EQ(msg.rfind("The run would record more than " + std::to_string(limit) + " rows (span [0, 1e+08]", 0), 0u)
      << msg;
  EXPECT_NE(msg.find("raise maxStep or lower tmax."), std::string::npos) << msg;
  EXPECT_FALSE(exists("Time.txt"));
}

TEST_F(AppRobustnessRun, PipeNamedLikeAResultFileFailsInsteadOfBlocking) {
  testing::copyScenarioInputs("ld1212_10d", dir());
  write("Settings.txt", testing::settingsText("ode45"));
  ASSERT_EQ(::mkfifo("Data.txt", 0644), 0);
  // the results cannot be written: exit status 4, the inputs kept
  EXPECT_EQ(tavix_05b({"clock", "2"}), 4);
  EXPECT_EQ(read("ReturnMsg.txt").rfind(
                "The result file \"Data.txt\" cannot be created: a pipe, device or socket of that "
                "name is in the way. Nothing of this run was kept and every input is where it "
                "was",
                0),
            0u)
      << read("ReturnMsg.txt");
  // refused before anything is written: no result of this run takes a name
  EXPECT_FALSE(exists("Time.txt"));
  for (const char* input : {"Settings.txt", "Params.txt", "States.txt", "LD.txt"}) {
    EXPECT_TRUE(exists(input)) << input;
  }
}

TEST_F(AppRobustnessRun, PipeNamedLikeTheStatusFileEndsWithExitStatusOne) {
  ASSERT_EQ(::mkfifo("ReturnMsg.txt", 0644), 0);
  EXPECT_EQ(tavix_05b({"clock", "2"}), 1);  // no Settings.txt: the run fails
}

}  // namespace
}  // namespace tavix
