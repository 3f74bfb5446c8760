#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "app/run_state.hpp"
#include "inputs/readers.hpp"
#include "temp_dir.hpp"

namespace tavix::inputs {
namespace {

using testing::InTempDir;

class ModelInputs : public InTempDir {
 protected:
  void writeRequired() {
    write("m.ops", "1\n5\n3\n");
    write("Params.txt", "0.5\n2\n3e1\n");
    write("States.txt", "1\n2\n");
  }
  static std::vector<std::vector<double>> rowsOf(const Table& t) {
    std::vector<std::vector<double>> out(t.rows(), std::vector<double>(t.cols()));
    for (std::size_t r = 0; r < t.rows(); ++r) {
      for (std::size_t c = 0; c < t.cols(); ++c) out[r][c] = t.at(r, c);
    }
    return out;
  }
};

using Rows = std::vector<std::vector<double>>;

TEST_F(ModelInputs, RequiredFilesFillRunStateAndOnlyOpsIsKept) {
  writeRequired();
  const std::vector<double> State_Vals = readModelInputs("m");
  EXPECT_EQ(runState().OPREQUIRED, (std::vector<int>{1, 5, 3}));
  EXPECT_EQ(runState().PARAM_VALS, (std::vector<double>{0.5, 2, 30}));
  EXPECT_EQ(State_Vals, (std::vector<double>{1, 2}));
  EXPECT_TRUE(exists("m.ops"));
  EXPECT_FALSE(exists("Params.txt"));
  EXPECT_FALSE(exists("States.txt"));
}

TEST_F(ModelInputs, NumbersSpreadOverLinesGiveTheSameColumn) {
  writeRequired();
  write("Params.txt", "1 2\t3\r\n\n4\n 5 6   ");
  write("States.txt", "-0 1e999\n7");
  const std::vector<double> State_Vals = readModelInputs("m");
  EXPECT_EQ(runState().PARAM_VALS, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(State_Vals.size(), 3u);
  EXPECT_TRUE(std::signbit(State_Vals[0]));
  EXPECT_EQ(State_Vals[1], std::numeric_limits<double>::infinity());
}

TEST_F(ModelInputs, ParamsReadingStopsAtTheFirstTextThatIsNoNumber) {
  writeRequired();
  write("Params.txt", "1 2\n3,5 4\n");
  write("States.txt", std::string("9\0 8", 4));
  const std::vector<double> State_Vals = readModelInputs("m");
  EXPECT_EQ(runState().PARAM_VALS, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(State_Vals, (std::vector<double>{9}));
  EXPECT_FALSE(exists("Params.txt"));
}

TEST_F(ModelInputs, NoOptionalFilesGiveZeroFlagsAndEmptyTables) {
  writeRequired();
  std::filesystem::create_directory("LD.txt");  // a directory counts as absent
  readModelInputs("m");
  const RunState& rs = runState();
  EXPECT_EQ(rs.HAS_LD, 0);
  EXPECT_EQ(rs.HAS_TEMP, 0);
  EXPECT_EQ(rs.HAS_VERN, 0);
  EXPECT_TRUE(rs.LD_DEF.empty());
  EXPECT_EQ(rs.LD_DEF.rows(), 0u);
  EXPECT_TRUE(rs.TEMP_DEF.empty());
  EXPECT_TRUE(rs.VERN_VALS.empty());
  EXPECT_TRUE(std::filesystem::is_directory("LD.txt"));
}

TEST_F(ModelInputs, LightScheduleOneRowPerLineWithNumbers) {
  const struct {
    const char* name;
    std::string content;
    int has_ld;
    Rows rows;
  } cases[] = {
      {"three a line, blank line, final line end", "0 1 0.5\n\n12 0 0\n", 2, {{0, 1, 0.5}, {12, 0, 0}}},
      {"CRLF and tabs, no final line end", "0\t1\r\n \r\n6\t0", 1, {{0, 1}, {6, 0}}},
      {"line stops at text", "0 1 x 7\n5 0 # comment\n", 1, {{0, 1}, {5, 0}}},
      {"no numbers", "\n  \n", -1, {}},
      {"empty file", "", -1, {}},
      {"time only", "0\n24\n", 0, {{0}, {24}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRequired();
    write("LD.txt", c.content);
    readModelInputs("m");
    EXPECT_EQ(runState().HAS_LD, c.has_ld);
    EXPECT_EQ(rowsOf(runState().LD_DEF), c.rows);
    EXPECT_FALSE(exists("LD.txt"));
  }
}

TEST_F(ModelInputs, LightScheduleCountMismatchFailsAndKeepsTheFile) {
  writeRequired();
  write("LD.txt", "0 1 0\n\n6 0\n");
  write("Temp.txt", "0 20\n");
  EXPECT_EQ(failureOf([] { readModelInputs("m"); }),
            "LD.txt, line 3: 2 numbers, but the rows before hold 3; every line holds a time and "
            "one value per light channel.");
  EXPECT_TRUE(exists("LD.txt"));
  EXPECT_TRUE(exists("Temp.txt"));
  EXPECT_FALSE(exists("Params.txt"));  // read before the failure: stays deleted
  EXPECT_FALSE(exists("States.txt"));
}

TEST_F(ModelInputs, TemperatureNumbersAreTakenTwoAtATime) {
  const struct {
    const char* name;
    std::string content;
    Rows rows;
  } cases[] = {
      {"pairs across lines", "0 20 12\n25\n", {{0, 20}, {12, 25}}},
      {"one pair a line, CRLF", "0 20\r\n12 25\r\n", {{0, 20}, {12, 25}}},
      {"single number: one row of one column", "7\n", {{7}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRequired();
    write("Temp.txt", c.content);
    readModelInputs("m");
    EXPECT_EQ(runState().HAS_TEMP, 1);
    EXPECT_EQ(rowsOf(runState().TEMP_DEF), c.rows);
    EXPECT_FALSE(exists("Temp.txt"));
  }
}

TEST_F(ModelInputs, TemperatureFailuresNameLineAndTextAndKeepTheFile) {
  const struct {
    std::string content, message;
  } cases[] = {
      {"0 20\n12 25\n24\n",
       "Temp.txt, line 3: the time \"24\" has no temperature: the file holds 5 numbers, which do "
       "not make pairs of time and temperature."},
      {"0 20\n12 warm\n",
       "Temp.txt, line 2: \"warm\" is not a number; the file holds pairs of time and "
       "temperature."},
      {std::string("0 20\n\0", 6),
       "Temp.txt, line 2: \"\\x00\" is not a number; the file holds pairs of time and "
       "temperature."},
  };
  for (const auto& c : cases) {
    writeRequired();
    write("LD.txt", "0 1\n");
    write("Temp.txt", c.content);
    write("Vern.txt", "v\n");
    EXPECT_EQ(failureOf([] { readModelInputs("m"); }), c.message);
    EXPECT_FALSE(exists("LD.txt"));  // read before the failure
    EXPECT_TRUE(exists("Temp.txt"));
    EXPECT_TRUE(exists("Vern.txt"));  // not reached
  }
}

TEST_F(ModelInputs, PassThroughLinesKeepTheirBytesAndLineEnds) {
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"three lines", "a b\nline two\n3\n", {"a b\n", "line two\n", "3\n"}},
      {"CRLF and no final line end", "x\r\ny\r\nlast", {"x\r\n", "y\r\n", "last"}},
      {"blank lines and NUL", std::string("\n\0\n\n", 4), {"\n", std::string("\0\n", 2), "\n"}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRequired();
    write("Vern.txt", c.content);
    readModelInputs("m");
    EXPECT_EQ(runState().HAS_VERN, 1);
    EXPECT_EQ(runState().VERN_VALS, c.lines);
    std::string joined;
    for (const std::string& l : runState().VERN_VALS) joined += l;
    EXPECT_EQ(joined, c.content);
    EXPECT_FALSE(exists("Vern.txt"));
  }
}

TEST_F(ModelInputs, MissingRequiredFilesFailInReadingOrder) {
  // missing .ops: the system's own message, nothing deleted
  write("Params.txt", "1");
  write("States.txt", "1");
  EXPECT_EQ(failureOf([] { readModelInputs("m"); }), "File not found.");
  EXPECT_TRUE(exists("Params.txt"));
  EXPECT_TRUE(exists("States.txt"));

  // missing Params.txt: States.txt untouched
  std::filesystem::remove("Params.txt");
  write("m.ops", "1\n");
  EXPECT_EQ(failureOf([] { readModelInputs("m"); }), "Params.txt: file not found.");
  EXPECT_TRUE(exists("States.txt"));

  // a directory named States.txt: Params.txt consumed already
  write("Params.txt", "1");
  std::filesystem::remove("States.txt");
  std::filesystem::create_directory("States.txt");
  write("LD.txt", "0 1\n");
  EXPECT_EQ(failureOf([] { readModelInputs("m"); }), "States.txt: file not found.");
  EXPECT_FALSE(exists("Params.txt"));
  EXPECT_TRUE(exists("LD.txt"));
  EXPECT_TRUE(exists("m.ops"));
}

TEST_F(ModelInputs, UnreadableParamsFailsNamingTheFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the super-user";
  writeRequired();
  std::filesystem::permissions("Params.txt", std::filesystem::perms::none);
  EXPECT_EQ(failureOf([] { readModelInputs("m"); }),
            "Params.txt: cannot be read (Permission denied).");
}

TEST_F(ModelInputs, PipeNamedLikeAnInputIsRefusedWithoutBlocking) {
  writeRequired();
  std::filesystem::remove("Params.txt");
  ASSERT_EQ(::mkfifo("Params.txt", 0600), 0);
  EXPECT_EQ(failureOf([] { readModelInputs("m"); }),
            "Params.txt: not a regular file, cannot be read.");
  // an optional input that is a pipe counts as absent
  std::filesystem::remove("Params.txt");
  writeRequired();
  ASSERT_EQ(::mkfifo("Vern.txt", 0600), 0);
  readModelInputs("m");
  EXPECT_EQ(runState().HAS_VERN, 0);
}

}  // namespace
}  // namespace tavix::inputs
