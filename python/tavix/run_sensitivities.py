"""Runs with their forward sensitivities: every recorded row of a run and its
derivatives with respect to ln P(k) of chosen base parameters, for the states
and the recorded outputs (the compiled core integrates the sensitivity system
together with the states; the steps are chosen by the error test of the
states alone, CVODES's errconS = false, unless control_sensitivities=True puts
the sensitivities under the error test as well).

`simulate_sensitivities(inputs, tmax, params)` -> RunSensitivities;
`simulate_sensitivities_many(inputs_list, tmax, params, threads=None)` runs
a list on threads (tmax one for all or one per input).
"""

import dataclasses

import numpy as np


@dataclasses.dataclass
class RunSensitivities:
    """One run and its sensitivities.

    result     the run's rows as a tavix.Result (time, data, outputs, light,
               parameters and param_numbers of the windows in force,
               outcome, message, stats) for the readouts
    params     the parameter numbers of the columns
    states     rows x 17
    d_states   rows x params x 17: d y_i / d ln P(k) at each row
    d_data     rows x params x outputs: d output / d ln P(k)
    stats      the augmented integration's counters (rhs_evals: right-hand
               sides of the augmented system, each one evaluation of the rates
               plus dual-number passes of eight columns; dual_evals: all
               such passes, the rows' outputs included)
    """
    result: object
    params: list
    states: np.ndarray
    d_states: np.ndarray
    d_data: np.ndarray
    stats: dict

    @property
    def ok(self):
        return self.result.outcome == "complete"


def _wrap(d):
    from . import Result
    stats = dict(d["stats"])
    stats["dual_evals"] = int(d["dual_evals"])
    res = Result(time=d["time"], data=d["data"], outputs=list(d["outputs"]), light=d["light"],
                 temperature=None, parameters=d["parameters"],
                 param_numbers=list(d["param_numbers"]), vern=None,
                 outcome=d["outcome"], message=d["message"], stats=stats)
    return RunSensitivities(res, list(d["params"]), d["states"], d["d_states"], d["d_data"],
                            stats)


def simulate_sensitivities_many(inputs_list, tmax, params, threads=None,
                                control_sensitivities=False):
    """[RunSensitivities per input]; a failed run has outcome "failed" and
    its message (no rows). control_sensitivities: the error test covers the
    sensitivities too (more steps; by default the states' steps carry them)."""
    from . import _core
    inputs_list = list(inputs_list)
    if np.ndim(tmax) == 0:
        tmax = [float(tmax)] * len(inputs_list)
    params = [int(k) for k in params]
    out = _core._simulate_sensitivities(inputs_list, [float(t) for t in tmax], params,
                                        int(threads or 0), bool(control_sensitivities))
    return [_wrap(d) for d in out]


def simulate_sensitivities(inputs, tmax, params, control_sensitivities=False):
    """The run of `inputs` to `tmax` h with d/d ln P(k) for k in `params`;
    raises tavix.Error when the run fails."""
    from . import Error
    r = simulate_sensitivities_many([inputs], [tmax], params, threads=1,
                                    control_sensitivities=control_sensitivities)[0]
    if r.result.outcome == "failed":
        raise Error(r.result.message)
    return r
