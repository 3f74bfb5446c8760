// Accuracy of a run's result files against a scenario's reference
// trajectory (ref_states.txt: time, then the 17 states, every 0.1 h).
//
// The recorded times are the integrator's steps, not grid points, so the
// reference has to be carried from the grid to each recorded time. Plain
// interpolation of the 0.1 h grid is not good enough for that: right after
// lights-on state 13 falls from 7.2 at ~46 per hour, and a cubic through
// four grid points is itself off by up to ~4e-4 of the column's largest
// value there (an 8-point polynomial at the edge of a light period still by
// ~1e-4), which would hide the integrator's own error. Instead the model's
// own right-hand side carries the reference from the last grid point at or
// before the recorded time: classical Runge-Kutta 4 with steps of at most
// `hmax` (1e-3 h: local error ~1e-14 over a 0.1 h gap; pick below 2.8/|λ|
// for stiff sets), restarted from the grid at every grid point, so nothing
// accumulates. This is independent of the solver library under test.
//
// Breaks (light switches, parameter-window edges) end a Runge-Kutta piece:
// its stages never look past the break (they are evaluated just before it),
// and the next piece starts at the break with the values in force from it
// on; an equal-time step pair thus gives the values after the last row of
// the pair, as a schedule lookup arriving from earlier does. The states are
// continuous at these breaks. State changes (".stpt") are not handled.
//
// Result files hold six decimals: a printed time is within 5e-7 h of the
// recorded one, so the error at a row is reduced by the change the reference
// can make over 5e-7 h (the larger slope of the two sides of the printed
// time), and every value carries its own rounding of 5e-7. Rows held at full
// precision (in memory) are compared with `printed_half_unit` = 0: no
// allowance at all.
//
// Usage (any test folder, tests/ is on the include path):
//   #include "app/ref_compare.hpp"
//   tavix::testing::ScenarioModel model(scenario_dir);  // sets the run state
//   auto ref = tavix::testing::RefTrajectory::load(scenario_dir / "ref_states.txt");
//   auto err = tavix::testing::compareToReference(ref, model, times, rows);
//   EXPECT_LT(err.worstRelative(), 1e-3) << err.describe();
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "tavix/tavix.hpp"

namespace tavix::testing {

// Half a unit of the sixth decimal: the rounding of every "%f" number.
constexpr double kPrintedHalfUnit = 5e-7;

// All numbers of a text, separated by anything that is not part of one.
inline std::vector<double> numbersOf(const std::string& text) {
  std::vector<double> out;
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    char* next = nullptr;
    const double v = std::strtod(p, &next);
    if (next == p) {
      ++p;  // a tab, blank, line end or letter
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

// One vector of numbers per line that holds any ("Data.txt", "LD.txt").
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

struct RefTrajectory {
  std::vector<double> t;               // grid times
  std::vector<std::vector<double>> y;  // y[i]: the 17 states at t[i]

  static RefTrajectory load(const std::filesystem::path& file) {
    RefTrajectory ref;
    for (auto& r : readRows(file)) {
      if (r.size() != static_cast<std::size_t>(model::kStates) + 1) {
        throw std::runtime_error("a row of " + file.string() + " is not time + 17 states");
      }
      ref.t.push_back(r[0]);
      ref.y.emplace_back(r.begin() + 1, r.end());
    }
    if (ref.t.empty()) throw std::runtime_error("no rows in " + file.string());
    return ref;
  }

  double columnMax(std::size_t c) const {
    double m = 0;
    for (const auto& row : y) m = std::max(m, std::abs(row[c]));
    return m;
  }
};

// The model of a scenario folder: parameters, light schedule and parameter
// windows, read here with plain parsing (not with the program's readers).
class ScenarioModel {
 public:
  explicit ScenarioModel(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    Inputs s;
    s.params = readColumn(dir / "Params.txt");
    const auto ld = readRows(dir / "LD.txt");
    if (ld.empty()) throw std::runtime_error("no light schedule in " + dir.string());
    Grid light{0, ld.front().size(), {}};
    for (const auto& row : ld) {
      light.values.insert(light.values.end(), row.begin(), row.end());
      ++light.rows;
      breaks_.push_back(row.front());
    }
    s.light = light;
    const fs::path pmpt = dir / "clock.pmpt";
    if (fs::exists(pmpt)) {
      std::istringstream in(slurp(pmpt));
      ParamChange p;
      while (in >> p.param >> p.on >> p.off >> p.size >> p.type) {
        s.param_changes.push_back(p);
        breaks_.push_back(p.on);
        breaks_.push_back(p.off);
      }
    }
    model_ = std::make_unique<model::Model>(s);
    std::sort(breaks_.begin(), breaks_.end());
    breaks_.erase(std::unique(breaks_.begin(), breaks_.end()), breaks_.end());
  }

  void addBreak(double b) {
    breaks_.insert(std::upper_bound(breaks_.begin(), breaks_.end(), b), b);
  }
  const std::vector<double>& breaks() const { return breaks_; }

  using State = std::array<double, model::kStates>;

  State rates(double t, const State& y) const {
    State dydt{};
    model_->equations(t, y, dydt);
    return dydt;
  }

  // Carries y from t0 forward to t1 (t1 >= t0) with RK4 steps of at most hmax.
  State carry(double t0, const State& y0, double t1, double hmax) const {
    State y = y0;
    double t = t0;
    while (t < t1) {
      const auto nb = std::upper_bound(breaks_.begin(), breaks_.end(), t);
      const bool toBreak = nb != breaks_.end() && *nb <= t1;
      const double end = toBreak ? *nb : t1;
      // stages of a piece that ends at a break look just before it
      const double last = toBreak ? std::nextafter(end, -1e300) : end;
      const int n = std::max(1, static_cast<int>(std::ceil((end - t) / hmax)));
      const double h = (end - t) / n;
      for (int k = 0; k < n; ++k) {
        const double ta = t + k * h;
        y = rk4Step(std::min(ta, last), y, h, last);
      }
      t = end;
    }
    return y;
  }

 private:
  std::unique_ptr<model::Model> model_;
  State rk4Step(double t, const State& y, double h, double last) const {
    const auto at = [&](double tt) { return std::min(tt, last); };
    const auto axpy = [](const State& a, double s, const State& b) {
      State r;
      for (std::size_t i = 0; i < r.size(); ++i) r[i] = a[i] + s * b[i];
      return r;
    };
    const State k1 = rates(at(t), y);
    const State k2 = rates(at(t + h / 2), axpy(y, h / 2, k1));
    const State k3 = rates(at(t + h / 2), axpy(y, h / 2, k2));
    const State k4 = rates(at(t + h), axpy(y, h, k3));
    State r;
    for (std::size_t i = 0; i < r.size(); ++i) {
      r[i] = y[i] + h / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
    }
    return r;
  }

  std::vector<double> breaks_;
};

struct ColumnErrors {
  std::vector<double> max_abs;  // per column: largest error over the rows
  std::vector<double> col_max;  // per column: largest |value| of the reference
  std::vector<double> worst_t;  // per column: the time of max_abs
  std::size_t rows = 0;

  // max_abs / col_max (a column that stays 0 counts in absolute terms)
  double relative(std::size_t c) const {
    return col_max[c] > 0 ? max_abs[c] / col_max[c] : max_abs[c];
  }
  std::size_t worstColumn() const {
    std::size_t k = 0;
    for (std::size_t c = 0; c < max_abs.size(); ++c) {
      if (relative(c) > relative(k)) k = c;
    }
    return k;
  }
  double worstRelative() const { return max_abs.empty() ? 0 : relative(worstColumn()); }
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

// Errors of recorded rows against the reference: rows[i][c] is state c + 1
// recorded at times[i] (non-decreasing; a forward run). Rows before
// `compare_from` are skipped: a fast initial layer (stiff_fast) is far
// shorter than the grid step.
inline ColumnErrors compareToReference(const RefTrajectory& ref, const ScenarioModel& model,
                                       const std::vector<double>& times,
                                       const std::vector<std::vector<double>>& rows,
                                       double hmax = 1e-3, double compare_from = -1e300,
                                       double printed_half_unit = kPrintedHalfUnit) {
  constexpr std::size_t n = model::kStates;
  if (times.size() != rows.size()) throw std::runtime_error("times and rows differ in count");
  ColumnErrors e;
  e.max_abs.assign(n, 0);
  e.worst_t.assign(n, 0);
  for (std::size_t c = 0; c < n; ++c) e.col_max.push_back(ref.columnMax(c));

  constexpr double kOnGrid = 1e-9;  // grid times are k/10 parsed from text
  // carried state: the reference from grid point `node` up to time `tc`
  std::size_t node = std::numeric_limits<std::size_t>::max();
  double tc = 0;
  ScenarioModel::State yc{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double t = times[i];
    if (t < compare_from) continue;
    if (t < ref.t.front() - kOnGrid || t > ref.t.back() + kOnGrid) {
      throw std::runtime_error("recorded time " + std::to_string(t) + " outside the reference");
    }
    if (rows[i].size() < n) throw std::runtime_error("short row " + std::to_string(i + 1));
    // last grid point at or before t
    std::size_t k = static_cast<std::size_t>(
        std::upper_bound(ref.t.begin(), ref.t.end(), t + kOnGrid) - ref.t.begin() - 1);
    if (k != node || t < tc) {
      node = k;
      tc = ref.t[k];
      std::copy(ref.y[k].begin(), ref.y[k].end(), yc.begin());
    }
    if (t > tc + kOnGrid) {
      yc = model.carry(tc, yc, t, hmax);
      tc = t;
    }
    // what half a unit of the printed time can change, on either side of it
    ScenarioModel::State before{}, after{};
    if (printed_half_unit > 0) {
      before = model.rates(t - printed_half_unit, yc);
      after = model.rates(t + printed_half_unit, yc);
    }
    ++e.rows;
    for (std::size_t c = 0; c < n; ++c) {
      const double slope = std::max(std::abs(before[c]), std::abs(after[c]));
      const double err =
          std::max(0.0, std::abs(rows[i][c] - yc[c]) - slope * printed_half_unit);
      if (err > e.max_abs[c]) {
        e.max_abs[c] = err;
        e.worst_t[c] = t;
      }
    }
  }
  return e;
}

}  // namespace tavix::testing
