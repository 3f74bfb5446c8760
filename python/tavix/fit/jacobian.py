"""The Jacobian of the residuals with respect to the scaled parameters.

One interface for the optimisers, profiles and the report:
`jacobian(objective, theta)` -> J, J[i, j] = d r_i / d theta_j, by the
objective's choice `objective.jacobian`:

- "exact" (the default): one run per condition with its forward
  sensitivities (`tavix.simulate_sensitivities_many`, threads): every row of
  every output and its derivatives d / d ln P(k). Each residual is a
  function of the rows alone (interpolated crossing times, peaks, the
  closed-form scale and offset of a trace, the wrap of a phase), so its
  derivative along column j is the derivative of that function along the
  rows' sensitivity: taken as the quotient (r(rows + EPS * dRows/dtheta_j) -
  r(rows)) / EPS, with no model run. The readouts of the unmoved rows are
  made once and shared by every column, so a Jacobian of n columns reads the
  rows n + 1 times (a symmetric quotient would read them 2n times, and the
  readouts cost more than the augmented runs). The quotient is exact for the
  parts that are linear in the rows (time series points, interpolations
  between fixed rows) and within O(EPS) relative for the rest (the
  interpolated peaks, the scale and offset of a trace), far below the
  integration's own accuracy in the rows; rounding adds ~1e-16 / EPS. A
  condition that sets P(k) outright has no sensitivity to the fitted P(k); a
  factor keeps it (d ln(f P) = d ln P). Priors are differentiated in the
  same quotient.
- "differences": central differences over in-process runs: the 2n perturbed
  parameter sets go to one `simulate_many` call (threads), with a step of
  STEP on each parameter's scale (one-sided at a bound). Kept for comparison.
"""

import math

import numpy as np

STEP = 1e-4   # on the parameter's scale: log10 units, or relative for lin
EPS = 1e-6    # on the parameter's scale: the rows' move along their sensitivity
METHODS = ("exact", "differences")


def _steps(objective, theta):
    h = np.empty(len(theta))
    for j, p in enumerate(objective.estimated):
        h[j] = STEP if p.scale == "log10" else STEP * max(abs(theta[j]), 1e-3 *
                                                            (objective.upper[j] -
                                                             objective.lower[j]))
    return h


def _differences(objective, theta):
    theta = np.asarray(theta, dtype=float)
    h = _steps(objective, theta)
    lo, hi = objective.lower, objective.upper
    pts, spans = [], []
    for j in range(len(theta)):
        # the pair stays within the bounds: one-sided at a bound
        a, b = theta.copy(), theta.copy()
        a[j] = max(theta[j] - h[j], lo[j])
        b[j] = min(theta[j] + h[j], hi[j])
        pts += [b, a]
        spans.append(b[j] - a[j])
    R = objective.residuals_many(pts)
    J = np.empty((R.shape[1], len(theta)))
    for j in range(len(theta)):
        J[:, j] = (R[2 * j] - R[2 * j + 1]) / spans[j]
    return J


def _moved(result, d_data, step):
    """A copy of a run's result with its rows moved by step * d_data."""
    import tavix
    fields = {k: getattr(result, k) for k in tavix.Result.__slots__}
    fields["data"] = result.data + step * d_data
    return tavix.Result(**fields)


def _exact(objective, theta):
    theta = np.asarray(theta, dtype=float)
    sens = objective.sensitivities(theta)
    est = objective.estimated
    P = objective.params_of(theta)
    # d ln P(k) / d theta_j
    chain = np.array([math.log(10.0) if p.scale == "log10" else 1.0 / P[p.index - 1]
                      for p in est])
    J = np.empty((objective.n_residuals, len(est)))
    r0 = objective.residuals_from(theta, [None if s is None else s.result for s in sens])
    for j, p in enumerate(est):
        plus = []
        for run, s in zip(objective.runs, sens):
            if s is None:
                plus.append(None)
                continue
            # a condition that sets P(k) outright takes the fitted value's effect away
            c = 0.0 if p.index in run.condition.params else chain[j]
            plus.append(_moved(s.result, s.d_data[:, j, :] * c, EPS) if c else s.result)
        tp = theta.copy()
        tp[j] += EPS
        J[:, j] = (objective.residuals_from(tp, plus) - r0) / EPS
    return J


def jacobian(objective, theta, method=None):
    """d r / d theta at theta (rows: residuals, columns: estimated parameters);
    method: "exact" or "differences" (default: the objective's choice)."""
    method = method or getattr(objective, "jacobian", "exact")
    if method == "exact":
        return _exact(objective, theta)
    if method == "differences":
        return _differences(objective, theta)
    raise ValueError(f"jacobian = {method!r}: must be one of {', '.join(METHODS)}")
