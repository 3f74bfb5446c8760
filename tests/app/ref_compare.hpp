// Accuracy of a run's result files against a scenario's reference
// trajectory (ref_states.txt: time, then the 17 states, every 0.1 h).
//
// The recorded times are the integrator's steps, not grid points, so the
// reference is interpolated: a Lagrange polynomial through `points`
// consecutive grid points that all lie on the same side of every break (a
// light switch, a parameter-window edge, a state change), where the
// trajectory is smooth. The states themselves are continuous at a light
// switch or a window edge, so at a break time either side gives the same
// value; the left side is used, which is also the reference's own convention
// at a state change (it holds the value before the change). At grid points,
// the final time among them, the interpolant is the grid value exactly.
//
// Why 8 points by default: a cubic (4 points) on a 0.1 h grid is itself off
// by up to ~4e-4 of the column's largest value where state 13 falls steeply
// after lights-on, which would hide the integrator's error; 8 points bring
// the interpolation error to ~2e-7 there.
//
// Result files hold six decimals: the printed time is within 5e-7 h of the
// recorded one, so the error at a row allows for the change of the reference
// over that half-microhour, and every value carries a rounding of 5e-7.
//
// Usage (any test folder): #include "app/ref_compare.hpp" with tests/ on the
// include path, then
//   auto ref = tavix::testing::RefTrajectory::load(dir / "ref_states.txt");
//   auto err = tavix::testing::compareToReference(ref, times, rows,
//                                                  tavix::testing::scheduleTimes(dir / "LD.txt"));
//   EXPECT_LT(err.worstRelative(), 1e-3) << err.describe();
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavix::testing {

// Half a unit of the sixth decimal: the rounding of every "%f" number.
constexpr double kPrintedHalfUnit = 5e-7;

// All numbers of a line, or of a whole text, separated by white space.
inline std::vector<double> numbersOf(const std::string& text) {
  std::vector<double> out;
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    char* next = nullptr;
    const double v = std::strtod(p, &next);
    if (next == p) {
      ++p;  // a tab, blank or line end
      continue;
    }
    out.push_back(v);
    p = next;
  }
  return out;
}

inline std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One vector of numbers per non-empty line ("Data.txt", "LD.txt", ref files).
inline std::vector<std::vector<double>> readRows(const std::filesystem::path& file) {
  std::vector<std::vector<double>> rows;
  std::istringstream in(slurp(file));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<double> v = numbersOf(line);
    if (!v.empty()) rows.push_back(std::move(v));
  }
  return rows;
}

// Every number of a file in order ("Time.txt", "Temp.txt").
inline std::vector<double> readColumn(const std::filesystem::path& file) {
  return numbersOf(slurp(file));
}

// The row times of a schedule file in the calling tool's layout (time, then
// the values; blank lines allowed): the instants where the forcing may jump.
inline std::vector<double> scheduleTimes(const std::filesystem::path& ldFile) {
  std::vector<double> times;
  for (const auto& row : readRows(ldFile)) times.push_back(row.front());
  return times;
}

struct RefTrajectory {
  std::vector<double> t;               // grid times
  std::vector<std::vector<double>> y;  // y[c][i]: column c (state c + 1) at t[i]

  static RefTrajectory load(const std::filesystem::path& file) {
    RefTrajectory ref;
    const auto rows = readRows(file);
    if (rows.empty()) throw std::runtime_error("no rows in " + file.string());
    ref.y.assign(rows.front().size() - 1, {});
    for (const auto& r : rows) {
      if (r.size() != ref.y.size() + 1) throw std::runtime_error("ragged " + file.string());
      ref.t.push_back(r[0]);
      for (std::size_t c = 0; c < ref.y.size(); ++c) ref.y[c].push_back(r[c + 1]);
    }
    return ref;
  }

  double columnMax(std::size_t c) const {
    double m = 0;
    for (double v : y[c]) m = std::max(m, std::abs(v));
    return m;
  }
};

// Lagrange interpolation of the reference at t through `points` grid points
// between two neighbouring breaks; value and slope of the interpolant.
class RefInterpolator {
 public:
  RefInterpolator(const RefTrajectory& ref, std::vector<double> breaks, int points)
      : ref_(ref), points_(points) {
    std::sort(breaks.begin(), breaks.end());
    breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
    for (double b : breaks) {
      if (b > ref.t.front() && b < ref.t.back()) breaks_.push_back(b);
    }
  }

  // Grid indices [first, first + n) used at t.
  std::pair<std::size_t, std::size_t> window(double t) const {
    constexpr double kOnGrid = 1e-9;  // grid times are k/10 parsed from text
    // the segment (lo, hi] that holds t; t at a break belongs to its left
    double lo = ref_.t.front(), hi = ref_.t.back();
    const auto it = std::lower_bound(breaks_.begin(), breaks_.end(), t);
    if (it != breaks_.end()) hi = *it;
    if (it != breaks_.begin()) lo = *(it - 1);
    const auto& g = ref_.t;
    const std::size_t ilo =
        static_cast<std::size_t>(std::lower_bound(g.begin(), g.end(), lo - kOnGrid) - g.begin());
    const std::size_t ihi =
        static_cast<std::size_t>(std::upper_bound(g.begin(), g.end(), hi + kOnGrid) - g.begin());
    const std::size_t avail = ihi - ilo;
    const std::size_t n = std::min<std::size_t>(avail, static_cast<std::size_t>(points_));
    // centre the window on t
    const std::size_t below =
        static_cast<std::size_t>(std::upper_bound(g.begin(), g.end(), t) - g.begin());
    std::size_t first = below >= n / 2 ? below - n / 2 : 0;
    first = std::clamp(first, ilo, ihi - n);
    return {first, n};
  }

  // Value and slope of column c at t.
  std::pair<double, double> at(std::size_t c, double t) const {
    const auto [first, n] = window(t);
    const auto& g = ref_.t;
    double value = 0, slope = 0;
    for (std::size_t j = first; j < first + n; ++j) {
      double l = 1, dl = 0;
      for (std::size_t m = first; m < first + n; ++m) {
        if (m == j) continue;
        const double d = g[j] - g[m];
        dl = dl * (t - g[m]) / d + l / d;
        l *= (t - g[m]) / d;
      }
      value += l * ref_.y[c][j];
      slope += dl * ref_.y[c][j];
    }
    return {value, slope};
  }

 private:
  const RefTrajectory& ref_;
  std::vector<double> breaks_;
  int points_;
};

struct ColumnErrors {
  std::vector<double> max_abs;   // per column: largest error over the rows
  std::vector<double> col_max;   // per column: largest |value| of the reference
  std::vector<double> worst_t;   // per column: the time of max_abs
  std::size_t rows = 0;

  // max_abs / col_max (a column that stays 0 counts in absolute terms)
  double relative(std::size_t c) const {
    return col_max[c] > 0 ? max_abs[c] / col_max[c] : max_abs[c];
  }
  double worstRelative() const {
    double w = 0;
    for (std::size_t c = 0; c < max_abs.size(); ++c) w = std::max(w, relative(c));
    return w;
  }
  std::size_t worstColumn() const {
    std::size_t k = 0;
    for (std::size_t c = 0; c < max_abs.size(); ++c) {
      if (relative(c) > relative(k)) k = c;
    }
    return k;
  }
  std::string describe() const {
    std::ostringstream s;
    s.precision(3);
    for (std::size_t c = 0; c < max_abs.size(); ++c) {
      s << "col " << c + 1 << ": " << relative(c) << " (abs " << max_abs[c] << " at t = "
        << worst_t[c] << ")\n";
    }
    return s.str();
  }
};

// Errors of recorded rows against the reference: rows[i][c] is column c of
// the row recorded at times[i]; columns 0..ncols-1 are compared with
// reference columns 0..ncols-1 (ncols: the reference's by default).
inline ColumnErrors compareToReference(const RefTrajectory& ref, const std::vector<double>& times,
                                       const std::vector<std::vector<double>>& rows,
                                       const std::vector<double>& breaks, int points = 8,
                                       std::size_t ncols = 0) {
  if (ncols == 0) ncols = ref.y.size();
  if (times.size() != rows.size()) throw std::runtime_error("times and rows differ in count");
  const RefInterpolator interp(ref, breaks, points);
  ColumnErrors e;
  e.max_abs.assign(ncols, 0);
  e.worst_t.assign(ncols, 0);
  e.rows = rows.size();
  for (std::size_t c = 0; c < ncols; ++c) e.col_max.push_back(ref.columnMax(c));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double t = times[i];
    if (t < ref.t.front() - 1e-9 || t > ref.t.back() + 1e-9) {
      throw std::runtime_error("recorded time " + std::to_string(t) + " outside the reference");
    }
    if (rows[i].size() < ncols) throw std::runtime_error("short row " + std::to_string(i + 1));
    for (std::size_t c = 0; c < ncols; ++c) {
      const auto [value, slope] = interp.at(c, t);
      // the recorded time is known to +-kPrintedHalfUnit only
      const double err =
          std::max(0.0, std::abs(rows[i][c] - value) - std::abs(slope) * kPrintedHalfUnit);
      if (err > e.max_abs[c]) {
        e.max_abs[c] = err;
        e.worst_t[c] = t;
      }
    }
  }
  return e;
}

}  // namespace tavix::testing
