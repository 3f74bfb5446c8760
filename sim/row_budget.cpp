/*
 * Measures the time gained over each window of recorded rows and projects from it the rows the
 * whole run would reach.
 */
#include "sim/row_budget.hpp"

#include <cmath>

namespace tavix::sim {

RowBudget::RowBudget(double start, double end, std::size_t rows_before, std::size_t max_rows)
    : end_(end), max_rows_(max_rows), next_check_(rows_before + kWindow), last_t_(start) {}

bool RowBudget::exhausted(double t, std::size_t rows) {
  if (rows < next_check_) return false;
  next_check_ = rows + kWindow;
  const double advanced = std::abs(t - last_t_);
  last_t_ = t;
  // The first window has no earlier pace (0), so it cannot count as collapsing.
  const double before = pace_;
  // If 50,000 rows advance 5 h, 100 h left adds 1,000,000 rows.
  pace_ = advanced / static_cast<double>(kWindow);
  const double left = std::abs(end_ - t);
  // no progress at all over a window: the span can never end
  projected_ = pace_ > 0 ? static_cast<double>(rows) + left / pace_ : HUGE_VAL;
  const double limit = static_cast<double>(max_rows_);
  const bool collapsing = before > 0 && pace_ <= kCollapse * before;
  const bool plain = projected_ > kSureFactor * limit || (projected_ > limit && collapsing);
  over_ = plain ? over_ + 1 : 0;
  return over_ >= 2;
}

}  // namespace tavix::sim
