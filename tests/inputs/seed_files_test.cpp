/*
 * Checks how seed times and seed rows are read from whitespace-separated text, and when the
 * readers delete their file. The cases write files under bare names, which land in the fixture's
 * fresh working directory, then call a reader and look at its result and at what is left on disk.
 * A successful read uses the file up, so a second read of the same name needs a new write; a
 * failed read leaves the file in place. A row is n consecutive values, wherever the lines break.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "inputs/readers.hpp"
#include "temp_dir.hpp"

namespace tavix::inputs {
namespace {

using testing::InTempDir;

class SeedFiles : public InTempDir {
 protected:
  // Rows as the result writer writes them: each value "%f\t", each row "\n".
  static std::string asResultFile(const std::vector<std::vector<double>>& rows) {
    std::string out;
    char buf[64];
    for (const auto& row : rows) {
      for (const double v : row) {
        std::snprintf(buf, sizeof buf, "%f\t", v);
        out += buf;
      }
      out += "\n";
    }
    return out;
  }
};

TEST_F(SeedFiles, ResultFilesReadBackRowForRow) {
  // The values survive the six decimals of "%f" unchanged, so exact equality holds: -0.125 is
  // written as -0.125000. Something like 1e-7 would come back as 0.
  const std::vector<std::vector<double>> data = {
      {0.5, 1.25, -3}, {2, 0, 1e6}, {-0.125, 7, 8}, {1, 2, 3}};
  write("Data.txt", asResultFile(data));
  write("Time.txt", asResultFile({{0}, {0.5}, {1.5}, {24}}));
  EXPECT_EQ(readSeedTimes("Time.txt"), (std::vector<double>{0, 0.5, 1.5, 24}));
  EXPECT_EQ(readSeedData("Data.txt", 3), data);
  EXPECT_FALSE(exists("Time.txt"));
  EXPECT_FALSE(exists("Data.txt"));
}

TEST_F(SeedFiles, SharedSeedScenarioReadsAsOneRowPerTime) {
  const std::filesystem::path dir = std::filesystem::path(TAVIX_DATA_DIR) / "scenarios/bvp_seed";
  if (!std::filesystem::exists(dir / "Data.txt")) GTEST_SKIP() << "no shared seed scenario";
  // Copied because a successful read deletes its file; reading in place would use up the shared
  // scenario.
  for (const char* name : {"Time.txt", "Data.txt", "clock.ops"}) {
    std::filesystem::copy_file(dir / name, name);
  }
  const std::size_t n = textreadInts("clock.ops").size();
  const std::vector<double> times = readSeedTimes("Time.txt");
  const auto rows = readSeedData("Data.txt", n);
  EXPECT_EQ(n, 17u);
  EXPECT_EQ(times.size(), 200u);
  EXPECT_EQ(rows.size(), times.size());
  EXPECT_EQ(times.front(), 0.0);
  EXPECT_EQ(times.back(), 24.0);
}

TEST_F(SeedFiles, GroupsIgnoreLineBreaksAndEmptyFilesGiveNothing) {
  write("Data.txt", "1 2\n3\r\n4\t5 6");
  EXPECT_EQ(readSeedData("Data.txt", 3), (std::vector<std::vector<double>>{{1, 2, 3}, {4, 5, 6}}));
  write("Data.txt", " \n\t\n");
  // No values at all is an empty result, not a row holding 0 of 17.
  EXPECT_TRUE(readSeedData("Data.txt", 17).empty());
  write("Time.txt", "");
  EXPECT_TRUE(readSeedTimes("Time.txt").empty());
  EXPECT_FALSE(exists("Time.txt"));
}

TEST_F(SeedFiles, ParseFailuresNameFileLineAndTextAndKeepTheFile) {
  // In the first case 17 + 3 values leave a second row of 3. The byte count 6 in the third keeps
  // the two NULs, at which a plain literal would end.
  const struct {
    const char* file;
    std::size_t n;  // 0: read as times
    std::string content, message;
  } cases[] = {
      {"Data.txt", 17, asResultFile({std::vector<double>(17, 1.0)}) + "1\t2\t3\t\n",
       "Data.txt, line 2: the last row holds 3 of 17 values."},
      {"Data.txt", 2, "1 2\n3 oops\n", "Data.txt, line 2: \"oops\" is not a number."},
      {"Data.txt", 2, std::string("1 2\n\0\0", 6), "Data.txt, line 2: \"\\x00\\x00\" is not a number."},
      {"Time.txt", 0, "0\n1\nx1\n", "Time.txt, line 3: \"x1\" is not a number."},
  };
  for (const auto& c : cases) {
    write(c.file, c.content);
    if (c.n == 0) {
      EXPECT_EQ(failureOf([&] { readSeedTimes(c.file); }), c.message);
    } else {
      EXPECT_EQ(failureOf([&] { readSeedData(c.file, c.n); }), c.message);
    }
    // the search never ran: the seed stays for a run that mends it
    EXPECT_TRUE(exists(c.file)) << c.file;
  }
}

TEST_F(SeedFiles, MissingFileFailsAndDeletesNothing) {
  // Data.txt is there to show that a missing Time.txt does not cost its neighbour.
  write("Data.txt", "1\n");
  EXPECT_EQ(failureOf([] { readSeedTimes("Time.txt"); }), "Time.txt: file not found.");
  EXPECT_TRUE(exists("Data.txt"));
  EXPECT_EQ(failureOf([] { readSeedData("Missing.txt", 1); }), "Missing.txt: file not found.");
}

TEST_F(SeedFiles, NoOutputsMeansNoValuesFit) {
  write("Data.txt", "");
  EXPECT_TRUE(readSeedData("Data.txt", 0).empty());
  write("Data.txt", "\n1\n");
  EXPECT_EQ(failureOf([] { readSeedData("Data.txt", 0); }),
            "Data.txt, line 2: the run records no outputs, so the seed can hold no values.");
}

}  // namespace
}  // namespace tavix::inputs
