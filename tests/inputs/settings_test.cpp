/*
 * Gives readSettings whole Settings.txt texts and compares the fields of the Settings it returns.
 * The fields are optional, which separates a key that never appeared from one with an empty or
 * unusable value: the first stays unset, the second is set to an empty text or to NaN. A plain
 * read consumes the file, while Consume::No or a parse failure keeps it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "common/failure.hpp"
#include "inputs/readers.hpp"
#include "temp_dir.hpp"

namespace tavix::inputs {
namespace {

using testing::InTempDir;

class SettingsFile : public InTempDir {};

constexpr const char* kFull =
    "maxStep=0.5\nrelt=1e-6\nabst=1e-8\nrefine=4\nsolver=ode45\nNMax=5000\n";

// One text and the fields expected from it, where nullopt means the field must stay unset. The
// initialisers are positional: four numbers, then solver, NMax and envFile.
struct SettingsCase {
  const char* name;
  std::string content;
  std::optional<double> maxStep, relt, abst, refine;
  std::optional<std::string> solver, NMax;
  std::optional<std::string> envFile;
};

TEST_F(SettingsFile, KeysMatchExactlyAndTheLastOccurrenceWins) {
  using std::nullopt;
  // A line splits at its first "=", so "envFile=a=b" gives "a=b". Text values keep their blanks ("
  // ode45"), numbers do not (" 1e-3 " is 0.001).
  const SettingsCase cases[] = {
      {"all keys", kFull, 0.5, 1e-6, 1e-8, 4, "ode45", "5000", nullopt},
      {"no known key", "MaxStep=1\nfoo=bar\n", nullopt, nullopt, nullopt, nullopt, nullopt,
       nullopt, nullopt},
      {"letter case differs", "Solver=ode45\nmaxstep=1\nnmax=3\nENVFILE=x\n", nullopt, nullopt,
       nullopt, nullopt, nullopt, nullopt, nullopt},
      {"blank before =", "solver =ode45\nmaxStep =1\n", nullopt, nullopt, nullopt, nullopt,
       nullopt, nullopt, nullopt},
      {"blank after = stays in text values", "solver= ode45\n", nullopt, nullopt, nullopt,
       nullopt, " ode45", nullopt, nullopt},
      {"duplicate solver", "solver=ode15s\nrelt=1\nsolver=ode45\n", nullopt, 1, nullopt, nullopt,
       "ode45", nullopt, nullopt},
      {"envFile with empty value", "envFile=\n", nullopt, nullopt, nullopt, nullopt, nullopt,
       nullopt, ""},
      {"envFile with value", "envFile=a=b\n", nullopt, nullopt, nullopt, nullopt, nullopt,
       nullopt, "a=b"},
      {"bvp4c without number keys", "solver=bvp4c\nNMax=1e4\n", nullopt, nullopt, nullopt,
       nullopt, "bvp4c", "1e4", nullopt},
      {"CRLF line ends", "maxStep=2\r\nsolver=ode23\r\nNMax=10\r\n", 2, nullopt, nullopt, nullopt,
       "ode23", "10", nullopt},
      {"number with blanks around", "relt= 1e-3 \n", nullopt, 1e-3, nullopt, nullopt, nullopt,
       nullopt, nullopt},
      {"empty file", "", nullopt, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous pass consumed the file, so it is written anew for each case.
    write("Settings.txt", c.content);
    const Settings s = readSettings();
    EXPECT_EQ(s.max_step, c.maxStep);
    EXPECT_EQ(s.relt, c.relt);
    EXPECT_EQ(s.abst, c.abst);
    EXPECT_EQ(s.refine, c.refine);
    EXPECT_EQ(s.solver, c.solver);
    // NMax stays text at this stage: "1e4" is compared as written and not as 10000.
    EXPECT_EQ(s.nmax, c.NMax);
    EXPECT_EQ(s.env_file, c.envFile);
    EXPECT_FALSE(exists("Settings.txt"));
  }
}

TEST_F(SettingsFile, NonNumberGivesNaNWithoutError) {
  write("Settings.txt", "maxStep=fast\nrelt=\nabst=1e-8x\nrefine=nan\nsolver=ode45\n");
  const Settings s = readSettings();
  // The fields must be set before they are dereferenced below. NaN never equals itself, hence
  // isnan instead of a comparison.
  ASSERT_TRUE(s.max_step && s.relt && s.abst && s.refine);
  EXPECT_TRUE(std::isnan(*s.max_step));
  EXPECT_TRUE(std::isnan(*s.relt));
  EXPECT_TRUE(std::isnan(*s.abst));
  EXPECT_TRUE(std::isnan(*s.refine));
  EXPECT_EQ(s.solver, "ode45");
}

TEST_F(SettingsFile, MissingFileIsFileNotFound) {
  // This message names no file, unlike the parse errors, which begin with "Settings.txt, line".
  EXPECT_EQ(failureOf([] { readSettings(); }), "File not found.");
}

TEST_F(SettingsFile, ReadingWithoutConsumingKeepsTheFile) {
  write("Settings.txt", kFull);
  // A default WorkDir finds the file in the current directory, here the temporary one.
  EXPECT_EQ(readSettings(WorkDir(), Consume::No).solver, "ode45");
  EXPECT_EQ(read("Settings.txt"), kFull);
}

TEST_F(SettingsFile, UnparsableFileFailsAndIsKept) {
  // The first line is valid, but one bad line fails the whole read.
  write("Settings.txt", "solver=ode45\nrelt 1e-3\n");
  EXPECT_EQ(failureOf([] { readSettings(); }),
            "Settings.txt, line 2: no \"=\" in the line \"relt 1e-3\"; settings are written "
            "key=value.");
  EXPECT_TRUE(exists("Settings.txt"));
}

}  // namespace
}  // namespace tavix::inputs
