"""The weighted residuals of a fitting problem at given parameter values.

Parameters travel on their scale: theta holds, for each estimated parameter
in the parameters table's order, log10(value) or the value itself. One call
evaluates any number of theta at once: every run of every theta goes to
`tavix.simulate_many` together, so the threads of the in-process core share
the work, and the results do not depend on how many there are.
"""

import copy
import math

import numpy as np

from . import observables as _obs


def _core():
    import tavix
    return tavix


def to_value(p, x):
    return 10.0 ** x if p.scale == "log10" else x


def to_scale(p, v):
    return math.log10(v) if p.scale == "log10" else v


class Objective:
    """residuals(theta) of a Problem; counts the model runs it made."""

    def __init__(self, problem, threads=None, jacobian=None):
        tavix = _core()
        self.jacobian = jacobian or "exact"   # how tavix.fit.jacobian forms J
        self.problem = problem
        self.threads = threads
        base = tavix.read_workdir(str(problem.base), problem.model)
        for k, v in problem.settings.items():
            setattr(base, k, v)
        self.base = base
        self.params0 = np.array(base.params, dtype=float)
        for p in problem.parameters:
            self.params0[p.index - 1] = p.nominal
        self.all_estimated = problem.estimated
        self.fixed = {}
        self.parent = None
        self.runs, self.uses = _obs.plan_runs(problem)
        self._index = {r.key: i for i, r in enumerate(self.runs)}
        self._inputs = [self._run_inputs(r) for r in self.runs]
        self.n_residuals = len(problem.measurements) + sum(
            1 for p in self.all_estimated if p.prior)
        self.runs_made = 0       # model runs (simulations)
        self.rhs_evals = 0       # their right-hand-side evaluations
        self.evaluations = 0     # residual vectors
        # runs with forward sensitivities (the exact Jacobian), and the
        # right-hand sides of their augmented systems and their dual passes
        self.sensitivity_runs = 0
        self.sensitivity_rhs = 0
        self.sensitivity_duals = 0
        # time series traces: (observable, condition) -> measurement rows
        self.traces = {}
        for i, m in enumerate(problem.measurements):
            if problem.observables[m.observable].kind == "series":
                self.traces.setdefault((m.observable, m.condition), []).append(i)

    # theta holds the free parameters: the estimated ones not held fixed
    # (a profile holds one fixed at each of its points)
    def fixing(self, index, value):
        """A view of this objective with estimated parameter `index` (0-based
        in the table's order) held at `value` (on its scale); it shares the
        run counters' owner through `parent`."""
        view = copy.copy(self)
        view.fixed = dict(self.fixed)
        view.fixed[index] = float(value)
        view.parent = self.parent or self
        return view

    def _free(self):
        return [j for j in range(len(self.all_estimated)) if j not in self.fixed]

    @property
    def estimated(self):
        return [self.all_estimated[j] for j in self._free()]

    def full(self, theta):
        """theta of every estimated parameter from the free ones."""
        x = np.empty(len(self.all_estimated))
        free = self._free()
        x[free] = np.asarray(theta, dtype=float)
        for j, v in self.fixed.items():
            x[j] = v
        return x

    @property
    def names(self):
        return [p.id for p in self.estimated]

    @property
    def lower(self):
        return np.array([to_scale(p, p.lower) for p in self.estimated])

    @property
    def upper(self):
        return np.array([to_scale(p, p.upper) for p in self.estimated])

    @property
    def nominal(self):
        return np.array([to_scale(p, p.nominal) for p in self.estimated])

    def values(self, theta):
        """{parameterId: unscaled value} of every table parameter."""
        out = {p.id: float(p.nominal) for p in self.problem.parameters}
        for p, x in zip(self.all_estimated, self.full(theta)):
            out[p.id] = float(to_value(p, x))
        return out

    def params_of(self, theta):
        P = self.params0.copy()
        for p, x in zip(self.all_estimated, self.full(theta)):
            P[p.index - 1] = to_value(p, float(x))
        return P

    def _count(self, runs, evaluations):
        owner = self.parent or self
        owner.runs_made += runs
        owner.evaluations += evaluations
        if owner is not self:
            self.runs_made += runs
            self.evaluations += evaluations

    def _run_inputs(self, r):
        tavix = _core()
        inp = self.base.copy()
        inp.outputs = sorted(r.outputs)
        inp.light = np.array(_obs.light_rows(r.condition, r.pulsed, r.tmax), dtype=float)
        # a state change that multiplies by 1 changes nothing but ends a span,
        # so the run records a row at exactly each sample time
        inp.state_changes = list(inp.state_changes) + [
            tavix.StateChange(1, float(t), 1.0, "f") for t in r.times if 0 < t < r.tmax]
        return inp

    def condition_params(self, P, c):
        Q = P.copy()
        for k, v in c.params.items():
            Q[k - 1] = v
        for k, f in c.factors.items():
            Q[k - 1] *= f
        return Q

    def _count_sensitivities(self, runs, rhs, duals):
        for o in {id(x): x for x in (self, self.parent or self)}.values():
            o.sensitivity_runs += runs
            o.sensitivity_rhs += rhs
            o.sensitivity_duals += duals

    def run_inputs(self, theta):
        """(inputs, tmax) of every run at theta."""
        P = self.params_of(theta)
        batch, tmax = [], []
        for r, base in zip(self.runs, self._inputs):
            inp = base.copy()
            inp.params = self.condition_params(P, r.condition)
            batch.append(inp)
            tmax.append(r.tmax)
        return batch, tmax

    def sensitivities(self, theta):
        """[tavix.RunSensitivities per run] at theta, to ln P(k) of the free
        parameters in their order (None for a run that did not complete)."""
        tavix = _core()
        batch, tmax = self.run_inputs(theta)
        ks = [p.index for p in self.estimated]
        out = tavix.simulate_sensitivities_many(batch, tmax, ks, threads=self.threads)
        self._count_sensitivities(len(out), sum(s.stats["rhs_evals"] for s in out),
                                  sum(s.stats["dual_evals"] for s in out))
        return [s if s.ok else None for s in out]

    def simulate(self, thetas):
        """[[result per run] per theta] (None for a failed run)."""
        tavix = _core()
        batch, tmax = [], []
        for theta in thetas:
            b, t = self.run_inputs(theta)
            batch += b
            tmax += t
        results = tavix.simulate_many(batch, tmax, threads=self.threads, errors="return")
        self._count(len(batch), 0)
        rhs = sum(x.stats["rhs_evals"] for x in results if not isinstance(x, Exception))
        for o in {id(x): x for x in (self, self.parent or self)}.values():
            o.rhs_evals += rhs
        n = len(self.runs)
        out = []
        for i in range(len(thetas)):
            chunk = results[i * n:(i + 1) * n]
            out.append([None if isinstance(x, Exception) else x for x in chunk])
        return out

    def model_values(self, results):
        """(model values per measurement, trace scale/offset, periods for wrapping)."""
        prob = self.problem
        reads = [_obs.Readouts(r, res) for r, res in zip(self.runs, results)]
        vals = np.full(len(prob.measurements), math.nan)
        periods = np.full(len(prob.measurements), _obs.DAY)
        for i, (m, keys) in enumerate(zip(prob.measurements, self.uses)):
            obs = prob.observables[m.observable]
            read = reads[self._index[keys[0]]]
            if obs.kind == "series":
                vals[i] = read.value_at(obs.output, m.time) if read.ok else math.nan
                continue
            control = reads[self._index[keys[1]]] if len(keys) > 1 else None
            vals[i] = _obs.model_value(obs.kind, obs.output, read, control)
            if obs.kind == "phase_shift" and control is not None and control.ok:
                p = control.readout(obs.output).period
                if math.isfinite(p):
                    periods[i] = p
        scales = {}
        for key, rows in self.traces.items():
            y = vals[rows]
            d = np.array([prob.measurements[i].value for i in rows])
            w = np.array([prob.measurements[i].sigma for i in rows]) ** -2.0
            if np.all(np.isfinite(y)):
                scales[key] = _obs.scale_offset(y, d, w, prob.observables[key[0]].scaling)
        return vals, scales, periods

    def residuals_from(self, theta, results):
        prob = self.problem
        vals, scales, periods = self.model_values(results)
        r = np.empty(self.n_residuals)
        for i, m in enumerate(prob.measurements):
            obs = prob.observables[m.observable]
            v = vals[i]
            if obs.kind == "series":
                s = scales.get((m.observable, m.condition))
                v = s[0] * v + s[1] if s is not None else math.nan
            r[i] = _obs.residual(obs.kind, v, m.value, m.sigma, periods[i])
        j = len(prob.measurements)
        for p, x in zip(self.all_estimated, self.full(theta)):
            if p.prior:
                kind, mu, sd = p.prior
                v = x if kind == "parameterScaleNormal" else to_value(p, x)
                r[j] = (v - mu) / sd
                j += 1
        return r

    def residuals_many(self, thetas):
        thetas = [np.asarray(t, dtype=float) for t in thetas]
        results = self.simulate(thetas)
        self._count(0, len(thetas))
        return np.array([self.residuals_from(t, res) for t, res in zip(thetas, results)])

    def residuals(self, theta):
        return self.residuals_many([theta])[0]

    def cost(self, theta):
        r = self.residuals(theta)
        return 0.5 * float(r @ r)

    def predictions(self, theta):
        """Per measurement: the model's figure as compared (scaled time series)."""
        results = self.simulate([np.asarray(theta, dtype=float)])[0]
        vals, scales, _ = self.model_values(results)
        out = []
        for i, m in enumerate(self.problem.measurements):
            v = vals[i]
            if self.problem.observables[m.observable].kind == "series":
                s = scales.get((m.observable, m.condition))
                v = s[0] * v + s[1] if s is not None else math.nan
            out.append(float(v))
        return out, {f"{k[0]}|{k[1]}": list(v) for k, v in scales.items()}
