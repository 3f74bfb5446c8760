// Mode dispatch and the status file, through the main function in-process.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "app_fixture.hpp"
#include "run_inputs.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using testing::InTempDir;

const char* const kMissingModelname =
    "Not enough input arguments: modelname is not given (usage: tavix_05b <modelname> <tmax> "
    "[<mode>]).";
const char* const kMissingTmax =
    "Not enough input arguments: tmax is not given (usage: tavix_05b <modelname> <tmax> "
    "[<mode>]).";

// Every file of the working directory with its bytes.
std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(".")) {
    // A subdirectory is recorded by name only, as "<dir>", so changes inside one go unseen when
    // two snapshots are compared.
    files[e.path().filename().string()] = e.is_regular_file() ? testing::readFile(e.path()) : "<dir>";
  }
  return files;
}

class Dispatch : public InTempDir {
 protected:
  void SetUp() override {
    // The base set-up has to come first: it makes the fresh directory and enters it, and the
    // relative names below land there.
    InTempDir::SetUp();
    testing::copyScenarioInputs("ld1212_10d", ".");
    write("Settings.txt", testing::settingsText("ode45"));
    write("clock.stpt", "1 1 0 x\n");
  }
};

TEST_F(Dispatch, WordsThatRunNothingTouchNothing) {
  // The words exclude the program name, and an empty word still counts: {"clock", "2", ""} has
  // three and exits 0, {"clock", "2", "final", ""} has four and exits 2. The mode is matched
  // exactly, so "Run", "run " and " run" start no run.
  const struct {
    std::vector<std::string> words;
    int exit;
    const char* status;  // nullptr: no status file
  } cases[] = {
      {{}, 0, kMissingModelname},
      {{"clock"}, 0, kMissingTmax},
      {{"clock", "2", "final"}, 0, nullptr},
      {{"clock", "", "final"}, 0, nullptr},
      {{"clock", "2", "Run"}, 0, nullptr},
      {{"clock", "2", "run "}, 0, nullptr},
      {{"clock", "2", " run"}, 0, nullptr},
      {{"clock", "2", "FINAL"}, 0, nullptr},
      {{"clock", "2", "final "}, 0, nullptr},
      {{"clock", "2", ""}, 0, nullptr},
      {{"clock", "2", "simulate"}, 0, nullptr},
      {{"clock", "2", "run", "x"}, 2, nullptr},
      {{"clock", "2", "final", ""}, 2, nullptr},
      {{"", "2"}, 0,
       "The model name \"\" is not a plain file name: it must not be empty, contain \"/\" or a "
       "NUL character, or be \".\" or \"..\"."},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.words);
    const auto before = snapshot();
    ::testing::internal::CaptureStderr();
    const int exit = tavix_05b(c.words);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(exit, c.exit) << label;
    auto after = snapshot();
    // An expected status file is checked and then taken out of the snapshot, so the comparison
    // below covers the other files. Where none is expected it stays in, and its presence fails
    // that comparison.
    if (c.status) {
      ASSERT_TRUE(after.count("ReturnMsg.txt")) << label;
      EXPECT_EQ(after["ReturnMsg.txt"], c.status) << label;
      after.erase("ReturnMsg.txt");
    }
    EXPECT_EQ(after, before) << label;
    if (c.exit == 2) {
      EXPECT_EQ(err,
                "Run-time Error: File: tavix_05b Line: 1 Column: 1 The function \"tavix_05b\" was "
                "called with more than the declared number of inputs (3).\n")
          << label;
    } else {
      EXPECT_EQ(err, "") << label;
    }
    // The cases share one directory. A message left here would enter the next case's snapshot and
    // could pass for its own; removing an absent file is no error.
    fs::remove("ReturnMsg.txt");
  }
}

TEST_F(Dispatch, ThirdWordRunIsTheSameAsTwoWords) {
  std::map<std::string, std::string> results[2];
  const std::vector<std::string> words[2] = {{"clock", "2"}, {"clock", "2", "run"}};
  for (int k = 0; k < 2; ++k) {
    // A complete run deletes inputs it has read, so each command line gets its own copy of the
    // set-up files. The second pass also sees case0, which the "<dir>" test skips.
    const fs::path sub = "case" + std::to_string(k);
    fs::create_directory(sub);
    for (const auto& [name, bytes] : snapshot()) {
      if (bytes != "<dir>") testing::writeFile(sub / name, bytes);
    }
    fs::current_path(sub);
    EXPECT_EQ(tavix_05b(words[k]), 0);
    results[k] = snapshot();
    fs::current_path("..");
  }
  // Without these two checks, a pair of runs that both failed or did nothing would also compare
  // equal.
  EXPECT_TRUE(results[0].count("Data.txt"));
  EXPECT_FALSE(results[0].count("ReturnMsg.txt"));
  EXPECT_EQ(results[0], results[1]);
}

TEST_F(Dispatch, StatusFileHoldsTheMessageWithItsLineBreaksAndNothingAfter) {
  // The slash gets the name refused; the line break is there to show up unchanged in the message.
  EXPECT_EQ(tavix_05b({"a/\nb", "2"}), 0);
  EXPECT_EQ(read("ReturnMsg.txt"),
            "The model name \"a/\nb\" is not a plain file name: it must not be empty, contain "
            "\"/\" or a NUL character, or be \".\" or \"..\".");
}

TEST_F(Dispatch, SecondFailureReplacesTheFirstMessage) {
  // This first message is longer than the second, so a file overwritten without being truncated
  // would keep a tail and fail the exact comparison.
  EXPECT_EQ(tavix_05b({"a/very/long/model/name/that/fails", "2"}), 0);
  EXPECT_EQ(tavix_05b({"clock"}), 0);
  EXPECT_EQ(read("ReturnMsg.txt"), kMissingTmax);
}

TEST_F(Dispatch, SuccessfulRunLeavesAnEarlierStatusFileInPlace) {
  write("ReturnMsg.txt", "from an earlier run");
  EXPECT_EQ(tavix_05b({"clock", "2"}), 0);
  EXPECT_EQ(read("ReturnMsg.txt"), "from an earlier run");
  // Shows that the run really took place, so the old message survived a completed run and not an
  // idle call.
  EXPECT_TRUE(exists("Data.txt"));
}

TEST_F(Dispatch, StatusFileThatCannotBeWrittenGoesToStderrWithExit1) {
  // A directory of that name cannot be opened as a file for writing, which forces the fallback:
  // stderr must then carry both the file's name and the message meant for it.
  fs::create_directory("ReturnMsg.txt");
  ::testing::internal::CaptureStderr();
  const int exit = tavix_05b({"clock"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(exit, 1);
  EXPECT_NE(err.find("ReturnMsg.txt"), std::string::npos) << err;
  EXPECT_NE(err.find(kMissingTmax), std::string::npos) << err;
}

}  // namespace
}  // namespace tavix
