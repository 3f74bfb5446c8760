/*
 * Keeps one shared record for the process and the tables it is made of. A table tracks its logical
 * height apart from its stored values: assignZeros only sets the size, and reads past the stored
 * values give 0 or nullptr. Storage grows in writableRow, which appendRow also goes through.
 */
#include "app/run_state.hpp"

#include <algorithm>
#include <string>

namespace tavix {

RunState& runState() {
  // Built on the first call, so callers never meet it before it exists.
  static RunState state;
  return state;
}

void Table::assignZeros(std::size_t rows, std::size_t cols) {
  rows_ = rows;
  cols_ = cols;
  data_.clear();
}

void Table::clear() { assignZeros(0, 0); }

double Table::at(std::size_t r, std::size_t c) const {
  if (r >= rows_ || c >= cols_) {
    throw Failure("Index (" + std::to_string(r + 1) + ", " + std::to_string(c + 1) +
                  ") is outside a table of " + std::to_string(rows_) + " x " +
                  std::to_string(cols_) + ".");
  }
  // In a 5 x 3 table with two rows stored, (4, 1) gives index 13, beyond the 6 stored values, so
  // it reads 0.
  const std::size_t idx = r * cols_ + c;
  return idx < data_.size() ? data_[idx] : 0.0;
}

double* Table::writableRow(std::size_t r) {
  const std::size_t need = (r + 1) * cols_;
  if (data_.size() < need) {
    // amortised growth: at least double the stored rows
    if (data_.capacity() < need) data_.reserve(std::max(need, 2 * data_.capacity()));
    // Zero-fills skipped rows too, and may invalidate row pointers handed out earlier.
    data_.resize(need, 0.0);
  }
  rows_ = std::max(rows_, r + 1);
  return data_.data() + r * cols_;
}

const double* Table::storedRow(std::size_t r) const {
  if (r >= rows_) return nullptr;
  const std::size_t end = (r + 1) * cols_;
  return end <= data_.size() ? data_.data() + r * cols_ : nullptr;
}

void Table::appendRow(std::span<const double> values) {
  if (rows_ == 0 && data_.empty()) cols_ = values.size();
  if (values.size() != cols_) {
    throw Failure("A row of " + std::to_string(values.size()) +
                  " values does not fit a table of " + std::to_string(cols_) + " columns.");
  }
  // materialise preallocated zero rows first so the new row lands at rows_
  double* dst = writableRow(rows_);
  std::copy(values.begin(), values.end(), dst);
}

void Table::cutRows(std::size_t n) {
  if (rows_ <= n) return;
  rows_ = n;
  if (data_.size() > n * cols_) data_.resize(n * cols_);
}

}  // namespace tavix
