"""One rule, one verdict, one text: the same inputs given to the program (a
working directory), to the library's validate() (through the core binding)
and to keyword construction of tavix.Inputs.

Each case changes a scenario's directory. Where the program checks the rule,
all three refuse with the same rule text after their own "where" (file and
key, settings field, Inputs attribute); where only the validators check it
(the program still runs, and ends cut short or records zeros), both
validators refuse with the same text; sound inputs pass everywhere.
"""
import pathlib

import pytest

import tavix
from tavix import _core
from tavix._values import FIELDS

from core_support import run_binary, set_setting, twin_dirs

INTEGRATOR = "ld1212_10d"
SEARCH = "bvp_seed"


def setting(key, value):
    return lambda d: set_setting(d, key, value)


def append(name, text):
    def edit(d):
        p = pathlib.Path(d) / name
        p.write_text(p.read_text() + text if p.is_file() else text)
    return edit


def replace_param(k, text):
    def edit(d):
        p = pathlib.Path(d) / "Params.txt"
        values = p.read_text().split()
        values[k] = text
        p.write_text("\n".join(values) + "\n")
    return edit


# (name, scenario, edit, program's where ("" for none; None: the program runs),
#  the field and value as validate() names them, rule text); Inputs names
#  the same field as its attribute ("settings.relt" is "Inputs.relt")
CASES = [
    ("relt zero", INTEGRATOR, setting("relt", "0"), "Settings.txt: relt = 0: ",
     "settings.relt = 0: ", "must be a number > 0."),
    ("abst infinite", INTEGRATOR, setting("abst", "inf"), "Settings.txt: abst = inf: ",
     "settings.abst = inf: ", "must be a finite number > 0."),
    ("maxStep negative", INTEGRATOR, setting("maxStep", "-1"), "Settings.txt: maxStep = -1: ",
     "settings.max_step = -1: ", "must be a number > 0."),
    ("relt not a number", INTEGRATOR, setting("relt", "nan"), "Settings.txt: relt = nan: ",
     "settings.relt = nan: ", "must be a number > 0."),
    ("refine not whole", INTEGRATOR, setting("refine", "2.5"), "Settings.txt: refine = 2.5: ",
     "settings.refine = 2.5: ", "must be a whole number >= 1."),
    ("refine too large", INTEGRATOR, setting("refine", "1000000"),
     "Settings.txt: refine = 1e+06: ", "settings.refine = 1e+06: ",
     "must be at most 100000 output points per step; lower refine."),
    ("relt not set", INTEGRATOR, setting("relt", None), "Settings.txt: ", "settings.relt: ",
     "value for relt is not set."),
    ("solver not set", INTEGRATOR, setting("solver", None), "Settings.txt: ", "settings.solver: ",
     "value for solver (ODESolver) is not set."),
    ("solver unknown", INTEGRATOR, setting("solver", "ODE45"), "", "settings.solver: ",
     'Unknown solver "ODE45": use one of ode45, ode23, ode113, ode23s, ode23t, ode23tb, '
     "ode15s, bvp4c."),
    ("mesh points not set", SEARCH, setting("NMax", None), "Settings.txt: ", "settings.nmax: ",
     "value for NMax is not set."),
    ("one parameter too few", INTEGRATOR, lambda d: (d / "Params.txt").write_text(
        "\n".join((d / "Params.txt").read_text().split()[:69]) + "\n"),
     "Params.txt holds 69 numbers; ", "params: 69 values; ",
     "the model reads parameter 70 (it needs 70)."),
    ("one state too few", INTEGRATOR, lambda d: (d / "States.txt").write_text(
        "\n".join((d / "States.txt").read_text().split()[:16]) + "\n"),
     "States.txt holds 16 values: ", "states: 16 values: ", "the model has 17 states."),
    # checked by the validators only: the program runs such inputs (the search
    # with too few mesh points gives its seed back)
    ("mesh points too few", SEARCH, setting("NMax", "4"), None, 'settings.nmax = "4": ',
     "must be a whole number of mesh points, at least 5."),
    ("parameter NaN", INTEGRATOR, replace_param(9, "NaN"), None, "params[9] = nan: ",
     "must be a finite number."),
    ("window size NaN", INTEGRATOR, append("clock.pmpt", "12 2 6 nan f\n"), None,
     "param_changes[0].size = nan: ", "must be a finite number."),
    ("state change size infinite", INTEGRATOR, append("clock.stpt", "3 5 inf a\n"), None,
     "state_changes[0].size = inf: ", "must be a finite number."),
    # (the scenario records 22 output codes)
    ("output code out of range", INTEGRATOR, append("clock.ops", "\n57\n"), None,
     "outputs[22] = 57: ", "must be an output code from 1 to 56."),
    # sound: a window without an end, and the scenarios as they are
    ("window without an end", INTEGRATOR, append("clock.pmpt", "12 2 inf 1.5 f\n"), None,
     None, None),
    ("integrator scenario", INTEGRATOR, None, None, None, None),
    ("search scenario", SEARCH, None, None, None, None),
]


def keyword_inputs(inp):
    """tavix.Inputs(...) from the fields of a read directory."""
    kw = {f: getattr(inp, f) for f in FIELDS}
    return tavix.Inputs(**kw)


@pytest.mark.parametrize("name,scenario,edit,program_where,field,rule", CASES,
                         ids=[c[0] for c in CASES])
def test_one_verdict_and_one_text(tmp_path, shared_dir, tavix_binary, name, scenario, edit,
                                  program_where, field, rule):
    src = shared_dir / "scenarios" / scenario
    dirs = twin_dirs(tmp_path, src, edit, names=("program", "library"))
    tmax = 24 if scenario == INTEGRATOR else (src / "tmax").read_text().strip()

    # the program
    message = run_binary(tavix_binary, dirs[0], tmax)
    if program_where is not None:
        assert message == program_where + rule
    else:
        status = tavix.read_results(dirs[0]).outcome
        assert status in ("complete", "cut_short", "seed"), (status, message)

    # the library's validate()
    inp = tavix.read_workdir(dirs[1], "clock")
    problems = _core._validate(inp)
    assert problems[:1] == ([] if field is None else [field + rule])

    # Python's keyword construction
    if field is None:
        keyword_inputs(inp)
    else:
        with pytest.raises(tavix.Error) as err:
            keyword_inputs(inp)
        assert str(err.value) == "Inputs." + field.removeprefix("settings.") + rule
