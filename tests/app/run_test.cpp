// The run sequence in-process: which inputs are consumed, which stay, which
// result files appear, and where each failure stops it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "app_fixture.hpp"
#include "ref_compare.hpp"
#include "run_inputs.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using testing::InTempDir;
using Names = std::set<std::string>;

// The text mixes a plain line end, a carriage return pair and a last line with no line end at all,
// so the comparison with the written Vern.txt fails if a run adds, drops or converts a line end.
const char* const kVern = "clock model version line 1\nsecond line: a=1 b=2\r\nthird line ends here";

// Fixture whose helpers use bare file names and so act on the current directory; a test starts
// with the full input set in place and changes only what its case needs.
class RunSequence : public InTempDir {
 protected:
  // Every kind of input: two light channels, temperature, Vern lines, a
  // parameter window that changes nothing (factor 1) and a state change that
  // changes nothing (adds 0), an envFile setting.
  void SetUp() override {
    // The base set-up comes first because the inputs are written relative to the current
    // directory.
    InTempDir::SetUp();
    placeInputs();
  }
  // Kept apart from SetUp so that the failure table can lay out the same inputs again for each
  // case. The scenario is copied first; the writes after it then replace files of the same name.
  static void placeInputs() {
    testing::copyScenarioInputs("ld1212_10d", ".");
    // Each row is a time and two light values: 1 and 0.5 from t = 0, 0 and 0.25 from t = 1. A run
    // to t = 2 must therefore start with the first pair and end with the second.
    write("LD.txt", "0\t1\t0.5\n1\t0\t0.25\n");
    write("Temp.txt", "0 20 1.5 25\n");
    write("Vern.txt", kVern);
    // Parameter 5 has two windows and 12 has one, yet ParamVals.txt is expected to have just two
    // columns, headed 5 and 12.
    write("clock.pmpt", "5 0.5 1.5 1 f\n12 0 100 1 f\n5 0 100 1 f\n");
    // The change at t = 1 splits a run to t = 2 into two spans without altering the states.
    write("clock.stpt", "1 1 0 x\n");
    write("Settings.txt", testing::settingsText("ode45") + "envFile=env.mat\n");
  }
  // LD.txt, Temp.txt and Vern.txt are listed here and also turn up after a successful run, because
  // results are written under those same names.
  static const Names& consumed() {
    static const Names n{"Settings.txt", "Params.txt", "States.txt", "LD.txt", "Temp.txt",
                         "Vern.txt"};
    return n;
  }
  static const Names& kept() {
    static const Names n{"clock.ops", "clock.pmpt", "clock.stpt"};
    return n;
  }
  // Runs mode "run" and returns the status file ("" when there is none).
  static std::string runMode(const std::string& model, const std::string& tmax,
                             int exit = 0) {
    EXPECT_EQ(tavix_05b({model, tmax}), exit);
    // A missing status file and an empty one both give "", so a test that must tell them apart
    // also checks the directory listing.
    return exists("ReturnMsg.txt") ? read("ReturnMsg.txt") : std::string();
  }
};

TEST_F(RunSequence, SuccessConsumesInputsKeepsModelFilesAndWritesEveryResult) {
  EXPECT_EQ(runMode("clock", "2"), "");
  // The listing is compared whole, so a leftover Settings.txt or a stray ReturnMsg.txt fails the
  // test too.
  EXPECT_EQ(testing::listDir("."),
            (Names{"clock.ops", "clock.pmpt", "clock.stpt", "Time.txt", "Data.txt", "LD.txt",
                   "Temp.txt", "Vern.txt", "ParamVals.txt"}));

  const auto time = testing::lines(read("Time.txt"));
  const std::size_t n = time.size();
  ASSERT_GT(n, 3u);
  EXPECT_EQ(time.front(), "0.000000");
  EXPECT_EQ(time.back(), "2.000000");
  EXPECT_EQ(testing::lines(read("Data.txt")).size(), n);
  EXPECT_EQ(testing::lines(read("Temp.txt")).size(), n);

  const auto ld = testing::lines(read("LD.txt"));
  ASSERT_EQ(ld.size(), n);
  EXPECT_EQ(ld.front(), "1.000000\t0.500000\t");
  EXPECT_EQ(ld.back(), "0.000000\t0.250000\t");

  EXPECT_EQ(read("Vern.txt"), kVern);

  const auto pv = testing::lines(read("ParamVals.txt"));
  // One line more than the recorded rows: the first holds the parameter numbers.
  ASSERT_EQ(pv.size(), n + 1);
  EXPECT_EQ(pv[0], "5.000000\t12.000000\t");

  // 22 output codes: every Data.txt line holds 22 values, each with its tab
  const auto data = testing::lines(read("Data.txt"));
  for (const std::string& line : data) {
    ASSERT_EQ(std::count(line.begin(), line.end(), '\t'), 22) << line;
    ASSERT_EQ(line.back(), '\t');
  }
  // rows follow one another in time across the span boundary at t = 1
  const auto t = testing::numbersOf(read("Time.txt"));
  // Equal neighbours pass this check, so t = 1 may be recorded by both spans; only a step back in
  // time fails.
  EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
}

TEST_F(RunSequence, EachFailureStopsAtItsStepWithTheFilesOfThatStep) {
  const Names all = [] {
    Names n = consumed();
    n.insert(kept().begin(), kept().end());
    return n;
  }();
  const Names afterReading = kept();
  // The files left show how far the run got. A bad model name leaves all nine inputs, a missing
  // clock.ops costs only Settings.txt, a missing States.txt also Params.txt, and a bad tmax or
  // setting is reported once all six consumable inputs are gone.
  const struct {
    const char* name;
    std::function<void()> setup;
    std::string model, tmax;
    std::string message;  // exact; "*text" means: contains text
    Names left;
    int exit = 0;  // the exit status: 0 unless the results cannot be written (4)
  } cases[] = {
      {"model name not plain", [] {}, "../clock", "2",
       "*The model name \"../clock\" is not a plain file name", all},
      {"no Settings.txt", [] { fs::remove("Settings.txt"); }, "clock", "2", "File not found.",
       [&] {
         Names n = all;
         n.erase("Settings.txt");
         return n;
       }()},
      {"no .ops file", [] { fs::remove("clock.ops"); }, "clock", "2", "File not found.",
       {"Params.txt", "States.txt", "LD.txt", "Temp.txt", "Vern.txt", "clock.pmpt",
        "clock.stpt"}},
      {"no States.txt", [] { fs::remove("States.txt"); }, "clock", "2", "*States.txt",
       {"clock.ops", "LD.txt", "Temp.txt", "Vern.txt", "clock.pmpt", "clock.stpt"}},
      {"tmax not a number", [] {}, "clock", "abc", "tmax \"abc\" is not a number.",
       afterReading},
      {"tmax empty", [] {}, "clock", "", "tmax \"\" is not a number.", afterReading},
      {"tmax infinite", [] {}, "clock", "Inf", "*tmax \"Inf\" is infinite", afterReading},
      {"refine and abst missing",
       [] { write("Settings.txt", "maxStep=1\nrelt=1e-6\nsolver=ode45\n"); }, "clock", "2",
       "Settings.txt: value for refine is not set.", afterReading},
      {"no known keys", [] { write("Settings.txt", "Solver=ode45\nrelt =1\n"); }, "clock", "2",
       "Settings.txt: value for solver (ODESolver) is not set (the file has the key \"Solver\", "
       "in other letter case: keys are compared whole, byte for byte).",
       afterReading},
      {"bvp4c needs only NMax", [] { write("Settings.txt", "solver=bvp4c\n"); }, "clock", "2",
       "Settings.txt: value for NMax is not set.", afterReading},
      {"solver name in other case", [] { write("Settings.txt", testing::settingsText("ODE45")); },
       "clock", "2", "*ODE45", afterReading},
      // the results take their names together or not at all: no Time.txt, and
      // every input stays for the run to be repeated
      {"result file cannot be created", [] { fs::create_directory("Data.txt"); }, "clock", "2",
       "*\"Data.txt\" cannot be created: Is a directory. Nothing of this run was kept and every "
       "input is where it was",
       [&] {
         // The directory made by the set-up counts as an entry of the listing.
         Names n = all;
         n.insert("Data.txt");
         return n;
       }(),
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    placeInputs();
    // Runs after the inputs are placed, since it deletes or overwrites some of them.
    c.setup();
    const std::string msg = runMode(c.model, c.tmax, c.exit);
    // Reads the first character, so a message in the table must not be empty.
    if (c.message.front() == '*') {
      EXPECT_NE(msg.find(c.message.substr(1)), std::string::npos) << msg;
    } else {
      EXPECT_EQ(msg, c.message);
    }
    Names left = testing::listDir(".");
    // Dropped because the message check above already covers it.
    left.erase("ReturnMsg.txt");
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(RunSequence, NaNTmaxWithStatePerturbationsStillFailsAtSizing) {
  write("clock.stpt", "1 1 0 x\n1 3 0 x\n");
  EXPECT_EQ(runMode("clock", "not a time"), "tmax \"not a time\" is not a number.");
  // Here the status file is part of the expected listing, unlike in the failure table.
  EXPECT_EQ(testing::listDir("."), (Names{"ReturnMsg.txt", "clock.ops", "clock.pmpt", "clock.stpt"}));
}

TEST_F(RunSequence, BackwardSpanAndEarlyPerturbationRecordEveryRowOnce) {
  // spans [0 1.5], [1.5 0.5], [0.5 2]: the middle one runs backward
  write("clock.stpt", "1 1.5 0 x\n1 0.5 0 x\n");
  EXPECT_EQ(runMode("clock", "2"), "");
  const auto time = testing::lines(read("Time.txt"));
  EXPECT_EQ(time.front(), "0.000000");
  EXPECT_EQ(time.back(), "2.000000");
  // Only the row counts are compared, not the order: times fall from 1.5 to 0.5 in the middle
  // span.
  EXPECT_EQ(testing::lines(read("Data.txt")).size(), time.size());
}

}  // namespace
}  // namespace tavix
