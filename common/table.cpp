/*
 * Holds the rows in equal blocks whose size follows from the column count, so a row number splits
 * by shift and mask into a block and an offset. Writing and appending both go through writableRow,
 * which adds zeroed blocks at the end and raises both heights. Reading past the stored height but
 * inside the logical one gives zeros. The column count must be set before the first block exists,
 * because it fixes the layout.
 */
#include "common/table.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

#include "common/failure.hpp"

namespace tavix {

Table::Table(const Table& other)
    : rows_(other.rows_), cols_(other.cols_), stored_(other.stored_), shift_(other.shift_) {
  const std::size_t values = (std::size_t{1} << shift_) * std::max<std::size_t>(cols_, 1);
  blocks_.reserve(other.blocks_.size());
  // Whole blocks are copied, unwritten tail included, so later rows still start as zeros.
  for (const Block& b : other.blocks_) {
    blocks_.push_back(newBlock());
    std::copy(b.get(), b.get() + values, blocks_.back().get());
  }
}

Table& Table::operator=(const Table& other) {
  // The copy is finished before the move, so a failed allocation leaves this table as it was.
  if (this != &other) *this = Table(other);
  return *this;
}

void Table::setCols(std::size_t cols) {
  cols_ = cols;
  shift_ = 0;
  // Doubles the rows while the doubled block still fits: 17 columns give 1024 rows (17408 values),
  // as 2048 would need 34816. Very wide tables get one row per block.
  while (shift_ < 12 && (std::size_t{2} << shift_) * std::max<std::size_t>(cols, 1) <= kBlockValues) {
    ++shift_;
  }
}

void Table::assignZeros(std::size_t rows, std::size_t cols) {
  rows_ = rows;
  setCols(cols);
  stored_ = 0;
  blocks_.clear();
}

void Table::clear() { assignZeros(0, 0); }

double Table::at(std::size_t r, std::size_t c) const {
  if (r >= rows_ || c >= cols_) {
    throw Failure("Index (" + std::to_string(r + 1) + ", " + std::to_string(c + 1) +
                  ") is outside a table of " + std::to_string(rows_) + " x " +
                  std::to_string(cols_) + ".");
  }
  const double* row = storedRow(r);
  return row ? row[c] : 0.0;
}

double* Table::writableRow(std::size_t r) {
  // storage for rows up to r, zero-filled: preallocated zero rows below r
  // become real rows as the recording reaches them
  const std::size_t block = r >> shift_;
  const std::size_t per_block = std::size_t{1} << shift_;
  while (blocks_.size() <= block) blocks_.push_back(newBlock());
  stored_ = std::max(stored_, r + 1);
  rows_ = std::max(rows_, r + 1);
  return blocks_[block].get() + (r & (per_block - 1)) * cols_;
}

Table::Block Table::newBlock() const {
  const std::size_t values = (std::size_t{1} << shift_) * std::max<std::size_t>(cols_, 1);
  Block b(static_cast<double*>(std::calloc(values, sizeof(double))));
  if (!b) throw std::bad_alloc();
  return b;
}

const double* Table::storedRow(std::size_t r) const {
  if (r >= stored_) return nullptr;
  return blocks_[r >> shift_].get() + (r & ((std::size_t{1} << shift_) - 1)) * cols_;
}

void Table::appendRow(std::span<const double> values) {
  // With no rows there are no blocks, so the layout may change here, also after cutRows(0).
  if (rows_ == 0 && stored_ == 0) setCols(values.size());
  if (values.size() != cols_) {
    throw Failure("A row of " + std::to_string(values.size()) +
                  " values does not fit a table of " + std::to_string(cols_) + " columns.");
  }
  double* dst = writableRow(rows_);
  std::copy(values.begin(), values.end(), dst);
}

void Table::cutRows(std::size_t n) {
  if (rows_ <= n) return;
  rows_ = n;
  if (stored_ > n) {
    stored_ = n;
    const std::size_t per_block = std::size_t{1} << shift_;
    // Rounds up: n = 1500 with 1024 rows per block keeps 2 blocks, and the second is zeroed from
    // its row 476.
    blocks_.resize((n + per_block - 1) >> shift_);
    // rows of the last kept block beyond n read as zeros if written again
    if (!blocks_.empty() && (n & (per_block - 1)) != 0) {
      double* last = blocks_.back().get();
      std::fill(last + (n & (per_block - 1)) * cols_, last + per_block * cols_, 0.0);
    }
  }
}

}  // namespace tavix
