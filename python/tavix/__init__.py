"""tavix: simulate the light-driven clock model in-process and read, summarise,
sweep and draw its runs.

The compiled core (`tavix._core`) provides the run itself: `Inputs`,
`read_workdir`, `simulate`, `simulate_many`, `limit_cycle`, `Error`
(and, through it, `free_running_cycle` and `period_curve`), and the
records `ParamChange` and `StateChange` of an Inputs' changes. The pure Python
parts (reading a finished working directory, readouts, plots, sweeps) work
without it on the files a run leaves behind.

Example:

    import tavix
    inp = tavix.read_workdir("examples/ld1212_10d", "clock")   # changes nothing
    inp.params[9] *= 1.2
    res = tavix.simulate(inp, 240)
    res.time, res.data, res.outcome, res.stats["steps"]
"""

try:  # written by the build (cmake/build_info.cmake): version, commit, program
    from . import _build_info
except ImportError:  # the bare sources, not built
    _build_info = None

#: the version of the build this package belongs to (project version and git
#: describe: "0.5.0+g682931d"; "0+unknown" for the sources run unbuilt)
__version__ = _build_info.VERSION if _build_info else "0+unknown"
#: the full commit of that build ("-dirty": with uncommitted changes), or None
__commit__ = _build_info.COMMIT if _build_info else None

from . import results as _results
from .readouts import Readout, readout, readout_settled, seed_from  # noqa: F401
from .cycles import (Cycle, OscillationEnd, PeriodCurve, free_running_cycle,  # noqa: F401
                     oscillation_end, period_curve)
from .analysis import (  # noqa: F401
    Branch, EntrainmentRegion, Sensitivities, SobolIndices, SpecialPoint, SteadyState, continuation,
    continuation2, entrainment_region, sensitivities, sobol_indices, steady_state)

read_results = _results.read_results
from .run_sensitivities import (RunSensitivities, simulate_sensitivities,  # noqa: F401,E402
                                simulate_sensitivities_many)


def __getattr__(name):
    # PARAMETERS: {1..70: Parameter(index, role, unit, equations)}, read off the
    # core's formulas on first use; OUTPUTS: {code: Output(code, key, name, unit, kind)}
    if name == "PARAMETERS":
        from .model_info import parameters
        value = parameters()
    elif name == "OUTPUTS":
        from .outputs import OUTPUTS as value
    else:
        raise AttributeError(f"module 'tavix' has no attribute {name!r}")
    globals()[name] = value
    return value

try:  # the compiled core is built by CMake next to this package
    from ._core import (  # noqa: F401
        Error,
        Inputs,
        ParamChange,
        Result,
        STATE_CODES,
        StateChange,
        limit_cycle,
        read_workdir,
        simulate,
        simulate_many,
        solver_names as _solver_names,
    )
    #: the solver names the settings take, from the core
    SOLVERS = tuple(_solver_names())
except ImportError as _why:  # pure-Python use on finished directories
    _core_missing = _why
    # the values need no compiled code; only the runs do
    from ._values import (  # noqa: F401
        SOLVERS, STATE_CODES, Error, Inputs, ParamChange, Result, StateChange)

    def _no_core(*_args, **_kwargs):
        raise ImportError(
            "tavix._core is not built: build the project with CMake and put "
            "<build>/python on PYTHONPATH (" + str(_core_missing) + ")")

    read_workdir = simulate = simulate_many = limit_cycle = _no_core

from . import fit  # noqa: E402,F401  (tavix.fit(problem, fitdir, ...))
