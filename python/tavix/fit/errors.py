"""The error of a fit that cannot go on, shared by the modules that raise it."""


class FitError(RuntimeError):
    """A fit that cannot go on (a FITDIR of another problem, ...)."""
