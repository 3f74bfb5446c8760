// Forward sensitivities of a run: along the same run as simulate() (its
// inputs, light schedule, parameter windows, state changes and settings), the
// derivatives of every recorded row with respect to the logarithms of chosen
// base parameters, S = dy / d ln P(k), for the states and the output codes.
//
// Method: the forward-sensitivity system S' = (df/dy) S + df/dp is
// integrated together with the states by the run's integrator, as one system
// (the simultaneous corrector manner). By default the local error test
// covers the states alone and the sensitivities are carried along by the
// same steps (CVODES's errconS = false): the steps are those the states need,
// and S is as accurate as the integration formula is on the linear system it
// obeys; SensitivityErrors::Controlled puts S under the error test too
// (more steps, for tolerances that must bound S itself). (df/dy) S_j + df/dp_j comes from dual-number evaluations of the one
// template of the rate equations, eight columns per evaluation. Scheduled
// changes are followed exactly: a parameter window that sets P(k) takes its
// base value's sensitivity away while in force, one that multiplies scales
// it, one that adds leaves it; a state change that sets a state (or floors it
// at 0) clears that state's row of S, one that multiplies scales it. The
// initial states do not depend on the parameters (S(0) = 0).
//
// Only the standard library is needed to include this header.
#pragma once

#include <string>
#include <vector>

#include "tavix/tavix.hpp"

namespace tavix {

// Which components the error test of the augmented run covers.
enum class SensitivityErrors { StatesOnly, Controlled };

struct TrajectorySensitivities {
  Outcome outcome = Outcome::Failed;
  std::string message = "tavix::simulateSensitivities was not called.";
  std::vector<int> params;    // the parameter numbers of the columns (1-based, as asked)
  std::vector<int> outputs;   // the output codes of `data`, in the inputs' order
  std::vector<double> time;   // one per row, as simulate() records them
  Grid states;                // rows x 17
  Grid data;                  // rows x outputs: the output codes' values
  Grid light;                 // rows x light channels in force (0 columns without a schedule)
  // the values in force of the parameters the windows name, as simulate()
  // records them: rows x perturbed_params (0 columns without windows)
  std::vector<int> perturbed_params;
  Grid param_values;
  // rows x params x 17 (states) and rows x params x outputs (codes), row-major:
  // d_states[(r * params.size() + j) * 17 + i] = d y_i / d ln P(params[j]) at row r
  std::vector<double> d_states;
  std::vector<double> d_data;
  // the integration of the augmented system: steps, failed steps, and
  // rhs_evals = its right-hand sides (each one evaluation of the rates plus
  // `dual_evals / rhs_evals` dual-number passes of eight columns);
  // recording_evals = evaluations of the rates for the rows' outputs
  Stats stats;
  long dual_evals = 0;        // dual-number passes of the rates and the outputs
};

// The run of `inputs` to `tmax` hours with the sensitivities of `params`
// (numbers 1..70, distinct; none gives the run alone). Never throws for a
// failed run: outcome Failed with the message. The limit-cycle search
// ("bvp4c") has no trajectory to differentiate and fails with a message.
TrajectorySensitivities simulateSensitivities(
    const Inputs& inputs, double tmax, const std::vector<int>& params,
    SensitivityErrors errors = SensitivityErrors::StatesOnly);

}  // namespace tavix
