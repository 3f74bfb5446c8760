"""The model's dynamics as answers: the sensitivities of the free-running
cycle to every parameter and its infinitesimal phase response, steady states
and their stability, and continuation of steady states and cycles in one
parameter. Derivatives of the rates are exact (automatic differentiation of
the model's equations in the compiled core).

    res = tavix.simulate(inp, 240)                 # constant light, settled
    r = tavix.readout(res, 1)[0]
    t, y = tavix.seed_from(res, r)
    s = tavix.sensitivities(inp, t, y)
    s.period[1]          # d ln T / d ln P(2)  (s.period_of(2) alike)
    s.phase[1]           # d phase / d ln P(2) of each output (h)
    s.amplitude[1]       # d ln amplitude / d ln P(2) of each output
    s.prc_time, s.light_prc   # the infinitesimal phase response to light
"""

from dataclasses import dataclass, field

import numpy as np

from ._values import Error, STATE_CODES


def _core():
    from . import _core as core  # built by CMake next to the package
    return core


@dataclass
class Sensitivities:
    """Relative sensitivities of the free-running cycle, one row per
    parameter: row k-1 is P(k) (parameters[k-1] == k).

    period: d ln T / d ln P, shape (70,). phase: d(peak time - the reference
    state's peak time) / d ln P in hours, shape (70, outputs), one column per
    output code of the inputs (NaN for a code that is not a state); amplitude:
    d ln (peak - trough) / d ln P alike. state_phase and state_amplitude: the
    same for the 17 states in state order. prc_time (the cycle's mesh, h),
    light_prc (phase advance in h per unit of light channel 1 given for one
    hour at that time; the infinitesimal PRC), adjoint (mesh points x 17: the
    gradient of the asymptotic phase, h per unit of each state). cycle: the
    solved tavix.Cycle; costs: solve_ms and sensitivity_ms."""
    parameters: np.ndarray
    params: np.ndarray
    period: np.ndarray
    dperiod: np.ndarray
    outputs: list
    phase: np.ndarray
    amplitude: np.ndarray
    state_phase: np.ndarray
    state_amplitude: np.ndarray
    reference_state: int
    peak_time: np.ndarray
    state_amplitudes: np.ndarray
    prc_time: np.ndarray
    light_prc: np.ndarray
    adjoint: np.ndarray
    cycle: object
    costs: dict = field(default_factory=dict)

    def period_of(self, k):
        """d ln T / d ln P(k), k 1-based."""
        return float(self.period[_index(k)])

    def ranked(self, what="period", output=None, top=None):
        """(parameter numbers, values) ordered by |value|, largest first:
        what "period", or "phase" / "amplitude" of output code `output`."""
        if what == "period":
            v = self.period
        elif what in ("phase", "amplitude"):
            if output not in self.outputs:
                raise ValueError(f"output = {output!r}: not among the inputs' output codes {self.outputs}")
            v = getattr(self, what)[:, self.outputs.index(output)]
        else:
            raise ValueError(f"what = {what!r}: must be 'period', 'phase' or 'amplitude'")
        order = np.argsort(-np.abs(np.nan_to_num(v)), kind="stable")
        if top is not None:
            order = order[:int(top)]
        return self.parameters[order], v[order]


def _index(k):
    if not (isinstance(k, (int, np.integer)) and 1 <= k <= 70):
        raise ValueError(f"parameter {k!r}: must be a parameter number from 1 to 70")
    return int(k) - 1


def sensitivities(inputs, seed_time, seed_data, period=None, rel_tol=1e-6, abs_tol=1e-9,
                  max_mesh_points=20000, reference_state=1):
    """Sensitivities of the free-running cycle's period, phases and amplitudes
    to each of the 70 parameters, with its infinitesimal phase response.

    The cycle is solved as tavix.free_running_cycle solves it (same seed and
    options), then the derivatives come from the solved orbit: its discrete
    equations are linearised exactly and factored once, and the
    implicit-function theorem gives all 70 derivatives of the orbit and the
    period (no runs at changed parameters). Phases are peak times relative to
    the peak of `reference_state` (1-based state number). Returns
    Sensitivities; raises tavix.Error when no cycle is found."""
    from .cycles import _cycle
    d = _core()._cycle_sensitivities(inputs, seed_time, seed_data, period, float(rel_tol),
                                     float(abs_tol), int(max_mesh_points), int(reference_state))
    if d["status"] != "converged":
        raise Error(d["message"] or "the search for the cycle did not converge")
    outputs = [int(c) for c in inputs.outputs]
    sp, sa = d["phase"], d["log_amplitude"]
    phase = np.full((sp.shape[0], len(outputs)), np.nan)
    amp = np.full((sp.shape[0], len(outputs)), np.nan)
    for j, code in enumerate(outputs):
        if code in STATE_CODES:
            s = list(STATE_CODES).index(code)
            phase[:, j] = sp[:, s]
            amp[:, j] = sa[:, s]
    return Sensitivities(
        parameters=np.arange(1, sp.shape[0] + 1), params=d["params"], period=d["period"],
        dperiod=d["dperiod"], outputs=outputs, phase=phase, amplitude=amp, state_phase=sp,
        state_amplitude=sa, reference_state=int(d["reference_state"]), peak_time=d["peak_time"],
        state_amplitudes=d["amplitude"], prc_time=d["prc_time"], light_prc=d["light_prc"],
        adjoint=d["adjoint"], cycle=_cycle(d["cycle"]),
        costs={"solve_ms": d["solve_ms"], "sensitivity_ms": d["sensitivity_ms"],
               "cycle_stats": d["cycle"]["stats"]})


@dataclass
class SteadyState:
    """A rest point of the model with the light and parameters in force at
    `time`. states: the 17 states (state order); eigenvalues: of df/dy,
    largest real part first; stable: every real part below 0; verdict:
    "stable node", "stable focus", "unstable focus" (a cycle expected around
    it), "saddle" or "non-hyperbolic"; residual: max |f_i|; start: where
    Newton started."""
    states: np.ndarray
    eigenvalues: np.ndarray
    stable: bool
    verdict: str
    residual: float
    time: float
    newton_steps: int
    start: np.ndarray


def steady_state(inputs, run=240.0, time=None, start=None, tol=1e-12):
    """The steady state of `inputs` and its stability.

    Newton's method with exact df/dy, continued from the end of a run of
    `run` hours (or from `start`, 17 states; run=0: from the inputs' states)
    along the homotopy f(y) = (1 - lambda) f(y0), every iterate kept in
    y >= 0. The light and parameters are those in force at `time` (default:
    the run's end). Returns SteadyState; raises tavix.Error when Newton does
    not reach a rest point."""
    d = _core()._steady_state(inputs, float(run), time, start, float(tol))
    if not d["found"]:
        raise Error(d["message"])
    return SteadyState(states=d["states"], eigenvalues=d["eigenvalues"], stable=bool(d["stable"]),
                       verdict=d["verdict"], residual=float(d["residual"]), time=float(d["time"]),
                       newton_steps=int(d["newton_steps"]), start=d["start"])
