/*
 * These tests put a model's input files in a temporary directory, read them into an Inputs value,
 * and check both the values and which files remain. Reading goes in a fixed order: the .ops file,
 * Params.txt, States.txt, LD.txt, Temp.txt, then Vern.txt. Each file except .ops is deleted once
 * its own reading succeeds, so a failure leaves the file at fault and those after it, while
 * earlier ones are gone. The last test covers readInputs, which also takes the settings and the
 * change files and can read another directory without deleting anything.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "inputs/readers.hpp"
#include "temp_dir.hpp"

namespace tavix::inputs {
namespace {

using testing::InTempDir;

class ModelInputs : public InTempDir {
 protected:
  static std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }
  // The smallest set that reads without failure. Reading consumes two of these files, so tests
  // that read in a loop must call this before each round.
  void writeRequired() {
    write("m.ops", "1\n5\n3\n");
    write("Params.txt", "0.5\n2\n3e1\n");
    write("States.txt", "1\n2\n");
  }
  // An absent table and an empty one both come back as no rows, so callers check has_value()
  // separately when the difference matters.
  static std::vector<std::vector<double>> rowsOf(const std::optional<Grid>& t) {
    if (!t) return {};
    std::vector<std::vector<double>> out(t->rows, std::vector<double>(t->cols));
    for (std::size_t r = 0; r < t->rows; ++r) {
      for (std::size_t c = 0; c < t->cols; ++c) out[r][c] = (*t)(r, c);
    }
    return out;
  }
  // the light channels a run sees: columns less the time column, 0 without
  // a schedule
  static int channels(const Inputs& in) {
    // A file that is present but holds no numbers has 0 columns and gives -1, which keeps it apart
    // from both an absent schedule and one with times only, which give 0.
    return in.light ? static_cast<int>(in.light->cols) - 1 : 0;
  }
  // Reads by relative name in the current directory and consumes the files, so a second call needs
  // them written again.
  static Inputs readIn(const std::string& modelname = "m") {
    Inputs in;
    readModelInputs(modelname, in);
    return in;
  }
};

using Rows = std::vector<std::vector<double>>;

// Three parameters and two states are enough here: a file with fewer numbers than the model reads
// is not a failure of reading.
TEST_F(ModelInputs, RequiredFilesFillTheInputsAndOnlyOpsIsKept) {
  writeRequired();
  const Inputs in = readIn();
  EXPECT_EQ(in.outputs, (std::vector<int>{1, 5, 3}));
  EXPECT_EQ(in.params, (std::vector<double>{0.5, 2, 30}));
  EXPECT_EQ(in.states, (std::vector<double>{1, 2}));
  EXPECT_TRUE(exists("m.ops"));
  EXPECT_FALSE(exists("Params.txt"));
  EXPECT_FALSE(exists("States.txt"));
}

TEST_F(ModelInputs, NumbersSpreadOverLinesGiveTheSameColumn) {
  writeRequired();
  write("Params.txt", "1 2\t3\r\n\n4\n 5 6   ");
  // 1e999 is too large for a double and is taken as infinity, not refused.
  write("States.txt", "-0 1e999\n7");
  const Inputs in = readIn();
  const std::vector<double>& State_Vals = in.states;
  EXPECT_EQ(in.params, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // Stops the test before the indexing below if a value is missing.
  ASSERT_EQ(State_Vals.size(), 3u);
  // Only the sign bit can tell -0 from 0, as the two compare equal.
  EXPECT_TRUE(std::signbit(State_Vals[0]));
  EXPECT_EQ(State_Vals[1], std::numeric_limits<double>::infinity());
}

TEST_F(ModelInputs, ParamsReadingStopsAtTheFirstTextThatIsNoNumber) {
  // after the numbers the model reads, text ends the reading (a note, say)
  writeRequired();
  // With 70 numbers ahead of it, the "3" of "3,5" still counts as the 71st, reading stops at the
  // comma, and the 4 after it is never taken.
  std::string params;
  for (int k = 1; k <= 70; ++k) params += std::to_string(k) + "\n";
  write("Params.txt", params + "3,5 4\n");
  std::string states;
  for (int k = 1; k <= 17; ++k) states += "9 ";
  // Seventeen nines and one more make 18 states; the NUL ends the reading, so the 8 is lost. The
  // explicit length of 4 keeps the NUL and what follows it in the string.
  write("States.txt", states + std::string("9\0 8", 4));
  const Inputs in = readIn();
  EXPECT_EQ(in.params.size(), 71u);  // "3" of "3,5"
  EXPECT_EQ(in.states.size(), 18u);
  // Stopping early at text still counts as a successful reading, so the file is consumed.
  EXPECT_FALSE(exists("Params.txt"));
}

// The same kind of text that ends the reading quietly after the 70th parameter or 17th state is a
// failure before it. In "1 2" followed by "3,5 4" the numbers 1, 2 and 3 are taken, so the message
// quotes ",5" and counts 3 before it. A token such as "0.5-0.1" could be split into two numbers,
// and has its own message instead.
TEST_F(ModelInputs, TextBeforeTheNumbersTheModelReadsFailsNamingLineAndText) {
  const struct {
    const char* file;
    std::string content, message;
  } cases[] = {
      {"Params.txt", "1 2\n3,5 4\n",
       "Params.txt, line 2: \",5\" is not a number; the model reads 70 parameters and the file "
       "holds 3 before it."},
      {"States.txt", std::string("9\0 8", 4),
       "States.txt, line 1: \"\\x00\" is not a number; the model reads 17 states and the file "
       "holds 1 before it."},
      {"Params.txt", "1\n2\n1.2.3\n4\n",
       "Params.txt, line 3: \"1.2.3\" holds more than one number: numbers are separated by "
       "blanks, tabs or line ends."},
      {"States.txt", "0.5-0.1\n", "States.txt, line 1: \"0.5-0.1\" holds more than one number: "
                                   "numbers are separated by blanks, tabs or line ends."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // A case that fails at States.txt has already consumed Params.txt, so both are written again
    // before the case's own content replaces one.
    writeRequired();
    write(c.file, c.content);
    EXPECT_EQ(failureOf([] { readIn(); }), c.message);
    EXPECT_TRUE(exists(c.file));  // its reading failed: it stays
  }
}

TEST_F(ModelInputs, NoOptionalFilesGiveZeroFlagsAndEmptyTables) {
  writeRequired();
  std::filesystem::create_directory("LD.txt");  // a directory counts as absent
  const Inputs in = readIn();
  EXPECT_FALSE(in.light.has_value());
  EXPECT_FALSE(in.temperature.has_value());
  EXPECT_FALSE(in.vern.has_value());
  EXPECT_TRUE(std::filesystem::is_directory("LD.txt"));
}

// Every line with numbers is a row, its first number being the time. Text ends the reading of its
// own line only: "0 1 x 7" gives {0, 1} and loses the 7, and the next line is read as usual. A
// present but empty file still gives a table, with no rows, and is consumed.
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
    const Inputs in = readIn();
    ASSERT_TRUE(in.light.has_value());
    EXPECT_EQ(channels(in), c.has_ld);
    EXPECT_EQ(rowsOf(in.light), c.rows);
    EXPECT_FALSE(exists("LD.txt"));
  }
}

TEST_F(ModelInputs, LightScheduleCountMismatchFailsAndKeepsTheFile) {
  writeRequired();
  write("LD.txt", "0 1 0\n\n6 0\n");
  write("Temp.txt", "0 20\n");
  EXPECT_EQ(failureOf([] { readIn(); }),
            "LD.txt, line 3: 2 numbers, but the rows before hold 3; every line holds a time and "
            "one value per light channel.");
  EXPECT_TRUE(exists("LD.txt"));
  EXPECT_TRUE(exists("Temp.txt"));
  EXPECT_FALSE(exists("Params.txt"));  // read before the failure: stays deleted
  EXPECT_FALSE(exists("States.txt"));
}

// Unlike the light schedule, line ends mean nothing here: "0 20 12" and then "25" give the rows
// {0, 20} and {12, 25}. A lone number is accepted as a table of one row and one column.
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
    const Inputs in = readIn();
    ASSERT_TRUE(in.temperature.has_value());
    EXPECT_EQ(rowsOf(in.temperature), c.rows);
    EXPECT_FALSE(exists("Temp.txt"));
  }
}

// An odd count fails once there is more than one number: 5 numbers leave the time 24 without a
// partner. Text fails wherever it stands, with no early end as in the light schedule.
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
    // Each failing round has consumed Params.txt, States.txt and LD.txt, so the whole set is
    // written anew.
    writeRequired();
    write("LD.txt", "0 1\n");
    write("Temp.txt", c.content);
    write("Vern.txt", "v\n");
    EXPECT_EQ(failureOf([] { readIn(); }), c.message);
    EXPECT_FALSE(exists("LD.txt"));  // read before the failure
    EXPECT_TRUE(exists("Temp.txt"));
    EXPECT_TRUE(exists("Vern.txt"));  // not reached
  }
}

// Each element keeps its own line end, and a last line without one stays without. A NUL does not
// end a line.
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
    const Inputs in = readIn();
    ASSERT_TRUE(in.vern.has_value());
    EXPECT_EQ(*in.vern, c.lines);
    // Joining the lines must give back the file exactly, which shows that no byte is lost or added
    // between them.
    std::string joined;
    for (const std::string& l : *in.vern) joined += l;
    EXPECT_EQ(joined, c.content);
    EXPECT_FALSE(exists("Vern.txt"));
  }
}

// Each stage takes away one file and shows which of the others were already consumed, which fixes
// the reading order. A missing .ops file gives a message without a name, whereas Params.txt and
// States.txt are named.
TEST_F(ModelInputs, MissingRequiredFilesFailInReadingOrder) {
  // missing .ops: the system's own message, nothing deleted
  write("Params.txt", "1");
  write("States.txt", "1");
  EXPECT_EQ(failureOf([] { readIn(); }), "File not found.");
  EXPECT_TRUE(exists("Params.txt"));
  EXPECT_TRUE(exists("States.txt"));

  // missing Params.txt: States.txt untouched
  std::filesystem::remove("Params.txt");
  // The .ops file now exists, so the reading gets as far as Params.txt.
  write("m.ops", "1\n");
  EXPECT_EQ(failureOf([] { readIn(); }), "Params.txt: file not found.");
  EXPECT_TRUE(exists("States.txt"));

  // a directory named States.txt: Params.txt consumed already
  write("Params.txt", "1");
  std::filesystem::remove("States.txt");
  // The directory fails just as a missing file does, but only after Params.txt has been read and
  // deleted.
  std::filesystem::create_directory("States.txt");
  write("LD.txt", "0 1\n");
  EXPECT_EQ(failureOf([] { readIn(); }), "States.txt: file not found.");
  EXPECT_FALSE(exists("Params.txt"));
  EXPECT_TRUE(exists("LD.txt"));
  EXPECT_TRUE(exists("m.ops"));
}

TEST_F(ModelInputs, UnreadableParamsFailsNamingTheFile) {
  // The super-user can open a file with no permissions, so the expected failure would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the super-user";
  writeRequired();
  std::filesystem::permissions("Params.txt", std::filesystem::perms::none);
  EXPECT_EQ(failureOf([] { readIn(); }),
            "Params.txt: cannot be read (Permission denied).");
}

// Opening a pipe for plain reading waits until something opens it for writing. Nothing here does,
// so a reader that simply opened the file would hang the test; the type has to be noticed first.
TEST_F(ModelInputs, PipeNamedLikeAnInputIsRefusedWithoutBlocking) {
  writeRequired();
  // mkfifo fails if the name is already taken.
  std::filesystem::remove("Params.txt");
  ASSERT_EQ(::mkfifo("Params.txt", 0600), 0);
  EXPECT_EQ(failureOf([] { readIn(); }),
            "Params.txt: not a regular file, cannot be read.");
  // an optional input that is a pipe is refused too: taken as absent, the
  // run would go on without it
  std::filesystem::remove("Params.txt");
  // The pipe had to be removed before this: writing to the name would open the pipe itself and
  // wait for a reader.
  writeRequired();
  ASSERT_EQ(::mkfifo("Vern.txt", 0600), 0);
  EXPECT_EQ(failureOf([] { readIn(); }),
            "Vern.txt is a named pipe, not a file: it cannot be read as the text passed through. "
            "Remove it, or put the file in its place.");
}

// A directory read from elsewhere without consuming: the same values as the
// consuming read of the program, every file left byte for byte, and the
// messages name the files as the program does, without the directory.
TEST_F(ModelInputs, ReadingAnotherDirectoryWithoutConsumingChangesNothing) {
  namespace fs = std::filesystem;
  fs::create_directory("wd");
  // The set includes the settings and both change files, which readInputs takes in as well. The
  // empty envFile value must arrive as an empty string.
  const std::map<std::string, std::string> files = {
      {"Settings.txt", "solver=ode23\nrelt=1e-4\nenvFile=\n"},
      {"m.ops", "1\n5\n"},
      {"Params.txt", "0.5 2 3\n"},
      {"States.txt", "1\n2\n"},
      {"LD.txt", "0 1 0.5\n12 0 0\n"},
      {"Temp.txt", "0 20\n"},
      {"Vern.txt", "a\r\nb"},
      {"m.pmpt", "2 1 3 0.5 f\n"},
      {"m.stpt", "1 6 0 a\n"},
  };
  for (const auto& [name, bytes] : files) write("wd/" + name, bytes);

  const Inputs kept = readInputs("m", WorkDir("wd"), Consume::No);
  // A trailing slash on the directory must make no difference to the result.
  const Inputs keptSlash = readInputs("m", WorkDir("wd/"), Consume::No);
  for (const auto& [name, bytes] : files) EXPECT_EQ(read("wd/" + name), bytes) << name;
  EXPECT_EQ(kept, keptSlash);

  // The consuming read works in the current directory, so the test steps into it. It has to come
  // after the two other reads, as it deletes most of the files they need.
  fs::current_path("wd");
  const Inputs consumed = readInputs("m");
  fs::current_path("..");
  EXPECT_EQ(kept, consumed);
  EXPECT_EQ(kept.settings.solver, "ode23");
  EXPECT_EQ(kept.settings.env_file, "");
  // The optional tables must be present before light is dereferenced below.
  ASSERT_TRUE(kept.light && kept.temperature && kept.vern);
  EXPECT_EQ(kept.light->values, (std::vector<double>{0, 1, 0.5, 12, 0, 0}));
  EXPECT_EQ(kept.param_changes.size(), 1u);
  EXPECT_EQ(kept.state_changes.size(), 1u);
  // Of the nine files, only the .ops, .pmpt and .stpt files survive the consuming read.
  EXPECT_EQ(listing("wd"), (std::set<std::string>{"m.ops", "m.pmpt", "m.stpt"}));

  fs::create_directory("other");
  write("other/Settings.txt", "solver=ode45\n");
  write("other/m.ops", "1\n");
  // The settings and .ops files are enough to reach Params.txt, and the message names it without
  // the directory "other".
  EXPECT_EQ(failureOf([] { readInputs("m", WorkDir("other"), Consume::No); }),
            "Params.txt: file not found.");
  EXPECT_EQ(failureOf([] { readInputs("../m", WorkDir("other"), Consume::No); }).rfind(
                "The model name \"../m\" is not a plain file name", 0),
            0u);
  // Neither failure may delete the settings when consuming is switched off.
  EXPECT_TRUE(exists("other/Settings.txt"));
}

}  // namespace
}  // namespace tavix::inputs
