// The result tables: logical zero rows, growth across storage blocks, cutting.
#include <gtest/gtest.h>

#include <vector>

#include "common/failure.hpp"
#include "common/table.hpp"

using tavix::Table;

TEST(Table, RowsWrittenAcrossBlocksKeepTheirValues) {
  for (std::size_t cols : {std::size_t{1}, std::size_t{22}, std::size_t{40000}}) {
    Table t;
    t.assignZeros(3, cols);
    // The quotient plus one is more rows than one block's worth of values, and three times that
    // spans several blocks. For a row wider than kBlockValues the quotient is 0 and n is 3 * 1 + 5
    // = 8.
    const std::size_t n = 3 * (Table::kBlockValues / cols + 1) + 5;  // several blocks
    for (std::size_t r = 0; r < n; ++r) {
      // The table starts with 3 rows, so asking for row 3 and beyond is what makes it grow.
      double* row = t.writableRow(r);
      for (std::size_t c = 0; c < cols; ++c) row[c] = static_cast<double>(r * 7 + c);
    }
    ASSERT_EQ(t.rows(), n);
    for (std::size_t r = 0; r < n; r += 97) {
      EXPECT_EQ(t.at(r, cols - 1), static_cast<double>(r * 7 + cols - 1)) << cols << " cols";
    }
  }
}

TEST(Table, PreallocatedRowsReadAsZerosAndCutNeverExtends) {
  Table t;
  t.assignZeros(100000000, 3);  // costs nothing until written
  EXPECT_EQ(t.storedRows(), 0u);
  EXPECT_EQ(t.at(99999999, 2), 0.0);
  t.writableRow(5)[1] = 4.5;
  EXPECT_EQ(t.at(5, 1), 4.5);
  EXPECT_EQ(t.at(4, 1), 0.0);
  t.cutRows(6);
  EXPECT_EQ(t.rows(), 6u);
  t.cutRows(10);
  EXPECT_EQ(t.rows(), 6u);
  // Row 6 is the first one past the cut; reading there throws instead of giving a zero.
  EXPECT_THROW(t.at(6, 0), tavix::Failure);
}

// Rows 0 to 3 survive the cut, so row 3 still holds 1.0 + 3 = 4.
TEST(Table, CutRowsWrittenAgainStartFromZero) {
  Table t;
  t.assignZeros(0, 2);
  for (std::size_t r = 0; r < 10; ++r) t.writableRow(r)[0] = 1.0 + r;
  t.cutRows(4);
  t.writableRow(7)[1] = 3.0;  // rows 4..6 come back as zeros, not as the cut values
  EXPECT_EQ(t.at(5, 0), 0.0);
  EXPECT_EQ(t.at(7, 0), 0.0);
  EXPECT_EQ(t.at(7, 1), 3.0);
  EXPECT_EQ(t.at(3, 0), 4.0);
}

TEST(Table, AppendedRowsMustMatchTheFirstRowsWidth) {
  Table t;
  const std::vector<double> a = {1, 2, 3}, b = {4, 5};
  t.appendRow(a);
  EXPECT_EQ(t.cols(), 3u);
  // The refused row must leave the table unchanged, which the final count of 2 confirms.
  EXPECT_THROW(t.appendRow(b), tavix::Failure);
  t.appendRow(a);
  EXPECT_EQ(t.rows(), 2u);
}
