// The Recorder (the program's WriteData): the recording callback the
// integrators call after each step.
//
// A row holds what the model gives at the recorded time and state: the
// outputs, the light values, the temperature and the perturbed parameters.
// After an explicit step the latest evaluation of the model is exactly the
// recorded point (the methods end each step with f(t_new, y_new)), so what
// it set in force is copied as it stands; not so at a switch or a span's
// end, where the rates were taken from the left. Interior points of a refined step and
// the steps of implicit methods are not the latest evaluation; the model is
// evaluated there once more so that the row does not mix the state of one
// point with the outputs of another; where every requested output is a state
// or a parameter, the values in force come from the schedules instead.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "common/failure.hpp"
#include "common/format.hpp"
#include "model/model.hpp"
#include "sim/simulation.hpp"

namespace tavix::sim {

namespace {

// Row `r` (0-based) of `table` ready for `width` values. The run sequence
// sizes the tables; a table it left empty takes its width from the first row.
double* rowFor(Table& table, std::size_t r, std::size_t width, const char* name) {
  if (table.cols() != width) {
    if (table.rows() != 0) {
      throw Failure(std::string(name) + " has " + std::to_string(table.cols()) +
                    " columns but a recorded row has " + std::to_string(width) + " values.");
    }
    table.assignZeros(0, width);
  }
  return table.writableRow(r);
}

}  // namespace

void Recorder::writeRow(std::size_t row, double stamp, double t, std::span<const double> y) {
  // the model is evaluated again only when a requested output needs the
  // rates or a term of them; states and parameters come from the schedules
  if (!model_.lastEvaluationWas(t, y) && !model_.outputsWithoutRates(t, y)) {
    model_.equations(t, y, dydt_);  // the rates are discarded: only what it sets in force counts
    ++evaluations_;
  }
  const std::span<const double> outputs = model_.outputs();
  const std::span<const double> light = model_.lightInForce();
  const std::optional<double> temperature = model_.temperatureInForce();
  const std::span<const double> P = model_.paramsInForce();
  const std::vector<int>& perturbed = model_.perturbedParams();
  const int channels = model_.lightChannels();

  const std::size_t r = row - 1;
  const bool ld = channels > 0;
  const bool temp = model_.hasTemperature();
  const bool params = !perturbed.empty();

  // every check before the first write, so a failure leaves no half row
  if (ld && light.size() != static_cast<std::size_t>(channels)) {
    throw Failure("At t = " + formatNumber(t) + " the light schedule gives " +
                  std::to_string(light.size()) + " values for " + std::to_string(channels) +
                  " light channels.");
  }
  if (temp && !temperature) {
    throw Failure("At t = " + formatNumber(t) + " there is no temperature to record.");
  }
  if (params) {
    for (int k : perturbed) {
      if (k < 1 || static_cast<std::size_t>(k) > P.size()) {
        throw Failure("Perturbed parameter " + std::to_string(k) +
                      " is outside the parameter vector of " + std::to_string(P.size()) +
                      " values.");
      }
    }
  }

  double* out = rowFor(tables_.results, r, outputs.size(), "RESULTS");
  std::copy(outputs.begin(), outputs.end(), out);
  *rowFor(tables_.time, r, 1, "TIME_POINTS") = stamp;
  if (ld) {
    double* dst = rowFor(tables_.light, r, light.size(), "LD_CYCLE");
    std::copy(light.begin(), light.end(), dst);
  }
  if (temp) *rowFor(tables_.temperature, r, 1, "TEMP_CYCLE") = *temperature;
  if (params) {
    double* dst = rowFor(tables_.params, r, perturbed.size(), "PARAMETERS");
    for (std::size_t j = 0; j < perturbed.size(); ++j) {
      dst[j] = P[static_cast<std::size_t>(perturbed[j] - 1)];
    }
  }
}

void Recorder::record(solvers::OutputEvent event, double t, std::span<const double> y) {
  if (event == solvers::OutputEvent::Step) {
    // an accepted step: the next row
    const std::size_t row = next_row_ + 1;
    writeRow(row, t, t, y);
    next_row_ = row;
  } else if (event == solvers::OutputEvent::Init && !init_) {
    // row 1 exists once per run and is stamped 0; later spans' Init points
    // write nothing, so a span boundary is one row: the next span's start
    // was recorded already as the last step of the span before
    writeRow(1, 0.0, t, y);
    init_ = true;
    next_row_ = 1;
  }
}

int Recorder::write(double t, std::span<const double> y, const std::string& flag) {
  if (flag.empty()) {
    record(solvers::OutputEvent::Step, t, y);
  } else if (flag == "init") {
    record(solvers::OutputEvent::Init, t, y);
  }
  return 0;
}

}  // namespace tavix::sim
