/*
 * Each test writes a small file, passes it to one of the text readers and compares either the
 * values returned or the exact failure message. The readers cover key=value settings, lists of
 * whole numbers, and the records for parameter and state changes. Failures are caught through
 * failureOf, which gives the message as text, so the wording, the file name and the line number
 * are all part of what is fixed here. Blank lines are skipped as data but still count in line
 * numbers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "inputs/readers.hpp"
#include "temp_dir.hpp"

namespace tavix::inputs {
namespace {

using testing::InTempDir;

class Formatted : public InTempDir {};

// A directory that bears the right name is treated like a missing file, and all four readers give
// the same short message, without the file name.
TEST_F(Formatted, MissingFileOrDirectoryIsFileNotFound) {
  std::filesystem::create_directory("dir.ops");
  for (const std::string name : {"none.ops", "dir.ops"}) {
    EXPECT_EQ(failureOf([&] { textreadInts(name); }), "File not found.") << name;
    EXPECT_EQ(failureOf([&] { textreadKeyValues(name); }), "File not found.") << name;
    EXPECT_EQ(failureOf([&] { textreadParamPet(name); }), "File not found.") << name;
    EXPECT_EQ(failureOf([&] { textreadStatePet(name); }), "File not found.") << name;
  }
}

// An empty file exists; a directory with an input's name and an empty name do not.
TEST_F(Formatted, FileExistsOnlyForRegularFiles) {
  write("a.txt", "");
  std::filesystem::create_directory("LD.txt");
  EXPECT_TRUE(fileExists("a.txt"));
  EXPECT_FALSE(fileExists("LD.txt"));
  EXPECT_FALSE(fileExists("b.txt"));
  EXPECT_FALSE(fileExists(""));
}

// Only the first "=" separates, so the fourth line gives the key "key with blank " and the value "
// x = y ". Blanks around both parts are kept, while the carriage return is dropped. A line of
// blanks alone is skipped, and "empty=" gives an empty value rather than a failure.
TEST_F(Formatted, KeyValueSplitsAtFirstEqualsAndKeepsTheRest) {
  write("s.txt", "a=1\n\n  \r\nkey with blank = x = y \r\nempty=\nlast=no line end");
  const KeyValueLines kv = textreadKeyValues("s.txt");
  EXPECT_EQ(kv.keys, (std::vector<std::string>{"a", "key with blank ", "empty", "last"}));
  EXPECT_EQ(kv.values, (std::vector<std::string>{"1", " x = y ", "", "no line end"}));
}

TEST_F(Formatted, KeyValueLineWithoutEqualsFailsNamingLine) {
  write("s.txt", "a=1\n\nsolver ode45\r\n");
  EXPECT_EQ(failureOf([] { textreadKeyValues("s.txt"); }),
            "s.txt, line 3: no \"=\" in the line \"solver ode45\"; settings are written key=value.");
}

TEST_F(Formatted, KeyValueSurvivesNulBytes) {
  // The length 8 is given because a string built from the literal alone would end at the first
  // NUL.
  write("s.txt", std::string("a\0b=c\0d\n", 8));
  const KeyValueLines kv = textreadKeyValues("s.txt");
  ASSERT_EQ(kv.keys.size(), 1u);
  EXPECT_EQ(kv.keys[0], std::string("a\0b", 3));
  EXPECT_EQ(kv.values[0], std::string("c\0d", 3));
}

// Line ends, blanks and tabs separate numbers alike, a leading plus is accepted, and an empty file
// gives an empty list rather than a failure.
TEST_F(Formatted, IntsAreReadInFileOrderAcrossWhiteSpace) {
  write("m.ops", "1\r\n5 \t3\n\n+7\n-2");
  EXPECT_EQ(textreadInts("m.ops"), (std::vector<int>{1, 5, 3, 7, -2}));
  write("e.ops", "");
  EXPECT_TRUE(textreadInts("e.ops").empty());
}

// Text that is no whole number and a whole number that does not fit have different messages. Both
// limits, -2147483648 and 2147483647, are accepted in the fifth case, and only the value one below
// the lower limit fails. A NUL byte appears in the message as \x00, so that it stays visible.
TEST_F(Formatted, IntsRejectOtherTokensNamingFileLineAndText) {
  const struct {
    std::string content, message;
  } cases[] = {
      {"1\n2.5\n", "m.ops, line 2: \"2.5\" is not a whole number."},
      {"1\n\n 3x\n", "m.ops, line 3: \"3x\" is not a whole number."},
      {"99999999999\n",
       "m.ops, line 1: \"99999999999\" is outside the whole numbers from -2147483648 to "
       "2147483647."},
      {"-2147483648 2147483647\n-2147483649",
       "m.ops, line 2: \"-2147483649\" is outside the whole numbers from -2147483648 to "
       "2147483647."},
      {"+-1", "m.ops, line 1: \"+-1\" is not a whole number."},
      {std::string("4\n\0", 3), "m.ops, line 2: \"\\x00\" is not a whole number."},
  };
  for (const auto& c : cases) {
    write("m.ops", c.content);
    EXPECT_EQ(failureOf([] { textreadInts("m.ops"); }), c.message);
  }
}

// Here "1e1" reads as 10 and "inf" as infinity, and the type keeps its letter case. The second
// record switches on at 10 and off at -5 and is still accepted: this reader does not compare the
// two times.
TEST_F(Formatted, ParamPetReadsOneRecordPerNonBlankLine) {
  write("m.pmpt", "3 0 24.5 2 a\n\n  12\t1e1 -5 0.5 F\r\n7 0 1 inf f");
  const ParamPetColumns c = textreadParamPet("m.pmpt");
  EXPECT_EQ(c.param, (std::vector<int>{3, 12, 7}));
  EXPECT_EQ(c.on, (std::vector<double>{0, 10, 0}));
  EXPECT_EQ(c.off, (std::vector<double>{24.5, -5, 1}));
  EXPECT_EQ(c.size, (std::vector<double>{2, 0.5, std::numeric_limits<double>::infinity()}));
  EXPECT_EQ(c.type, (std::vector<char>{'a', 'F', 'f'}));
}

TEST_F(Formatted, StatePetReadsOneRecordPerNonBlankLine) {
  write("m.stpt", "1 12 0.5 a\n17 -0 2 x\n");
  const StatePetColumns c = textreadStatePet("m.stpt");
  EXPECT_EQ(c.state, (std::vector<int>{1, 17}));
  // -0 equals 0 in this comparison, so the sign of the zero is not checked.
  EXPECT_EQ(c.time, (std::vector<double>{12, 0}));
  EXPECT_EQ(c.size, (std::vector<double>{0.5, 2}));
  EXPECT_EQ(c.type, (std::vector<char>{'a', 'x'}));
}

// The number of fields is checked per line, so a short record cannot borrow fields from the next
// one: "2 0 1 a" fails with 4 fields although "a" could not be a number either. A decimal comma, a
// hexadecimal number and a type of several letters are refused by quoting the field at fault.
TEST_F(Formatted, RecordFormatsFailNamingFileAndLine) {
  const struct {
    bool param;
    std::string content, message;
  } cases[] = {
      {true, "1 0 1 2 a\n2 0 1 a\n",
       "m.pmpt, line 2: 4 fields where the format \"%d %f %f %f %c\" needs 5 in the line "
       "\"2 0 1 a\"."},
      {true, "1 0 1 2 a b\n",
       "m.pmpt, line 1: more than 5 fields where the format \"%d %f %f %f %c\" needs 5 in the "
       "line \"1 0 1 2 a b\"."},
      {true, "\n1.5 0 1 2 a\n", "m.pmpt, line 2: \"1.5\" is not a whole number."},
      {true, "1 0 1,5 2 a\n", "m.pmpt, line 1: \"1,5\" is not a number."},
      {true, "1 0 1 2 add\n", "m.pmpt, line 1: the type \"add\" is not a single character."},
      {false, "1 0 1\n", "m.stpt, line 1: 3 fields where the format \"%d %f %f %c\" needs 4 in "
                         "the line \"1 0 1\"."},
      {false, "1 0 zz a\n", "m.stpt, line 1: \"zz\" is not a number."},
      {false, "1 0 1 a\n2 0x1 1 a\n", "m.stpt, line 2: \"0x1\" is not a number."},
  };
  for (const auto& c : cases) {
    // The flag picks both the reader and the file name, which the expected message must carry.
    if (c.param) {
      write("m.pmpt", c.content);
      EXPECT_EQ(failureOf([] { textreadParamPet("m.pmpt"); }), c.message) << c.content;
    } else {
      write("m.stpt", c.content);
      EXPECT_EQ(failureOf([] { textreadStatePet("m.stpt"); }), c.message) << c.content;
    }
  }
}

TEST_F(Formatted, LongLinesAreShortenedInMessages) {
  // A token of 100001 characters would otherwise be quoted whole; the message must stay under 120
  // and mark the omission with dots.
  write("m.ops", std::string(100000, '7') + "x");
  const std::string msg = failureOf([] { textreadInts("m.ops"); });
  EXPECT_LT(msg.size(), 120u);
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(msg.rfind("m.ops, line 1: \"7777", 0), 0u) << msg;
  EXPECT_NE(msg.find("...\" is not a whole number."), std::string::npos) << msg;
}

}  // namespace
}  // namespace tavix::inputs
