"""The Jacobian of the residuals with respect to the scaled parameters.

One interface for the optimisers, profiles and the report:
`jacobian(objective, theta)` -> J, J[i, j] = d r_i /
d theta_j. It is formed today by central differences over in-process runs:
the 2n perturbed parameter sets go to one `simulate_many` call (threads),
with a step of STEP on each parameter's scale (one-sided at a bound). Exact sensitivities of the
period, phases and amplitude on solved orbits, and forward sensitivities of
time series, replace `_differences` here and nowhere else.
"""

import numpy as np

STEP = 1e-4   # on the parameter's scale: log10 units, or relative for lin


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


def jacobian(objective, theta):
    """d r / d theta at theta (rows: residuals, columns: estimated parameters)."""
    return _differences(objective, theta)
