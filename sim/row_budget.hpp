// Whether a span can finish within the rows the run may record, judged while
// it runs. A span whose steps have collapsed (toward a singularity of the
// model, which a span run backward in time meets: the clock's decay terms
// grow without bound backward) or are far too short for its length would
// grind for a long time and a lot of memory before the row limit ends it.
// The pace of its recent steps tells much earlier: at every kWindow rows the
// rows still needed at that pace are projected. A projection is a guess (a
// transient or a stretch of fast dynamics slows the pace for a while, and
// the run may still fit), so the span stops early only when two windows in
// a row plainly cannot finish: no progress at all, a projection past
// kSureFactor times the limit, or one past the limit while the pace collapses
// (a window at most a tenth of the pace of the one before, as steps do toward
// a singularity). Otherwise the run goes on and the hard row limit stops it
// only if it does not fit.
#pragma once

#include <cstddef>

namespace tavix::sim {

class RowBudget {
 public:
  // Rows between projections; two in a row must agree before a span stops.
  static constexpr std::size_t kWindow = 50'000;
  // A projection this far past the limit stops the span even at a steady pace.
  static constexpr double kSureFactor = 100;
  // A window at most this fraction of the pace before it is a collapse.
  static constexpr double kCollapse = 0.1;

  // A span from `start` to `end` (either direction), the run's rows before
  // it, and the rows the run may hold.
  RowBudget(double start, double end, std::size_t rows_before, std::size_t max_rows);

  // Called at every recorded point: t and the run's rows so far. True when
  // the span should stop at t.
  bool exhausted(double t, std::size_t rows);

  // At the stop: the rows the whole run would have reached at the recent
  // pace, and the time a row covered at that pace (hours).
  double projectedRows() const { return projected_; }
  double hoursPerRow() const { return pace_; }

 private:
  double end_;
  std::size_t max_rows_;
  std::size_t next_check_;
  double last_t_;
  int over_ = 0;  // consecutive windows that plainly cannot finish
  double projected_ = 0, pace_ = 0;
};

}  // namespace tavix::sim
