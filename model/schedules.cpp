// The light and temperature schedules: the row in force at t, found from the
// row of the previous lookup (successive evaluation times lie close together,
// so a lookup costs a few comparisons).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "model/model.hpp"

namespace tavix::model {
namespace {

// Moves the cursor c (0-based) to the row in force at t:
//  - after the row's time: forward while the next row's time is <= t;
//  - before it: backward while the row's time is > t;
//  - at exactly the row's time: stays, even when later rows share that time.
// NaN t compares false both ways and leaves the cursor where it is.
void moveCursor(const Grid& T, double t, std::size_t& c) {
  const std::size_t n = T.rows;
  const double tc = T(c, 0);
  if (tc < t) {
    while (c + 1 < n && T(c + 1, 0) <= t) ++c;
  } else if (tc > t) {
    while (c > 0 && T(c, 0) > t) --c;
  }
}

void checkShape(const Grid& g, const char* name) {
  const bool overflows = g.cols != 0 && g.rows > g.values.max_size() / g.cols;
  if (overflows || g.values.size() != g.rows * g.cols) {
    throw Failure(std::string(name) + ": " + std::to_string(g.values.size()) +
                  " values do not fill " + std::to_string(g.rows) + " rows of " +
                  std::to_string(g.cols) + " columns.");
  }
}

}  // namespace

Model::Model(const Inputs& inputs)
    : outputs_(inputs.outputs),
      params_(inputs.params),
      light_(inputs.light),
      temperature_(inputs.temperature),
      param_changes_(inputs.param_changes),
      state_changes_(inputs.state_changes),
      output_(inputs.outputs.size(), 0.0) {
  if (light_) {
    checkShape(*light_, "LD.txt");
    light_channels_ = static_cast<int>(light_->cols) - 1;  // -1 for a schedule without numbers
  }
  if (temperature_) checkShape(*temperature_, "Temp.txt");
  state_change_order_.reserve(state_changes_.size());
  for (std::size_t k = 0; k < state_changes_.size(); ++k) {
    if (!std::isnan(state_changes_[k].time)) state_change_order_.push_back(k);
  }
  std::stable_sort(state_change_order_.begin(), state_change_order_.end(),
                   [this](std::size_t a, std::size_t b) {
                     return state_changes_[a].time < state_changes_[b].time;
                   });
  perturbed_params_.reserve(param_changes_.size());
  for (const ParamChange& c : param_changes_) perturbed_params_.push_back(c.param);
  std::sort(perturbed_params_.begin(), perturbed_params_.end());
  perturbed_params_.erase(std::unique(perturbed_params_.begin(), perturbed_params_.end()),
                          perturbed_params_.end());
}

std::span<const double> Model::LD(double t) {
  if (!(light_channels_ > 0)) return {};
  const Grid& T = *light_;
  if (T.rows == 0) {
    throw Failure("LD.txt: the light schedule has no rows; it needs lines of a time and at "
                  "least one light value.");
  }
  moveCursor(T, t, light_cursor_);
  return {T.values.data() + light_cursor_ * T.cols + 1, T.cols - 1};
}

std::optional<double> Model::TEMP(double t) {
  if (!temperature_) return std::nullopt;
  const Grid& T = *temperature_;
  if (T.rows == 0) {
    throw Failure("Temp.txt: the temperature schedule has no rows; it needs lines of a time "
                  "and a temperature.");
  }
  if (T.cols < 2) {
    throw Failure("Temp.txt: the temperature schedule has " + std::to_string(T.cols) +
                  " column; it needs a time and a temperature on every line.");
  }
  moveCursor(T, t, temp_cursor_);
  return T(temp_cursor_, 1);
}

}  // namespace tavix::model
