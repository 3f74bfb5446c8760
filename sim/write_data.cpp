// WriteData: the recording callback the integrators call after each step.
//
// A row holds what the model gives at the recorded time and state: the
// outputs, the light values, the temperature and the perturbed parameters.
// After an explicit step the latest evaluation of the model is exactly the
// recorded point (the methods end each step with f(t_new, y_new)), so the
// run state is copied as it stands. Interior points of a refined step and
// the steps of implicit methods are not the latest evaluation; the model is
// evaluated there once more so that the row does not mix the state of one
// point with the outputs of another; where every requested output is a state
// or a parameter, the values in force come from the schedules instead.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "app/run_state.hpp"
#include "model/model.hpp"
#include "sim/simulation.hpp"
#include "sim/solver_table.hpp"

namespace tavix::sim {

namespace {

long g_recording_evals = 0;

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

void writeRow(RunState& rs, std::size_t row, double stamp, double t, std::span<const double> y) {
  // the model is evaluated again only when a requested output needs the
  // rates or a term of them; states and parameters come from the schedules
  if (!model::lastEvaluationWas(t, y) && !model::outputsWithoutRates(t, y)) {
    static std::array<double, model::kStates> dydt;  // discarded: only the run state matters here
    model::equations(t, y, dydt);
    ++g_recording_evals;
  }
  model::refreshOutputs();

  const std::size_t r = row - 1;
  const bool ld = rs.HAS_LD > 0;
  const bool temp = rs.HAS_TEMP > 0;
  const bool params = !rs.PETURBED_PARAMS.empty();

  // every check before the first write, so a failure leaves no half row
  if (ld && rs.LD_VAL.size() != static_cast<std::size_t>(rs.HAS_LD)) {
    throw Failure("At t = " + formatNumber(t) + " the light schedule gives " +
                  std::to_string(rs.LD_VAL.size()) + " values for " + std::to_string(rs.HAS_LD) +
                  " light channels.");
  }
  if (temp && !rs.TEMP_VAL) {
    throw Failure("At t = " + formatNumber(t) + " there is no temperature to record.");
  }
  if (params) {
    for (int k : rs.PETURBED_PARAMS) {
      if (k < 1 || static_cast<std::size_t>(k) > rs.P.size()) {
        throw Failure("Perturbed parameter " + std::to_string(k) +
                      " is outside the parameter vector of " + std::to_string(rs.P.size()) +
                      " values.");
      }
    }
  }

  double* out = rowFor(rs.RESULTS, r, rs.OUTPUT.size(), "RESULTS");
  std::copy(rs.OUTPUT.begin(), rs.OUTPUT.end(), out);
  *rowFor(rs.TIME_POINTS, r, 1, "TIME_POINTS") = stamp;
  if (ld) {
    double* dst = rowFor(rs.LD_CYCLE, r, rs.LD_VAL.size(), "LD_CYCLE");
    std::copy(rs.LD_VAL.begin(), rs.LD_VAL.end(), dst);
  }
  if (temp) *rowFor(rs.TEMP_CYCLE, r, 1, "TEMP_CYCLE") = *rs.TEMP_VAL;
  if (params) {
    double* dst = rowFor(rs.PARAMETERS, r, rs.PETURBED_PARAMS.size(), "PARAMETERS");
    for (std::size_t j = 0; j < rs.PETURBED_PARAMS.size(); ++j) {
      dst[j] = rs.P[static_cast<std::size_t>(rs.PETURBED_PARAMS[j] - 1)];
    }
  }
}

}  // namespace

long recordingEvaluations() { return g_recording_evals; }

int WriteData(double t, std::span<const double> y, const std::string& flag) {
  RunState& rs = runState();
  RunState::Kept& kept = rs.kept;
  if (flag.empty()) {
    // an accepted step: the next row
    const std::size_t row = kept.next_row + 1;
    writeRow(rs, row, t, t, y);
    kept.next_row = row;
  } else if (flag == "init" && !kept.write_data_init) {
    // row 1 exists once per process and is stamped 0; later spans' "init"
    // calls write nothing, so a span boundary is one row: the next span's
    // start was recorded already as the last step of the span before
    writeRow(rs, 1, 0.0, t, y);
    kept.write_data_init = true;
    kept.next_row = 1;
  }
  return 0;
}

}  // namespace tavix::sim
