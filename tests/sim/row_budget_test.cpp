// The row budget stops a span early only when it plainly cannot finish: a
// run whose pace merely projects past the limit (a transient, fast dynamics
// for a while) goes on, and the hard row limit decides.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "sim/row_budget.hpp"

namespace tavix::sim {
namespace {

// Feeds a span [0, end] with `pace(window)` hours a row over each window of
// kWindow rows; returns the window (1-based) at which the budget stops the
// span, 0 when it never does within `windows`.
int stopWindow(double end, std::size_t max_rows, int windows,
               const std::function<double(int)>& pace) {
  RowBudget b(0, end, 0, max_rows);
  double t = 0;
  std::size_t rows = 0;
  for (int w = 1; w <= windows; ++w) {
    for (std::size_t k = 0; k < RowBudget::kWindow; ++k) {
      t += pace(w);
      ++rows;
      if (b.exhausted(t, rows)) return w;
    }
  }
  return 0;
}

TEST(RowBudget, StopsOnlyWhereTheSpanPlainlyCannotFinish) {
  constexpr std::size_t kLimit = 1'000'000;
  const struct {
    const char* name;
    double end;
    std::function<double(int)> pace;
    int stop;  // window of the stop, 0: none
  } cases[] = {
      // 2 million rows at this pace, twice the limit: not certain; goes on
      {"steady, projected past the limit", 1e6, [](int) { return 0.5; }, 0},
      // slow while a transient lasts, then fast: the whole run fits
      {"slow transient first", 1e4, [](int w) { return w <= 2 ? 1e-3 : 0.5; }, 0},
      // steps collapsing toward a singularity: a tenth of the pace or less
      // each window, projected past the limit in two windows in a row
      {"collapsing steps", 1e5, [](int w) { return 0.1 * std::pow(0.05, w - 1); }, 3},
      // no progress at all, two windows in a row
      {"no progress", 10, [](int) { return 0.0; }, 2},
      // more than a hundred times the limit at a steady pace, twice
      {"far past the limit", 1e6, [](int) { return 1e-3; }, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stopWindow(c.end, kLimit, 6, c.pace), c.stop) << c.name;
  }
}

}  // namespace
}  // namespace tavix::sim
