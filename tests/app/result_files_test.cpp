/*
 * Checks the text writer from single numbers up to whole files, with the C library's "%f" output
 * as the yardstick. The number tests compare formatFixed with snprintf byte by byte, the layout
 * tests build small tables and read the text back from a TextBuffer, and the fixture tests run
 * writeResultFiles in a temporary directory and read the files it leaves. Expected texts are
 * mostly spelled out; where there are too many values for that, snprintf supplies them.
 */
#include "app/result_files.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "app_fixture.hpp"

namespace tavix {
namespace {

using testing::InTempDir;

// The buffer must hold the longest finite text, that of -DBL_MAX: a sign, 309 digits, the point
// and six decimals, 317 characters, plus the NUL that snprintf adds. A shorter buffer would cut
// the reference text without an error.
std::string printfFixed(double v) {
  char buf[kMaxFixedChars + 8];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

// The end of the text comes from formatFixed's return value, so a wrong length shows up as a
// mismatch and no terminating NUL is relied on.
std::string fastFixed(double v) {
  char buf[kMaxFixedChars];
  return std::string(buf, formatFixed(buf, v));
}

// A null text means that printf alone decides; a literal also pins the bytes themselves. The sign
// survives rounding to zero, so -4e-7 gives "-0.000000". Ties go to the even digit: 0.0078125 lies
// halfway and becomes 0.007812, while 0.0234375 becomes 0.023438. Values such as 0.9999995 sit
// where rounding could carry into the integer digits.
TEST(FormatFixed, EdgeValuesGivePrintfBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* text;
  } cases[] = {
      // 5e-7 is stored just below half of the sixth decimal, its successor
      // just above; k/128 are exact ties at the seventh decimal (to even).
      {0.5, "0.500000"},         {-2.25, "-2.250000"},        {12.75, "12.750000"},
      {12, "12.000000"},         {4e-7, "0.000000"},          {-4e-7, "-0.000000"},
      {-0.0, "-0.000000"},       {0.0, "0.000000"},           {5e-7, "0.000000"},
      {0.0000005, "0.000000"},   {5.000000000000001e-7, "0.000001"},   {0.0000015, "0.000002"},     {0.0078125, "0.007812"},
      {0.0234375, "0.023438"},   {-0.0078125, "-0.007812"},   {1e300, nullptr},
      {DBL_MAX, nullptr},        {-DBL_MAX, nullptr},         {DBL_MIN, "0.000000"},
      {DBL_TRUE_MIN, "0.000000"}, {9007199254740993.0, nullptr}, {1e22, nullptr},
      {2.5e-6, nullptr},         {999999.9999995, nullptr},   {0.9999995, nullptr},
      {nan, "nan"},              {-nan, "-nan"},              {inf, "inf"},
      {-inf, "-inf"},            {999999999999.9999, nullptr}, {1e12, nullptr},
      {-1e12, nullptr},          {0x1p-67, "0.000000"},       {0x1p-20, "0.000001"},
      {4503599627370495.5, nullptr}, {123456789.0000005, nullptr},
  };
  for (const auto& c : cases) {
    const std::string got = fastFixed(c.v);
    EXPECT_EQ(got, printfFixed(c.v)) << "value " << c.v;
    if (c.text) {
      EXPECT_EQ(got, c.text) << "value " << c.v;
    }
  }
}

// The fixed seed lets a failing value be met again on the next run. The five kinds of value take
// turns, 60000 of each, and the loop stops after ten mismatches to keep the log readable.
TEST(FormatFixed, RandomValuesGivePrintfBytes) {
  std::mt19937_64 rng(20261222);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> decade(-12, 30);
  std::uniform_int_distribution<long> micro(-5'000'000'000L, 5'000'000'000L);
  int mismatches = 0;
  for (int i = 0; i < 300'000 && mismatches < 10; ++i) {
    double v = 0;
    switch (i % 5) {
      case 0:  // any bit pattern that is a finite double
        // About one pattern in 2048 has all exponent bits set, which means nan or infinity, so it
        // is drawn again.
        do {
          const std::uint64_t bits = rng();
          std::memcpy(&v, &bits, sizeof v);
        } while (!std::isfinite(v));
        break;
      case 1:  // a spread of magnitudes
        v = unit(rng) * std::pow(10.0, decade(rng));
        break;
      case 2:  // next to a rounding boundary of the sixth decimal
        v = (static_cast<double>(micro(rng)) + 0.5) * 1e-6;
        // One double up or down from the boundary decides the last digit. Bit 3 of i picks the
        // side: i = 2 and 7 step down, i = 12 steps up.
        v = std::nextafter(v, (i & 8) ? 1e300 : -1e300);
        break;
      case 3:  // exact binary fractions: decimal ties at the seventh digit
        v = static_cast<double>(micro(rng)) / 128.0;
        break;
      default:  // exact binary fractions of every magnitude around 1e12
        // The shift by 11 leaves 53 bits, which a double holds exactly, and ldexp only moves the
        // exponent. The value therefore has at most 63 binary places and stays below 2^53.
        v = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 64));
        break;
    }
    if (fastFixed(v) != printfFixed(v)) {
      ++mismatches;
      ADD_FAILURE() << "value " << v << ": " << fastFixed(v) << " vs " << printfFixed(v);
    }
  }
}

// Starts with no rows and lets writableRow add them one at a time. Each inner vector needs at
// least `cols` values, since the copy reads that many without checking.
Table tableOf(std::size_t cols, const std::vector<std::vector<double>>& rows) {
  Table t;
  t.assignZeros(0, cols);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    double* dst = t.writableRow(r);
    for (std::size_t c = 0; c < cols; ++c) dst[c] = rows[r][c];
  }
  return t;
}

std::string rowsText(const Table& t) {
  TextBuffer b;
  appendRows(b, t);
  return std::string(b.view());
}

std::string columnsText(const Table& t) {
  TextBuffer b;
  appendColumns(b, t);
  return std::string(b.view());
}

TEST(ResultLayout, RowsEndEveryValueWithATabAndTheRowWithALineEnd) {
  EXPECT_EQ(rowsText(tableOf(3, {{1, 0.25, 12.5}})), "1.000000\t0.250000\t12.500000\t\n");
  EXPECT_EQ(rowsText(tableOf(2, {{1, 2}, {-3, 4e-7}})),
            "1.000000\t2.000000\t\n-3.000000\t0.000000\t\n");
}

// By rows, a row without columns still gets its line end, so three of them give three empty lines.
// By columns, a line exists only where there is a value, so the same table gives nothing.
TEST(ResultLayout, EmptyTablesAndRowsWithoutColumns) {
  Table none;
  EXPECT_EQ(rowsText(none), "");
  EXPECT_EQ(columnsText(none), "");
  Table noRows;
  noRows.assignZeros(0, 4);
  EXPECT_EQ(rowsText(noRows), "");
  Table noCols;
  noCols.assignZeros(3, 0);
  EXPECT_EQ(rowsText(noCols), "\n\n\n");
  EXPECT_EQ(columnsText(noCols), "");
}

// Only row 1 of four is written, so zeros have to appear both before and after it, and in the
// column layout after the last written row.
TEST(ResultLayout, PreallocatedRowsWriteAsZeros) {
  Table t;
  t.assignZeros(4, 2);
  double* row = t.writableRow(1);
  row[0] = 1.5;
  row[1] = -2;
  EXPECT_EQ(rowsText(t), "0.000000\t0.000000\t\n1.500000\t-2.000000\t\n"
                         "0.000000\t0.000000\t\n0.000000\t0.000000\t\n");
  Table col;
  col.assignZeros(3, 1);
  col.writableRow(0)[0] = 7;
  EXPECT_EQ(columnsText(col), "7.000000\n0.000000\n0.000000\n");
}

TEST(ResultLayout, ColumnsGoColumnByColumnTopToBottom) {
  EXPECT_EQ(columnsText(tableOf(2, {{1, 2}, {3, 4}, {5, 6}})),
            "1.000000\n3.000000\n5.000000\n2.000000\n4.000000\n6.000000\n");
}

// The parameter numbers are integers but print with six decimals like the values below them, one
// column for each parameter.
TEST(ResultLayout, ParamValsStartsWithTheParameterNumbers) {
  TextBuffer b;
  const std::vector<int> numbers{3, 12};
  appendParamVals(b, numbers, tableOf(2, {{0.5, 8}}));
  EXPECT_EQ(b.view(), "3.000000\t12.000000\t\n0.500000\t8.000000\t\n");
}

class ResultFiles : public InTempDir {
 protected:
  // Every feature on: two light channels, temperature, Vern lines, two
  // perturbed parameters, three output codes, two rows.
  void fillTables() {
    s.results = tableOf(3, {{1, 0.25, 12.5}, {-1, 1e-7, 3}});
    s.time = tableOf(1, {{0}, {0.125}});
    s.has_light = true;
    s.light = tableOf(2, {{1, 0.7}, {0, 0.3}});
    s.has_temperature = true;
    s.temperature = tableOf(1, {{20}, {25}});
    // The lines carry their own ends, mixed on purpose: the writer must neither add nor convert
    // any.
    vern = std::vector<std::string>{"line 1\n", "a=1 b=2\r\n", "no line end"};
    s.perturbed_params = {3, 12};
    s.params = tableOf(2, {{0.5, 2}, {0.5, 4}});
  }
  sim::RunTables s;
  // No value means that there is no Vern.txt; an empty list still gives a file of zero bytes.
  std::optional<std::vector<std::string>> vern;
};

TEST_F(ResultFiles, EveryFileHasItsExactBytes) {
  fillTables();
  writeResultFiles(s, vern);
  EXPECT_EQ(read("Time.txt"), "0.000000\n0.125000\n");
  EXPECT_EQ(read("Data.txt"), "1.000000\t0.250000\t12.500000\t\n-1.000000\t0.000000\t3.000000\t\n");
  EXPECT_EQ(read("LD.txt"), "1.000000\t0.700000\t\n0.000000\t0.300000\t\n");
  EXPECT_EQ(read("Temp.txt"), "20.000000\n25.000000\n");
  EXPECT_EQ(read("Vern.txt"), "line 1\na=1 b=2\r\nno line end");
  EXPECT_EQ(read("ParamVals.txt"),
            "3.000000\t12.000000\t\n0.500000\t2.000000\t\n0.500000\t4.000000\t\n");
}

// Comparing the whole directory listing also catches a working file left behind, not just an
// unwanted result file.
TEST_F(ResultFiles, OptionalFilesOnlyUnderTheirConditions) {
  s.results = tableOf(1, {{2}});
  s.time = tableOf(1, {{0}});
  writeResultFiles(s, vern);
  EXPECT_EQ(testing::listDir("."), (std::set<std::string>{"Data.txt", "Time.txt"}));
}

TEST_F(ResultFiles, EmptyVernAndEmptyTablesGiveEmptyFiles) {
  s.results.assignZeros(0, 3);
  s.time.assignZeros(0, 1);
  vern = std::vector<std::string>{};
  s.has_light = true;
  s.light.assignZeros(0, 1);
  writeResultFiles(s, vern);
  for (const char* name : {"Time.txt", "Data.txt", "LD.txt", "Vern.txt"}) {
    EXPECT_TRUE(exists(name)) << name;
    EXPECT_EQ(read(name), "") << name;
  }
}

// The old text is longer than the new one, so writing over it without truncation would leave its
// tail visible.
TEST_F(ResultFiles, ExistingFilesAreReplacedWhole) {
  write("Time.txt", "a much longer old text that must disappear\n");
  s.results = tableOf(1, {{2}});
  s.time = tableOf(1, {{0}});
  writeResultFiles(s, vern);
  EXPECT_EQ(read("Time.txt"), "0.000000\n");
}

// The directory LD.txt blocks one of the names. The old Time.txt must survive and Data.txt must
// not appear, so no name may be replaced until it is known that all can be.
TEST_F(ResultFiles, NameThatCannotBeReplacedFailsNamingItAndNoNameChanges) {
  fillTables();
  write("Time.txt", "old times\n");
  std::filesystem::create_directory("LD.txt");
  const std::string why = failureOf([&] { writeResultFiles(s, vern); });
  EXPECT_NE(why.find("\"LD.txt\""), std::string::npos) << why;
  EXPECT_EQ(read("Time.txt"), "old times\n");
  EXPECT_EQ(testing::listDir("."), (std::set<std::string>{"LD.txt", "Time.txt"}));
}

TEST_F(ResultFiles, LargeTableSpillsAndStaysExact) {
  // more than one spill of the buffer: the bytes must still equal printf's
  const std::size_t rows = 100'000, cols = 22;
  s.results.assignZeros(rows, cols);
  s.time.assignZeros(rows, 1);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-20, 20);
  std::string expected;
  char buf[64];
  for (std::size_t r = 0; r < rows; ++r) {
    double* row = s.results.writableRow(r);
    for (std::size_t c = 0; c < cols; ++c) {
      row[c] = u(rng);
      std::snprintf(buf, sizeof buf, "%f\t", row[c]);
      expected += buf;
    }
    expected += '\n';
  }
  // Guards the purpose of the test: should kSpillBytes grow past half of this text, the test fails
  // here instead of passing without repeated spills.
  ASSERT_GT(expected.size(), 2 * TextBuffer::kSpillBytes);
  writeResultFiles(s, vern);
  // EXPECT_EQ would print both texts on a mismatch, and they run to many megabytes.
  EXPECT_TRUE(read("Data.txt") == expected);
}

}  // namespace
}  // namespace tavix
