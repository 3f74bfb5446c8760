"""Fitting the model to what a lab measures.

    import tavix
    result = tavix.fit("examples/fit/PROBLEM.toml", "fitdir", starts=4, seed=1)
    result["parameters"], result["cost"]

Modules, one job each: tables (PROBLEM.toml and its TSV tables), observables
(periods, phases, amplitudes, phase shifts, time series from runs), objective
(weighted residuals over in-process runs), jacobian (their derivatives),
optimise (multistart least squares), global_search (nlopt), profiles
(profile likelihoods), posterior (emcee), distribute (threads, Dask, Slurm),
report (figures and a fit page), cli (`tavix fit`).
"""

from .tables import ProblemError, load  # noqa: F401
from .optimise import FitError, fit  # noqa: F401


class _CallableModule(__import__("types").ModuleType):
    """`tavix.fit(...)` is `tavix.fit.fit(...)`."""

    def __call__(self, *args, **kwargs):
        return fit(*args, **kwargs)


__import__("sys").modules[__name__].__class__ = _CallableModule
