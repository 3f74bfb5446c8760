// A numeric table of rows x cols doubles, as the recording fills it.
//
// `rows` is the logical height; rows beyond the stored data read as zeros (a
// preallocated table of zeros costs nothing until it is written). Rows are
// stored in blocks of contiguous rows (at most kBlockValues values a block,
// a power of two of rows), so growth is O(1) per row and never copies the
// rows already stored: peak memory stays at the table's size plus one block.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace tavix {

class Table {
 public:
  Table() = default;
  Table(const Table& other);
  Table& operator=(const Table& other);
  Table(Table&&) noexcept = default;
  Table& operator=(Table&&) noexcept = default;

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  bool empty() const { return rows_ == 0 || cols_ == 0; }

  // Replace by rows x cols zeros.
  void assignZeros(std::size_t rows, std::size_t cols);
  // Empty (0 x 0).
  void clear();
  // Element access, 0-based; throws Failure outside the logical size.
  double at(std::size_t r, std::size_t c) const;
  // Pointer to stored row r (0-based), extending the logical height and the
  // stored data as needed so that the row can be written. Columns stay.
  double* writableRow(std::size_t r);
  // Stored row r for reading, or nullptr when the row is a preallocated zero
  // row that was never written.
  const double* storedRow(std::size_t r) const;
  // Append a row of exactly cols() values (the first append of an empty
  // table sets the column count). Throws Failure on a size mismatch.
  void appendRow(std::span<const double> values);
  // Keep rows 0..n-1 when there are more; never extends.
  void cutRows(std::size_t n);
  // Number of stored (written or appended) rows.
  std::size_t storedRows() const { return stored_; }

  static constexpr std::size_t kBlockValues = std::size_t{1} << 15;  // 256 KiB

 private:
  struct FreeBlock {
    void operator()(double* p) const { std::free(p); }
  };
  using Block = std::unique_ptr<double[], FreeBlock>;
  void setCols(std::size_t cols);

  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::size_t stored_ = 0;                   // rows 0..stored_-1 have storage
  unsigned shift_ = 0;                       // rows per block = 1 << shift_
  // (1 << shift_) * cols_ values each, zeros until written: from calloc,
  // which hands out the fresh zero pages of a large block as they are
  Block newBlock() const;
  std::vector<Block> blocks_;
};

}  // namespace tavix
