"""The free-running cycle (the period as a solved unknown) and the period
against a parameter by continuation.

    import numpy as np
    import tavix
    inp = tavix.read_workdir("examples/ld1212_10d", "clock")
    inp.light = [[0.0, 1.0]]                       # constant light: free-running
    res = tavix.simulate(inp, 240)                 # settled
    r = tavix.readout(res, [1])[0]
    t, y = tavix.seed_from(res, r)                 # the last whole cycle
    c = tavix.free_running_cycle(inp, t, y, period=r.period)
    c.period, c.floquet, c.stats["evaluations"]

    curve = tavix.period_curve(inp, 2, np.linspace(0.9, 1.1, 5), t, y, factor=True)
    curve.values, curve.periods, curve.stop_reason

The model is taken with the light and parameters in force at the seed's first
time; a light schedule or parameter window that switches inside the seed's
interval is refused (tavix.Error naming it). Constant light is one light row,
or rows of one value.
"""

from dataclasses import dataclass, field

import numpy as np

from ._values import Error


@dataclass
class Cycle:
    """A free-running limit cycle.

    period: hours. time: the mesh (the seed's first time + s * period, s in
    [0, 1]). states: mesh points x 17 states, in state order. residual: the
    largest relative residual of the collocation. floquet: the Floquet
    multipliers (complex, largest modulus first); floquet_trivial the index of
    the one at 1 (the flow direction), floquet_max_nontrivial the largest
    modulus of the others (the cycle is stable when below 1). stats: the work,
    "evaluations" all model evaluations."""
    period: float
    time: np.ndarray
    states: np.ndarray
    residual: float
    floquet: np.ndarray
    floquet_trivial: int
    floquet_max_nontrivial: float
    stats: dict
    status: str = "converged"
    message: str = ""


@dataclass
class PeriodCurve:
    """Period against a parameter: one entry per value reached, in order.

    values: as given (factors with factor=True), with the values inserted by
    step halving; param_values: the parameter's values in the solves;
    periods, floquet_max (largest nontrivial multiplier modulus), amplitudes
    (largest relative peak-to-trough over the states); status per entry:
    "converged", "inserted" (a halving value), "unstable" or "vanished" (the
    last entry, where the oscillation ends). complete: every value reached
    with a stable cycle; ends: it stopped where the oscillation ends;
    stop_reason says why the curve ended; last: the
    last Cycle found; stats: the work of each solve."""
    values: np.ndarray
    param_values: np.ndarray
    periods: np.ndarray
    floquet_max: np.ndarray
    amplitudes: np.ndarray
    status: list
    complete: bool
    ends: bool
    stop_reason: str
    last: Cycle = None
    stats: list = field(default_factory=list)


def _core():
    from . import _core as core  # built by CMake next to the package
    return core


def _cycle(d):
    keep = {k: d[k] for k in ("period", "time", "states", "residual", "floquet", "floquet_trivial",
                              "floquet_max_nontrivial", "stats", "status", "message")}
    return Cycle(**keep)


def free_running_cycle(inputs, seed_time, seed_data, period=None, rel_tol=1e-6, abs_tol=1e-9,
                       max_mesh_points=20000, method="gauss", degree=4):
    """Solves for the free-running limit cycle and its period.

    seed_time, seed_data: about one cycle of a run settled near the cycle,
    one row per time and one column per output code of `inputs` (all 17
    state codes among them, in any order), e.g. tavix.seed_from(result,
    readout). period: the starting period (default: the seed's span).
    method: "gauss" (orthogonal collocation at `degree` Gauss-Legendre
    points per interval; rel_tol bounds the estimated error of the states)
    or "lobatto" (the 3-stage Lobatto collocation; rel_tol bounds its
    residual, the period's error about 1e-7 relative at the default).
    Returns a Cycle; raises tavix.Error with the reason when no cycle is
    found or the inputs are refused."""
    d = _core()._free_running_cycle(inputs, seed_time, seed_data, period, float(rel_tol),
                                    float(abs_tol), int(max_mesh_points), str(method), int(degree))
    if d["status"] != "converged":
        raise Error(d["message"] or "the search for the cycle did not converge")
    return _cycle(d)


def period_curve(inputs, param, values, seed_time, seed_data, factor=False, period=None,
                 rel_tol=1e-6, abs_tol=1e-9, max_mesh_points=20000, max_halvings=5,
                 min_amplitude=1e-3, fold_multiplier=0.95):
    """Period against parameter P(param) (1-based, as users number them) by
    continuation through `values` (the parameter's values, or factors on the
    inputs' value with factor=True), each cycle seeded from the one before
    (the first from seed_time, seed_data as for free_running_cycle). A failed
    solve halves the step (inserting values) up to max_halvings times. Stops
    with stop_reason where the oscillation ends: a nontrivial Floquet
    multiplier reaches the unit circle, or every state's relative
    peak-to-trough falls below min_amplitude, or no cycle is found beyond a
    value whose largest nontrivial multiplier has reached fold_multiplier (a
    fold: the stable cycle meets an unstable one). `ends` says the curve
    stopped for one of these. Returns a PeriodCurve; raises
    tavix.Error when not even the first value gives a cycle."""
    vals = np.asarray(values, dtype=np.float64).reshape(-1)
    d = _core()._period_curve(inputs, int(param), [float(v) for v in vals], seed_time, seed_data,
                              bool(factor), period, float(rel_tol), float(abs_tol),
                              int(max_mesh_points), int(max_halvings), float(min_amplitude),
                              float(fold_multiplier))
    pts = d["points"]
    if not pts:
        raise Error(d["stop_reason"])

    def col(key):
        return np.array([p[key] for p in pts], dtype=np.float64)

    last = _cycle(d["last"]) if d["last"]["status"] == "converged" else None
    return PeriodCurve(values=col("value"), param_values=col("param_value"), periods=col("period"),
                       floquet_max=col("floquet_max_nontrivial"), amplitudes=col("amplitude"),
                       status=[p["status"] for p in pts], complete=bool(d["complete"]),
                       ends=bool(d["ends"]),
                       stop_reason=d["stop_reason"], last=last, stats=[p["stats"] for p in pts])


@dataclass
class OscillationEnd:
    """Where the stable cycle ends between two values of a parameter.

    value: the last value (factor with factor=True) with a stable cycle
    found, within `width` of the first without one; cycle: that cycle (its
    floquet_max_nontrivial near 1 at a fold or a Hopf point); solves: the
    solves it took."""
    value: float
    width: float
    cycle: Cycle
    solves: int


def oscillation_end(inputs, param, low, high, seed_time, seed_data, factor=False, period=None,
                    tol=1e-7, rel_tol=1e-7, abs_tol=1e-9, max_mesh_points=20000):
    """Bisects [low, high] for the end of the stable cycle of P(param): `low`
    must give one (seeded from seed_time, seed_data), `high` none. Each trial
    is seeded from the last cycle found; a trial counts as a cycle when the
    solve converges with every nontrivial multiplier inside the unit circle.
    Returns an OscillationEnd; raises tavix.Error when low gives no cycle or
    high still gives one."""
    from . import STATE_CODES
    base = float(inputs.params[param - 1])

    def at(v, t, y, p):
        run = inputs.copy()
        run.params[param - 1] = base * v if factor else v
        try:
            c = free_running_cycle(run, t, y, period=p, rel_tol=rel_tol, abs_tol=abs_tol,
                                   max_mesh_points=max_mesh_points)
        except Error:
            return None
        return c if c.floquet_max_nontrivial < 1.0 else None

    c = at(low, seed_time, seed_data, period)
    if c is None:
        raise Error(f"P({param}) {'x' if factor else '= '}{low:g}: no stable cycle to start from")
    solves = 1
    if at(high, c.time, _seed_of(inputs, c, STATE_CODES), c.period) is not None:
        raise Error(f"P({param}) {'x' if factor else '= '}{high:g}: the cycle is still there")
    solves += 1
    lo, hi = float(low), float(high)
    while hi - lo > tol:
        mid = 0.5 * (lo + hi)
        m = at(mid, c.time, _seed_of(inputs, c, STATE_CODES), c.period)
        solves += 1
        if m is None:
            hi = mid
        else:
            lo, c = mid, m
    return OscillationEnd(value=lo, width=hi - lo, cycle=c, solves=solves)


def _seed_of(inputs, cycle, state_codes):
    """A cycle's mesh as seed data in the column order of inputs.outputs."""
    outs = [int(o) for o in inputs.outputs]
    cols = [cycle.states[:, list(state_codes).index(o)] if o in state_codes else
            np.zeros(cycle.time.shape[0]) for o in outs]
    return np.column_stack(cols)
