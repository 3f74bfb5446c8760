// The light and temperature schedules: the row in force at t, found from the
// row of the previous lookup (successive evaluation times lie close together,
// so a lookup costs a few comparisons).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/run_state.hpp"
#include "model/model.hpp"

namespace tavix::model {
namespace {

// Time of row r (0-based) of a schedule; rows that were never written read 0.
double rowTime(const Table& T, std::size_t r) {
  const double* row = T.storedRow(r);
  return row ? row[0] : 0.0;
}

// Moves the cursor c (0-based) to the row in force at t:
//  - after the row's time: forward while the next row's time is <= t;
//  - before it: backward while the row's time is > t;
//  - at exactly the row's time: stays, even when later rows share that time.
// NaN t compares false both ways and leaves the cursor where it is.
void moveCursor(const Table& T, double t, std::size_t& c) {
  const std::size_t n = T.rows();
  if (c >= n) c = n - 1;  // only after the schedule was replaced under a kept cursor
  const double tc = rowTime(T, c);
  if (tc < t) {
    while (c + 1 < n && rowTime(T, c + 1) <= t) ++c;
  } else if (tc > t) {
    while (c > 0 && rowTime(T, c) > t) --c;
  }
}

}  // namespace

std::span<const double> LD(double t) {
  RunState& rs = runState();
  if (!rs.kept.ld_cursor_set) {
    rs.kept.ld_cursor_set = true;
    rs.kept.ld_idx = 0;
  }
  if (!(rs.HAS_LD > 0)) return {};
  const Table& T = rs.LD_DEF;
  if (T.rows() == 0) {
    throw Failure("LD.txt: the light schedule has no rows; it needs lines of a time and at "
                  "least one light value.");
  }
  moveCursor(T, t, rs.kept.ld_idx);
  if (T.cols() < 2) return {};
  const double* row = T.storedRow(rs.kept.ld_idx);
  if (!row) {
    // a row that was never written holds zeros
    static std::vector<double> zeros;
    zeros.assign(T.cols() - 1, 0.0);
    return zeros;
  }
  return {row + 1, T.cols() - 1};
}

std::optional<double> TEMP(double t) {
  RunState& rs = runState();
  if (!rs.kept.temp_cursor_set) {
    rs.kept.temp_cursor_set = true;
    rs.kept.temp_idx = 0;
  }
  if (!(rs.HAS_TEMP > 0)) return std::nullopt;
  const Table& T = rs.TEMP_DEF;
  if (T.rows() == 0) {
    throw Failure("Temp.txt: the temperature schedule has no rows; it needs lines of a time "
                  "and a temperature.");
  }
  if (T.cols() < 2) {
    throw Failure("Temp.txt: the temperature schedule has " + std::to_string(T.cols()) +
                  " column; it needs a time and a temperature on every line.");
  }
  moveCursor(T, t, rs.kept.temp_idx);
  return T.at(rs.kept.temp_idx, 1);
}

}  // namespace tavix::model
