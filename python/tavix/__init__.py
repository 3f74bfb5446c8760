"""tavix: simulate the light-driven clock model in-process and read, summarise,
sweep and draw its runs.

The compiled core (`tavix._core`) provides the run itself: `Inputs`,
`read_workdir`, `simulate`, `simulate_many`, `limit_cycle`, `Error`. The pure
Python parts (reading a finished working directory, readouts, plots, sweeps)
work without it on the files a run leaves behind.
"""

from . import results as _results
from .readouts import Readout, readout, seed_from  # noqa: F401

read_results = _results.read_results

try:  # the compiled core is built by CMake next to this package
    from ._core import (  # noqa: F401
        Error,
        Inputs,
        Result,
        limit_cycle,
        read_workdir,
        simulate,
        simulate_many,
    )
except ImportError as _why:  # pure-Python use on finished directories
    _core_missing = _why

    class Error(ValueError):
        """A failure of a run; carries the message the program would leave."""

    def _no_core(*_args, **_kwargs):
        raise ImportError(
            "tavix._core is not built: build the project with CMake and put "
            "<build>/python on PYTHONPATH (" + str(_core_missing) + ")")

    Inputs = read_workdir = simulate = simulate_many = limit_cycle = _no_core
