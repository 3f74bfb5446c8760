// The inputs a run consumes stay in place while it runs and are deleted when
// its outcome is final: exactly the files that consuming each one as it was
// read would have deleted, no more, no fewer.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/entry.hpp"
#include "app_fixture.hpp"
#include "run_inputs.hpp"

namespace tavix {
namespace {

class ConsumedInputs : public testing::InTempDir {};

TEST_F(ConsumedInputs, EachOutcomeLeavesTheFilesOfItsStep) {
  using Names = std::set<std::string>;
  struct Case {
    const char* name;
    const char* scenario;
    const char* stpt;       // nullptr: none
    const char* states;     // nullptr: the scenario's
    std::string message;    // "" : no status file
    Names left;
  };
  const Case cases[] = {
      {"complete run", "ld1212_10d", nullptr, nullptr, "",
       {"Data.txt", "LD.txt", "Time.txt", "clock.ops"}},
      {"States.txt fails its read", "ld1212_10d", nullptr, "1 2 abc\n",
       "States.txt, line 1: \"abc\" is not a number; the model reads 17 states and the file holds "
       "2 before it.",
       {"LD.txt", "States.txt", "clock.ops", "ReturnMsg.txt"}},
      // the second search finds the seed its first consumed gone, as ever
      {"two limit-cycle searches", "bvp_seed", "1 12 0 x\n", nullptr, "Time.txt: file not found.",
       {"clock.ops", "clock.stpt", "ReturnMsg.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : testing::fs::directory_iterator(".")) testing::fs::remove_all(e.path());
    testing::copyScenarioInputs(c.scenario, dir());
    if (c.stpt) write("clock.stpt", c.stpt);
    if (c.states) write("States.txt", c.states);
    ASSERT_EQ(tavix_05b({"clock", testing::scenarioTmax(c.scenario)}), 0);
    if (c.message.empty()) {
      EXPECT_FALSE(exists("ReturnMsg.txt")) << read("ReturnMsg.txt");
    } else {
      EXPECT_EQ(read("ReturnMsg.txt"), c.message);
    }
    EXPECT_EQ(testing::listDir("."), c.left);
  }
}

}  // namespace
}  // namespace tavix
