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

import sys
import warnings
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
    solved tavix.Cycle; costs: solve_ms and sensitivity_ms.

    entrained: the light or a parameter switches within the cycle (one
    period of the schedule from seed_time[0]: `period`, else the seed's
    span), so the cycle is the one entrained to the schedule: period is 0
    (the schedule fixes it), phase is each output's own peak shift in hours
    (the schedule fixes the phase), and the adjoint and light_prc are empty."""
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
    entrained: bool = False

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
    the peak of `reference_state` (1-based state number). Inputs whose light
    or parameters switch within the cycle give the cycle entrained to the
    schedule (see Sensitivities.entrained): the seed then spans one period of
    the schedule (or give `period`). Returns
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
        adjoint=d["adjoint"], cycle=_cycle(d["cycle"]), entrained=bool(d["entrained"]),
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


@dataclass
class SpecialPoint:
    """A special point of a branch: kind "fold", "hopf", "period_doubling"
    or "torus"; value (as the branch counts it: a factor with factor=True),
    param_value, index (the branch point before it), states (the steady
    state, or the cycle's first state), period (cycles; for a Hopf point
    2 pi / omega, the period of the cycle born there), omega (Hopf: the
    frequency, 1/h), amplitude (cycles: peak - trough of each state there;
    zeros at a steady state)."""
    kind: str
    value: float
    param_value: float
    index: int
    states: np.ndarray
    period: float
    omega: float
    amplitude: np.ndarray = None
    value2: float = float("nan")
    param_value2: float = float("nan")


@dataclass
class Branch:
    """A branch by continuation, one entry per point in the order followed
    (the value may turn back at a fold). kind: "steady" or "cycle"; values
    (factors with factor=True) and param_values; periods (cycles, h; NaN for
    steady states); amplitudes (points x 17: peak - trough of each state;
    zeros for steady states); states (points x 17: the steady state, or the
    cycle's first state); spectrum (points x 17 complex: eigenvalues for
    steady states, largest real part first; Floquet multipliers for cycles,
    largest modulus first), multipliers / eigenvalues (the same, by kind);
    stable; special: the SpecialPoints found; stop_reason; last_time and
    last_states: the last cycle's orbit (cycles)."""
    kind: str
    param: int
    factor: bool
    values: np.ndarray
    param_values: np.ndarray
    periods: np.ndarray
    amplitudes: np.ndarray
    states: np.ndarray
    spectrum: np.ndarray
    stable: np.ndarray
    special: list
    stop_reason: str
    last_time: np.ndarray = None
    last_states: np.ndarray = None
    stats: dict = field(default_factory=dict)
    param2: int = None
    values2: np.ndarray = None
    param_values2: np.ndarray = None
    interrupted: bool = False

    @property
    def multipliers(self):
        return self.spectrum if self.kind in ("cycle", "cycle_fold", "entrained", "entrainment_edge") else None

    @property
    def eigenvalues(self):
        return self.spectrum if self.kind == "steady" else None

    def of_kind(self, kind):
        """The special points of one kind."""
        return [p for p in self.special if p.kind == kind]


def _seed_at(inputs, param, value, factor, settle=480.0):
    """A seed for the cycle at the first value: the last whole cycle of a run."""
    from .readouts import readout, seed_from
    from . import simulate
    q = inputs.copy()
    q.params[param - 1] = inputs.params[param - 1] * value if factor else value
    res = simulate(q, settle)
    r = readout(res, 1)[0]
    if r.verdict != "rhythmic":
        raise Error(f"no rhythm at P({param}) {'x' if factor else '='}{value:g} to seed the cycle branch "
                    f"(a {settle:g} h run is {r.verdict}); give seed_time and seed_data, or start "
                    f"from a Hopf point (start=...)")
    return seed_from(res, r)


def continuation(inputs, param, values, seed_time=None, seed_data=None, factor=False, kind="cycle",
                 start=None, step=None, max_step=None, min_step=None, max_points=400, period=None,
                 rel_tol=1e-6, abs_tol=1e-9, max_mesh_points=20000, run=240.0, hopf_amplitude=1e-3,
                 param2=None, values2=None):
    """A branch of steady states (kind="steady") or cycles (kind="cycle") of
    the model in parameter P(param) (1-based) by pseudo-arclength
    continuation, from values[0] towards values[-1] (the parameter's values,
    or factors on the inputs' value with factor=True). The branch follows the
    curve through folds and stays within [min(values), max(values)].

    Steady states start from Newton at values[0] (from the end of a `run` h
    run there) and mark folds and Hopf points. Cycles start from the cycle
    solved from seed_time, seed_data at values[0] (without a seed: the last
    whole cycle of a 480 h run there), or, with start= a Hopf point of a
    steady branch, from the small cycle born there (followed up to
    |values[-1] - hopf value| on either side); they mark folds, period
    doubling and torus points. kind="hopf" with start= a Hopf point in
    P(param), param2 and values2 (its range): the curve of Hopf points in
    the plane of the two parameters (the edge of the region of rhythm born
    at Hopf points), from the second parameter's inputs' value towards
    values2[-1]; the Branch's values2 and periods (2 pi / omega) go with its
    values. step, max_step, min_step: arclength steps
    (default: 1/100, 1/20 and 1e-9 of the range). Returns Branch; raises
    tavix.Error when not even the first point is found."""
    vals = np.asarray(values, dtype=np.float64).reshape(-1)
    if vals.size < 2:
        raise ValueError("values: give the first and the last value (at least two numbers)")
    if kind not in ("steady", "cycle", "hopf"):
        raise ValueError(f"kind = {kind!r}: must be 'steady', 'cycle' or 'hopf'")
    if kind == "hopf":
        if getattr(start, "kind", None) != "hopf" or param2 is None or values2 is None:
            raise ValueError("kind='hopf': give start= a Hopf point, param2 and values2")
        v2 = np.asarray(values2, dtype=np.float64).reshape(-1)
        lo, hi = float(np.min(vals)), float(np.max(vals))
        span = max(hi - lo, float(v2.max() - v2.min()))
        d = _core()._continuation(inputs, "hopf", int(param), lo, hi, None, None, start, bool(factor),
                                  float(step or span / 100), float(max_step or span / 20),
                                  float(min_step or 1e-9), int(max_points), period, float(rel_tol),
                                  float(abs_tol), int(max_mesh_points), float(run), float(hopf_amplitude),
                                  int(param2), float(v2[0]), float(v2[-1]))
        _checked(d)
        pts = d["points"]
        col = lambda key: np.array([p[key] for p in pts], dtype=np.float64)  # noqa: E731
        return Branch(kind="hopf", param=int(param), factor=bool(factor), values=col("value"),
                      param_values=col("param_value"), periods=col("period"),
                      amplitudes=np.zeros((len(pts), 17)), states=np.array([p["states"] for p in pts]),
                      spectrum=np.zeros((len(pts), 0), dtype=complex),
                      stable=np.zeros(len(pts), dtype=bool), special=[], stop_reason=d["stop_reason"],
                      stats={"newton_iterations": d["newton_iterations"]}, param2=int(param2),
                      values2=col("value2"), param_values2=col("param_value2"),
                      interrupted=bool(d["interrupted"]))
    first, last = float(vals[0]), float(vals[-1])
    lo, hi = float(vals.min()), float(vals.max())
    if start is not None:
        if kind != "cycle" or getattr(start, "kind", None) != "hopf":
            raise ValueError("start: a SpecialPoint of kind 'hopf', with kind='cycle'")
        first = start.value
        last = start.value + max(abs(hi - start.value), abs(lo - start.value))
    elif kind == "cycle" and seed_time is None:
        seed_time, seed_data = _seed_at(inputs, param, first, factor)
    span = abs(last - first) if start is None else max(abs(hi - lo), abs(last - first))
    step = span / 100 if step is None else step
    max_step = span / 20 if max_step is None else max_step
    min_step = 1e-9 * max(1.0, abs(first)) if min_step is None else min_step
    d = _core()._continuation(inputs, kind, int(param), first, last, seed_time, seed_data, start,
                              bool(factor), float(step), float(max_step), float(min_step),
                              int(max_points), period, float(rel_tol), float(abs_tol),
                              int(max_mesh_points), float(run), float(hopf_amplitude))
    _checked(d)
    pts = d["points"]

    def col(key):
        return np.array([p[key] for p in pts], dtype=np.float64)

    amps = np.array([p["amplitude"] if p["amplitude"].size else np.zeros(17) for p in pts])
    special = [SpecialPoint(kind=s["kind"], value=float(s["value"]), param_value=float(s["param_value"]),
                            index=int(s["index"]), states=s["states"], period=float(s["period"]),
                            omega=float(s["omega"]),
                            amplitude=s["amplitude"] if s["amplitude"].size else np.zeros(17))
               for s in d["special"]]
    br = Branch(kind=kind, param=int(param), factor=bool(factor), values=col("value"),
                param_values=col("param_value"), periods=col("period"), amplitudes=amps,
                states=np.array([p["states"] for p in pts]),
                spectrum=np.array([p["spectrum"] for p in pts]),
                stable=np.array([bool(p["stable"]) for p in pts]), special=special,
                stop_reason=d["stop_reason"],
                last_time=d["last_time"] if kind == "cycle" else None,
                last_states=d["last_states"] if kind == "cycle" else None,
                stats={"newton_iterations": d["newton_iterations"],
                       "factorisations": d["factorisations"]},
                interrupted=bool(d["interrupted"]))
    return br


def _checked(d):
    """A branch's dict from the core: Ctrl-C before its first point raises
    KeyboardInterrupt, after it warns (the points so far are kept); a
    branch not found raises tavix.Error."""
    if not d["ok"]:
        if d["interrupted"]:
            raise KeyboardInterrupt(d["message"])
        raise Error(d["message"] or d["stop_reason"])
    if d["interrupted"]:
        warnings.warn("interrupted (Ctrl-C): the points found so far are returned", stacklevel=3)


# ---- curves in two parameters -------------------------------------------------------

_STAGES = {"cycle": "branch to its fold", "cycle_fold": "folds of cycles", "hopf": "Hopf points",
           "entrained": "entrained cycles", "entrainment_edge": "edge of entrainment", "steady": "steady states"}


class _Progress:
    """The core's progress hook for a Python face: progress=True shows a
    tqdm bar on stderr (points of the current curve, its parameters), a
    callable gets (stage, points, value, value2) and stops the continuation
    by returning False; `stopped` says whether it did."""

    def __init__(self, progress):
        self.user = progress if callable(progress) else None
        self.show = progress is True
        self.bar = None
        self.stage = None
        self.stopped = False

    def __call__(self, stage, points, value, value2):
        if self.show:
            if stage != self.stage or self.bar is None:
                if self.bar is not None:
                    self.bar.close()
                from tqdm import tqdm
                self.bar = tqdm(desc=_STAGES.get(stage, stage), unit="point", file=sys.stderr,
                                dynamic_ncols=True)
                self.stage = stage
            self.bar.update(points - self.bar.n)
            self.bar.set_postfix_str(f"{value:.8g}" + ("" if np.isnan(value2) else f", {value2:.8g}"),
                                     refresh=False)
        if self.user is not None and self.user(stage, points, value, value2) is False:
            self.stopped = True
            return False
        return True

    def close(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None


def _interrupted_note(d, hook):
    """Warns that a curve stopped early on Ctrl-C (a hook's own stop is the
    caller's wish and goes unsaid)."""
    if d.get("interrupted") and not hook.stopped:
        warnings.warn("interrupted (Ctrl-C): the curves found so far are returned", stacklevel=3)

def _special_of(s, shift=0):
    return SpecialPoint(kind=s["kind"], value=float(s["value"]), param_value=float(s["param_value"]),
                        index=int(s["index"]) + shift, states=s["states"], period=float(s["period"]),
                        omega=float(s["omega"]),
                        amplitude=s["amplitude"] if s["amplitude"].size else np.zeros(17),
                        value2=float(s["value2"]), param_value2=float(s["param_value2"]))


def _joined(kind, param, factor, param2, halves):
    """One Branch from the dicts of a curve followed both ways from one point:
    the first half reversed (ending at the shared point), then the second."""
    down, up = halves
    pts = list(reversed(down["points"])) + list(up["points"][1:])
    n_down = len(down["points"])
    special = [_special_of(s) for s in down["special"]]
    for sp in special:  # the point before it, counted on the reversed half
        sp.index = max(0, n_down - 2 - sp.index)
    special.reverse()
    special += [_special_of(s, n_down - 1) for s in up["special"]]

    def col(key):
        return np.array([p[key] for p in pts], dtype=np.float64)

    return Branch(kind=kind, param=int(param), factor=bool(factor), values=col("value"),
                  param_values=col("param_value"), periods=col("period"),
                  amplitudes=np.array([p["amplitude"] if p["amplitude"].size else np.zeros(17) for p in pts]),
                  states=np.array([p["states"] for p in pts]),
                  spectrum=np.array([p["spectrum"] for p in pts]) if pts and pts[0]["spectrum"].size
                  else np.zeros((len(pts), 0), dtype=complex),
                  stable=np.array([bool(p["stable"]) for p in pts]), special=special,
                  stop_reason=f"{down['stop_reason']} / {up['stop_reason']}",
                  stats={"newton_iterations": down["newton_iterations"] + up["newton_iterations"],
                         "factorisations": down["factorisations"] + up["factorisations"]},
                  param2=param2, values2=col("value2"), param_values2=col("param_value2"),
                  interrupted=bool(down.get("interrupted") or up.get("interrupted")))


# the second half of a curve interrupted on its first half
_NOT_FOLLOWED = {"ok": True, "points": [], "special": [], "stop_reason": "not followed (interrupted)",
                 "newton_iterations": 0, "factorisations": 0, "interrupted": True}


def continuation2(inputs, param, values, param2, values2, seed_time=None, seed_data=None, factor=False,
                  kind="cycle_fold", start=None, step=None, max_step=None, min_step=None, max_points=400,
                  period=None, rel_tol=1e-6, abs_tol=1e-9, max_mesh_points=20000, run=240.0, progress=False):
    """A curve of special points in the plane of P(param) and P(param2)
    (1-based; values as factors on the inputs' values with factor=True),
    followed both ways in P(param2) from its inputs' value (which must lie
    in [min(values2), max(values2)]) while P(param) stays in
    [min(values), max(values)]. Returns one Branch in curve order: values,
    values2, periods, amplitudes, multipliers, special.

    kind="cycle_fold": the curve of folds of cycles (limit points of
    cycles). The cycle branch from seed_time, seed_data (without a seed: the
    last whole cycle of a 480 h run at values[0]) is followed in P(param)
    from values[0] towards values[-1]; the curve starts at its first fold.
    Each point solves the orbit equations with the fold condition (a
    bordered, minimally augmented system). Special points: "cusp",
    "fold_flip", "fold_torus", and at an end "generalized_hopf" (the
    cycle shrinks onto the steady state: the curve meets the Hopf curve) or
    "infinite_period". kind="hopf": the curve of Hopf points from start= a
    Hopf point of a steady branch in P(param) (as continuation(kind="hopf")
    but both ways). Raises tavix.Error when not even the first point is
    found.

    progress=True shows a tqdm bar of the points on stderr; a callable is
    called after each point with (stage, points, value, value2) and stops
    the curve by returning False. On that, or on Ctrl-C, the curve so far is
    returned with interrupted=True (Ctrl-C also warns)."""
    vals = np.asarray(values, dtype=np.float64).reshape(-1)
    v2 = np.asarray(values2, dtype=np.float64).reshape(-1)
    if vals.size < 2 or v2.size < 2:
        raise ValueError("values, values2: give the first and the last value of each (at least two numbers)")
    if kind not in ("cycle_fold", "hopf"):
        raise ValueError(f"kind = {kind!r}: must be 'cycle_fold' or 'hopf'")
    if int(param2) == int(param):
        raise ValueError(f"param2 = param = {param}: give a second parameter")
    base2 = 1.0 if factor else float(inputs.params[int(param2) - 1])
    lo2, hi2 = float(v2.min()), float(v2.max())
    if not lo2 <= base2 <= hi2:
        raise ValueError(f"values2 = [{lo2:g}, {hi2:g}]: must hold the inputs' P({param2}) "
                         f"({'factor 1' if factor else f'{base2:g}'}), where the curve starts")
    if kind == "hopf" and getattr(start, "kind", None) != "hopf":
        raise ValueError("kind='hopf': give start= a Hopf point")
    if kind == "cycle_fold" and seed_time is None:
        seed_time, seed_data = _seed_at(inputs, param, float(vals[0]), factor)
    span = max(float(vals.max() - vals.min()), hi2 - lo2)
    step = span / 100 if step is None else step
    max_step = span / 20 if max_step is None else max_step
    min_step = 1e-9 * max(1.0, abs(float(vals[0]))) if min_step is None else min_step
    lo, hi = (float(vals[0]), float(vals[-1])) if kind == "cycle_fold" else (float(vals.min()), float(vals.max()))
    halves = []
    hook = _Progress(progress)
    # nothing to follow on a side that ends at the start: the start alone
    ends2 = [base2 - (hi2 - lo2) * 1e-12 if e == base2 else e for e in (lo2, hi2)]

    def call(end2, other=float("nan")):
        return _core()._continuation(inputs, kind, int(param), lo, hi, seed_time, seed_data,
                                     start if kind == "hopf" else None, bool(factor), float(step),
                                     float(max_step), float(min_step), int(max_points), period, float(rel_tol),
                                     float(abs_tol), int(max_mesh_points), float(run), 1e-3, int(param2),
                                     base2, float(end2), progress=hook, other_to2=float(other))

    try:
        # the fold curve's two halves from one search for the fold
        found = call(*ends2) if kind == "cycle_fold" else [call(ends2[0]), None]
        for i, d in enumerate(found):
            if d is None:
                d = call(ends2[i])
            if not d["ok"]:
                if d["interrupted"] and not hook.stopped:
                    raise KeyboardInterrupt(d["message"])
                raise Error(d["message"] or d["stop_reason"])
            halves.append(d)
            if d["interrupted"]:
                _interrupted_note(d, hook)
                halves.append(_NOT_FOLLOWED)
                break
    finally:
        hook.close()
    return _joined(kind, param, factor, int(param2), halves)


@dataclass
class EntrainmentRegion:
    """The range of entrainment to a light/dark schedule in the plane of the
    schedule's period T (h, `values`) and the light amount (`values2`).
    periods: the Branch of entrained cycles in T at the first amount
    (stable, then through the folds at the range's ends its saddle partner);
    edges: one Branch per fold found there, each the curve of folds in
    (T, amount) (values = T, values2 = amount), the region's edges; inside
    them the rhythm is entrained 1:1. light, light_fraction: the schedule
    (light part at `light`, dark part at light - amount, the light part
    light_fraction of T). interrupted: the progress hook or Ctrl-C stopped
    the work; the curves are those found so far."""
    periods: Branch
    edges: list
    light: float
    light_fraction: float
    costs: dict = field(default_factory=dict)
    interrupted: bool = False


def entrainment_region(inputs, period=24.0, amount=0.1, light=1.0, light_fraction=0.5, periods=(12.0, 48.0),
                       amounts=(0.001, 1.0), settle_periods=100, step=None, max_step=0.5, min_step=1e-7,
                       max_points=400, rel_tol=1e-6, abs_tol=1e-9, max_mesh_points=20000, progress=False):
    """The edges of the range of entrainment (the Arnold tongue) to the
    light/dark schedule of period T with light `light` for light_fraction * T
    and light - amount for the rest (the light schedule of the inputs is
    replaced), as curves in (T, amount): the model settles for
    settle_periods periods at (period, amount), the entrained cycle is
    followed in T to the folds where it meets its saddle partner, and each
    fold is continued in (T, amount) while T stays in `periods` and the
    amount in `amounts`. Returns EntrainmentRegion; raises tavix.Error when
    no entrained cycle is found at (period, amount). progress: as in
    continuation2 (stages "entrained", then "entrainment_edge")."""
    import time as _time
    t0 = _time.perf_counter()
    step = min(0.1, max_step) if step is None else step
    hook = _Progress(progress)
    try:
        d = _core()._entrainment_region(inputs, float(period), float(amount), float(light), float(light_fraction),
                                        float(min(periods)), float(max(periods)), float(min(amounts)),
                                        float(max(amounts)), int(settle_periods), float(step), float(max_step),
                                        float(min_step), int(max_points), float(rel_tol), float(abs_tol),
                                        int(max_mesh_points), progress=hook)
    finally:
        hook.close()
    _interrupted_note(d, hook)
    if not d["ok"]:
        raise Error(d["message"] or d["periods"]["stop_reason"])
    pb = d["periods"]
    pts = pb["points"]

    def col(key):
        return np.array([p[key] for p in pts], dtype=np.float64)

    br = Branch(kind="entrained", param=0, factor=False, values=col("value"), param_values=col("param_value"),
                periods=col("period"), amplitudes=np.array([p["amplitude"] for p in pts]),
                states=np.array([p["states"] for p in pts]), spectrum=np.array([p["spectrum"] for p in pts]),
                stable=np.array([bool(p["stable"]) for p in pts]),
                special=[_special_of(s) for s in pb["special"]], stop_reason=pb["stop_reason"],
                stats={"newton_iterations": pb["newton_iterations"], "factorisations": pb["factorisations"]},
                values2=col("value2"), param_values2=col("param_value2"), interrupted=bool(pb["interrupted"]))
    e = list(d["edges"])
    if len(e) % 2:  # interrupted on an edge's first half
        e.append(_NOT_FOLLOWED)
    edges = [_joined("entrainment_edge", 0, False, 0, (e[i], e[i + 1])) for i in range(0, len(e) - 1, 2)
             if e[i]["ok"] and (e[i + 1]["ok"] or e[i + 1] is _NOT_FOLLOWED)]
    return EntrainmentRegion(periods=br, edges=edges, light=float(light), light_fraction=float(light_fraction),
                             costs={"seconds": _time.perf_counter() - t0}, interrupted=bool(d["interrupted"]))


# ---- global sensitivity: Sobol indices ---------------------------------------------

@dataclass
class SobolIndices:
    """First-order (`first`) and total (`total`) Sobol indices of a readout
    over the parameter ranges, one per parameter of `params` (1-based), with
    95% bootstrap intervals (`first_ci`, `total_ci`: shape (d, 2)). `runs`:
    the runs made, `dropped`: sample rows left out because a run of the row
    gave no value (not rhythmic, or failed)."""
    params: list
    what: str
    first: np.ndarray
    total: np.ndarray
    first_ci: np.ndarray
    total_ci: np.ndarray
    variance: float
    runs: int
    dropped: int


def sobol_indices(inputs, params, low=0.9, high=1.1, n=256, tmax=480.0, what="period", output=1,
                  factor=True, seed=0, threads=None, bootstrap=500):
    """Sobol indices of the period (what="period") or the peak phase
    (what="phase", h) of output code `output` over independent uniform
    parameter ranges: P(k) in [low, high] times its value (factor=True) or
    in [low, high] itself; low and high may be one number each or one per
    parameter. Saltelli's scheme on a scrambled Sobol sequence
    (scipy.stats.qmc) of n rows: n (d + 2) runs of `tmax` h through
    simulate_many on `threads` threads; first-order indices by Saltelli's
    2010 estimator, total ones by Jansen's; intervals by resampling the rows
    (`bootstrap` times). Returns SobolIndices."""
    from scipy.stats import qmc
    from . import simulate_many
    from .readouts import readout
    params = [int(k) for k in params]
    d = len(params)
    if d < 1:
        raise ValueError("params: name at least one parameter")
    for k in params:
        _index(k)
    if what not in ("period", "phase"):
        raise ValueError(f"what = {what!r}: must be 'period' or 'phase'")
    lo = np.broadcast_to(np.asarray(low, dtype=float), (d,))
    hi = np.broadcast_to(np.asarray(high, dtype=float), (d,))
    if not (np.all(np.isfinite(lo)) and np.all(np.isfinite(hi)) and np.all(hi > lo)):
        raise ValueError("low, high: finite, with high > low for every parameter")
    n = int(n)
    if n < 8:
        raise ValueError("n: at least 8 sample rows")
    base = qmc.Sobol(2 * d, scramble=True, seed=seed).random(n)
    A = lo + base[:, :d] * (hi - lo)
    B = lo + base[:, d:] * (hi - lo)
    mats = [A, B] + [np.where(np.arange(d) == i, B, A) for i in range(d)]
    runs = []
    for M in mats:
        for row in M:
            q = inputs.copy()
            for j, k in enumerate(params):
                q.params[k - 1] = inputs.params[k - 1] * row[j] if factor else row[j]
            runs.append(q)
    results = simulate_many(runs, tmax, threads=threads, errors="return")

    def value(res):
        if isinstance(res, Exception):
            return np.nan
        r = readout(res, output)[0]
        # a rhythm still settling at tmax is read over the same window in
        # every run: a smooth function of the parameters, as the indices need
        if r.verdict not in ("rhythmic", "settling"):
            return np.nan
        return r.period if what == "period" else r.phase

    Y = np.array([value(r) for r in results]).reshape(d + 2, n)
    keep = np.all(np.isfinite(Y), axis=0)
    Y = Y[:, keep]
    m = Y.shape[1]
    if m < 4:
        raise Error(f"sobol_indices: only {m} of {n} sample rows gave a {what} in every run")
    if what == "phase":  # phases wrap: measure them from the circular mean of A
        ref = np.angle(np.mean(np.exp(2j * np.pi * Y[0] / 24.0))) * 24.0 / (2 * np.pi)
        Y = (Y - ref + 12.0) % 24.0 - 12.0

    def estimate(cols):
        fA, fB, fAB = Y[0, cols], Y[1, cols], Y[2:, cols]
        # centred: the mean (a period near 24 h) would only add noise to f_B (f_AB - f_A)
        mean = np.mean(np.concatenate([fA, fB]))
        fA, fB, fAB = fA - mean, fB - mean, fAB - mean
        var = np.var(np.concatenate([fA, fB]), ddof=1)
        first = np.mean(fB * (fAB - fA), axis=1) / var
        total = 0.5 * np.mean((fA - fAB) ** 2, axis=1) / var
        return first, total, var

    first, total, var = estimate(np.arange(m))
    rng = np.random.default_rng(seed)
    boot = [estimate(rng.integers(0, m, m))[:2] for _ in range(int(bootstrap))]
    bf = np.array([b[0] for b in boot])
    bt = np.array([b[1] for b in boot])
    return SobolIndices(params=params, what=what, first=first, total=total,
                        first_ci=np.percentile(bf, [2.5, 97.5], axis=0).T,
                        total_ci=np.percentile(bt, [2.5, 97.5], axis=0).T,
                        variance=float(var), runs=len(runs), dropped=int(n - m))
