"""The values of an in-process run: `Inputs`, `Result`, `Error`.

`Inputs` holds what a working directory holds, as plain Python and numpy
values that a caller may change between runs:

    outputs        list of output codes (1..56), one column of `data` each
    params         1-D float64 array, P(1), P(2), ... (70 are used)
    states         1-D float64 array, the 17 initial states
    light          2-D float64 array, rows of a time and one value per light
                   channel (channel 1 drives the model), or None
    temperature    2-D float64 array, rows of a time and a temperature
                   (recorded only), or None
    vern           list of lines passed through unchanged, or None
    param_changes  list of ParamChange(param, on, off, size, type)
    state_changes  list of StateChange(state, time, size, type)
    solver, relt, abst, max_step, refine, nmax, env_file
                   the settings; None where a setting is not set
    seed_time, seed_data
                   the seed of a limit-cycle search (solver "bvp4c"): the
                   times (1-D) and one row of len(outputs) values per time,
                   or None

Change types: "a" sets the value to `size`, "f" multiplies by `size`, any
other character adds `size`. A parameter change is in force from `on`
(included) to `off` (excluded); `off < on` means no end.

Keyword construction checks every field it is given and names the field and
the rule it breaks (types and shapes here, every rule on values by the
compiled core, in the words of tavix::validate and the program), and so
does every later assignment to a field of such an object or of its copy
(`inp.outputs = [99]` raises tavix.Error and keeps the old value);
`read_workdir` fills the same fields from a working
directory without that check, so that a run of them fails, if it fails, with
the message the program would leave in ReturnMsg.txt.
"""

import math
import numbers
from collections import namedtuple

import numpy as np

N_STATES = 17
N_PARAMS = 70
N_OUTPUT_CODES = 56
# the solver names for the pure-Python use (tavix.SOLVERS is the core's solver_names();
# a test holds the two equal)
SOLVERS = ("ode45", "ode23", "ode113", "ode23s", "ode23t", "ode23tb", "ode15s", "bvp4c")
# The output codes of the 17 states in state order: the default outputs, and
# the outputs a limit-cycle search needs (it takes the columns as the states).
STATE_CODES = (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 40, 44, 48, 52)

ParamChange = namedtuple("ParamChange", "param on off size type")
ParamChange.__doc__ = ("A parameter change: parameter `param` (1-based) from `on` to `off` "
                       "hours; type 'a' set, 'f' multiply, other add `size`.")
StateChange = namedtuple("StateChange", "state time size type")
StateChange.__doc__ = ("A state change at `time` hours: state `state` (1-based); type 'a' "
                       "set, 'f' multiply, other add `size`; floored at 0.")

SETTINGS = ("solver", "relt", "abst", "max_step", "refine", "nmax", "env_file")
FIELDS = ("outputs", "params", "states", "light", "temperature", "vern", "param_changes",
          "state_changes") + SETTINGS + ("seed_time", "seed_data")


class Error(ValueError):
    """A failure of a run or of its inputs; `str(e)` is the message the
    program would leave in ReturnMsg.txt (or, for keyword construction, the
    field and the rule it breaks)."""


def _fail(field, rule):
    # "Inputs.relt = 0.0: must be ..." for a value, "Inputs.light: is required ..." otherwise
    raise Error(f"Inputs.{field} {rule}" if rule.startswith("= ") else f"Inputs.{field}: {rule}")


def _shape_text(a):
    return "x".join(str(n) for n in a.shape) if a.ndim else "a scalar"


def _float_array(field, value, ndim):
    try:
        a = np.array(value, dtype=np.float64)
    except (TypeError, ValueError):
        _fail(field, f"must be {'a 1-D sequence' if ndim == 1 else 'a 2-D table'} of numbers "
                     f"(got {type(value).__name__})")
    if ndim == 2 and a.ndim == 2 and a.shape[0] == 0:
        a = a.reshape(0, a.shape[1])
    elif ndim == 2 and a.size == 0:
        a = a.reshape(0, 0)
    if ndim == 1 and a.size == 0:
        a = a.reshape(0)
    if a.ndim != ndim:
        _fail(field, f"must be {'a 1-D sequence' if ndim == 1 else 'a 2-D table (rows)'} of "
                     f"numbers (got shape {_shape_text(a)})")
    return np.ascontiguousarray(a)


def _whole(field, value, low=None, high=None):
    if isinstance(value, bool) or not isinstance(value, (numbers.Real, np.floating, np.integer)):
        _fail(field, f"must be a whole number (got {value!r})")
    v = float(value)
    if not math.isfinite(v) or v != math.floor(v):
        _fail(field, f"must be a whole number (got {value!r})")
    if (low is not None and v < low) or (high is not None and v > high):
        lo = "" if low is None else f"{low}"
        hi = "" if high is None else f"{high}"
        _fail(field, f"= {value!r}: must be a whole number from {lo} to {hi}" if hi else
              f"= {value!r}: must be a whole number >= {lo}")
    return int(v)


def _number(field, value):
    if isinstance(value, bool) or not isinstance(value, (numbers.Real, np.floating, np.integer)):
        _fail(field, f"must be a number (got {value!r})")
    return float(value)


def _text(field, value):
    # any text: a setting read from Settings.txt holds whatever bytes its line
    # held (NUL, CR, invalid UTF-8 as surrogates), and the run quotes them
    if not isinstance(value, str):
        _fail(field, f"must be a text (got {type(value).__name__})")
    return value


def _change_type(field, value):
    if isinstance(value, bytes):
        value = value.decode("utf-8", "surrogateescape")
    if not isinstance(value, str) or len(value) != 1:
        _fail(field, f"must be one character ('a' set, 'f' multiply, other add), got {value!r}")
    return value


# ---- the conversion every run makes (any values a working directory holds) --

def _normalise(inp):
    """The fields as the compiled core takes them: contiguous float64 / int
    arrays, floats, texts or None. Checks only what the core needs to read the
    values; what the program itself rejects is left to the run, so that its
    message is the program's."""
    if not isinstance(inp, Inputs):
        raise TypeError(f"inputs must be a tavix.Inputs (got {type(inp).__name__}); "
                        "tavix.read_workdir(path, modelname) or tavix.Inputs(...) make one")
    out = {}
    codes = inp.outputs
    if codes is None:
        _fail("outputs", "must be a list of output codes (got None)")
    codes_arr = np.array(codes)
    if codes_arr.ndim != 1 and codes_arr.size:
        _fail("outputs", f"must be a 1-D list of output codes (got shape {_shape_text(codes_arr)})")
    out["outputs"] = [_whole(f"outputs[{i}]", c, -2**31, 2**31 - 1)
                      for i, c in enumerate(codes_arr.reshape(-1).tolist())]
    for name in ("params", "states"):
        v = getattr(inp, name)
        if v is None:
            _fail(name, "must be a 1-D sequence of numbers (got None)")
        out[name] = _float_array(name, v, 1)
    for name in ("light", "temperature"):
        v = getattr(inp, name)
        out[name] = None if v is None else _float_array(name, v, 2)
    if inp.vern is None:
        out["vern"] = None
    else:
        if isinstance(inp.vern, (str, bytes)):
            _fail("vern", "must be a list of lines (got one text)")
        lines = list(inp.vern)
        for i, line in enumerate(lines):
            if not isinstance(line, str):
                _fail(f"vern[{i}]", f"must be a text (got {type(line).__name__})")
        out["vern"] = lines
    pcs = []
    for i, pc in enumerate(inp.param_changes or ()):
        f = f"param_changes[{i}]"
        try:
            param, on, off, size, kind = pc
        except (TypeError, ValueError):
            _fail(f, "must be (param, on, off, size, type)")
        pcs.append((_whole(f + ".param", param, -2**31, 2**31 - 1), _number(f + ".on", on),
                    _number(f + ".off", off), _number(f + ".size", size),
                    _change_type(f + ".type", kind)))
    out["param_changes"] = pcs
    scs = []
    for i, sc in enumerate(inp.state_changes or ()):
        f = f"state_changes[{i}]"
        try:
            state, time, size, kind = sc
        except (TypeError, ValueError):
            _fail(f, "must be (state, time, size, type)")
        scs.append((_whole(f + ".state", state, -2**31, 2**31 - 1), _number(f + ".time", time),
                    _number(f + ".size", size), _change_type(f + ".type", kind)))
    out["state_changes"] = scs
    for name in ("solver", "env_file"):
        v = getattr(inp, name)
        out[name] = None if v is None else _text(name, v)
    for name in ("relt", "abst", "max_step", "refine"):
        v = getattr(inp, name)
        out[name] = None if v is None else _number(name, v)
    v = inp.nmax
    if v is None:
        out["nmax"] = None
    elif isinstance(v, str):
        out["nmax"] = _text("nmax", v)
    else:
        out["nmax"] = str(_whole("nmax", v))
    out["seed_time"] = None if inp.seed_time is None else _float_array("seed_time",
                                                                        inp.seed_time, 1)
    if inp.seed_data is None:
        out["seed_data"] = None
    else:
        d = _float_array("seed_data", inp.seed_data, 2)
        out["seed_data"] = d
    return out


# ---- keyword construction: the rules of a run that can succeed ---------------
# Python checks the types and shapes above; every rule on the values is the
# core's (tavix::validate), in its words, with the attribute in front.

def _check_keywords(inp):
    n = _normalise(inp)
    st, sd = n["seed_time"], n["seed_data"]
    if (st is None) != (sd is None):
        _fail("seed_time" if st is None else "seed_data",
              f"must be given with {'seed_data' if st is None else 'seed_time'}")
    _check_with_library(inp)
    if n["solver"] == "bvp4c" and st is not None:
        _check_seed(inp, st, sd, len(n["outputs"]))


def _raise_first(problems):
    # "settings.relt = 0: ..." is "Inputs.relt = 0: ..." here
    if problems:
        first = problems[0]
        if first.startswith("settings."):
            first = first[len("settings."):]
        raise Error("Inputs." + first)


def _check_with_library(inp):
    """The core's rules; raises the first problem it names."""
    _raise_first(type(inp)._rules(inp))


def _check_seed(inp, seed_time, seed_data, n_outputs):
    if seed_data.shape != (seed_time.shape[0], n_outputs):
        _fail("seed_data", f"shape {_shape_text(seed_data)}: must be {seed_time.shape[0]}x"
                           f"{n_outputs} (one row per seed time, one value per output code)")
    _raise_first(type(inp)._seed_rules(seed_time, seed_data))


_UNSET = object()
# the fields kept in their plain forms (lists of ints, float64 arrays)
_PLAIN = ("outputs", "params", "states", "light", "temperature", "seed_time", "seed_data")


def _about(message, field):
    """Whether an Error's text is about `field` (Inputs.FIELD..., settings too)."""
    for prefix in ("Inputs." + field, "Inputs.settings." + field):
        if message.startswith(prefix) and message[len(prefix):len(prefix) + 1] in (" ", ":",
                                                                                    "[", "."):
            return True
    return False


def _check_field(inp, field):
    """The rules of keyword construction for one field just assigned: raises
    tavix.Error for a problem of that field (problems that a later assignment
    of another field may mend, such as a seed_time without its seed_data yet,
    are left to the run)."""
    try:
        _check_keywords(inp)
    except Error as e:
        if _about(str(e), field):
            raise
    except TypeError as e:  # a value of a kind no rule reads
        raise Error(f"Inputs.{field}: {e}") from None
    try:
        problems = type(inp)._rules(inp)
    except Error as e:  # the values cannot reach the core yet
        if _about(str(e), field):
            raise
        return
    for problem in problems:
        text = "Inputs." + problem
        if _about(text, field):
            raise Error("Inputs." + (problem[len("settings."):]
                                     if problem.startswith("settings.") else problem))


class Inputs:
    """The inputs of one run (see the module's help for the fields).

    Keyword construction, for a run without a working directory:

        tavix.Inputs(params=p, states=y0, light=[[0, 1], [12, 0]],
                     outputs=[1, 2, 3], solver="ode15s", relt=1e-6, abst=1e-8,
                     max_step=1, refine=1)

    `params` and `states` are required. `light` is required (the model is
    driven by channel 1). `outputs` defaults to the 17 states in state order.
    The settings default to solver "ode45", relt 1e-3, abst 1e-6, max_step 1
    (hour) and refine 1; nmax, for "bvp4c", to 2000. Every value is checked;
    a bad one raises `tavix.Error` naming the field and the rule.
    `Inputs()` without keywords gives an empty object to fill by hand.
    """

    __slots__ = FIELDS + ("_seed_error", "_setting_notes", "_checked")

    # The rules on the values: none here. The compiled core's Inputs
    # (tavix.Inputs, a subclass made by tavix._core) gives the library's, so
    # these values never import the core.
    @staticmethod
    def _rules(inputs):
        """Problems of the values by the library's rules: messages, [] for none."""
        return []

    @staticmethod
    def _seed_rules(seed_time, seed_data):
        """Problems of a seed by the library's rules: messages, [] for none."""
        return []

    def __init__(self, *, params=_UNSET, states=_UNSET, light=None, outputs=STATE_CODES,
                 temperature=None, vern=None, param_changes=(), state_changes=(),
                 solver="ode45", relt=1e-3, abst=1e-6, max_step=1.0, refine=1, nmax=2000,
                 env_file=None, seed_time=None, seed_data=None):
        # a failure of reading a working directory's seed files, raised when
        # a run reaches its limit-cycle search (where the program reads them)
        self._seed_error = None
        # what a working directory's Settings.txt held, for the messages only:
        # ([(key, quoted text of a value that is not a number)], [keys that
        # are no setting]), or None
        self._setting_notes = None
        # keyword construction checks every value; so does every later
        # assignment to a field of such an object (see __setattr__)
        self._checked = False
        if params is _UNSET and states is _UNSET:
            # an empty object (read_workdir and copy() fill it field by field)
            for f in FIELDS:
                object.__setattr__(self, f, None)
            self.outputs, self.param_changes, self.state_changes = [], [], []
            return
        if params is _UNSET:
            _fail("params", "is required (the parameter values P(1) to P(70))")
        if states is _UNSET:
            _fail("states", "is required (the 17 initial states)")
        self.outputs = list(np.array(outputs).reshape(-1).tolist()) if outputs is not None \
            else None
        self.params = params
        self.states = states
        self.light = light
        self.temperature = temperature
        self.vern = vern if vern is None or isinstance(vern, (str, bytes)) else list(vern)
        self.param_changes = [ParamChange(*pc) if isinstance(pc, (tuple, list)) and
                              len(pc) == 5 else pc for pc in param_changes]
        self.state_changes = [StateChange(*sc) if isinstance(sc, (tuple, list)) and
                              len(sc) == 4 else sc for sc in state_changes]
        self.solver, self.relt, self.abst, self.max_step = solver, relt, abst, max_step
        self.refine, self.nmax, self.env_file = refine, nmax, env_file
        self.seed_time, self.seed_data = seed_time, seed_data
        _check_keywords(self)
        # store the checked values in their plain forms
        n = _normalise(self)
        self.outputs = n["outputs"]
        self.params, self.states = n["params"], n["states"]
        self.light, self.temperature = n["light"], n["temperature"]
        self.seed_time, self.seed_data = n["seed_time"], n["seed_data"]
        self._checked = True

    def __setattr__(self, name, value):
        if name not in FIELDS or not getattr(self, "_checked", False):
            object.__setattr__(self, name, value)
            return
        old = getattr(self, name)
        object.__setattr__(self, name, value)
        try:
            _check_field(self, name)
            if name in _PLAIN:
                object.__setattr__(self, name, _normalise(self)[name])
        except BaseException:
            object.__setattr__(self, name, old)
            raise

    def copy(self):
        """A deep copy: arrays and lists are new, so changing one run's
        inputs leaves the other's alone."""
        c = type(self)()
        for f in FIELDS:
            v = getattr(self, f)
            if isinstance(v, np.ndarray):
                v = v.copy()
            elif isinstance(v, list):
                v = list(v)
            setattr(c, f, v)
        c._seed_error = self._seed_error
        c._setting_notes = getattr(self, "_setting_notes", None)
        c._checked = self._checked
        return c

    def settings(self):
        """The settings as a dict (None: not set)."""
        return {k: getattr(self, k) for k in SETTINGS}

    def check(self):
        """Checks the fields by the rules of keyword construction; raises
        `tavix.Error` naming the first field at fault."""
        _check_keywords(self)

    def __eq__(self, other):
        if not isinstance(other, Inputs):
            return NotImplemented
        for f in FIELDS:
            a, b = getattr(self, f), getattr(other, f)
            if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
                if a is None or b is None:
                    return False
                a, b = np.asarray(a), np.asarray(b)
                if a.shape != b.shape or not np.array_equal(a, b, equal_nan=True):
                    return False
            elif isinstance(a, float) and isinstance(b, float) and math.isnan(a) and \
                    math.isnan(b):
                continue
            elif a != b:
                return False
        return True

    __hash__ = None

    def __repr__(self):
        def size(v):
            if v is None:
                return "None"
            if isinstance(v, np.ndarray):
                return "x".join(str(n) for n in v.shape)
            return str(len(v))
        return (f"Inputs(solver={self.solver!r}, outputs={size(self.outputs)}, "
                f"params={size(self.params)}, states={size(self.states)}, "
                f"light={size(self.light)}, temperature={size(self.temperature)}, "
                f"param_changes={size(self.param_changes)}, "
                f"state_changes={size(self.state_changes)})")


class _Table:
    """What an in-process result and a finished directory's files share:
    the row count and the column of an output code."""
    __slots__ = ()

    @property
    def rows(self):
        return int(self.time.shape[0])

    def column(self, code):
        """The data column of output code `code`."""
        try:
            return self.data[:, self.outputs.index(int(code))]
        except ValueError:
            raise KeyError(f"output code {code} is not among the recorded outputs "
                           f"{self.outputs}") from None


class Result(_Table):
    """The tables and outcome of one run, at full precision (the program's
    result files hold the same values formatted "%f"):

        time           1-D float64, one recorded time per row (Time.txt)
        data           2-D float64, rows x outputs (Data.txt)
        outputs        the output codes, one per column of data
        light          2-D float64, rows x light channels (LD.txt), or None
        temperature    1-D float64 (Temp.txt), or None
        parameters     2-D float64, rows x perturbed parameters in force
                       (ParamVals.txt), or None
        param_numbers  the perturbed parameter numbers, ascending
        vern           the lines of the inputs' vern, passed through (Vern.txt),
                       or None
        outcome        "complete"; "cut_short" (the rows up to where the
                       integration ended early; `message` says where and
                       why); for a limit-cycle search "complete" when a
                       cycle was found, "seed" when the seed came back
        message        the text the program leaves in ReturnMsg.txt ("" when
                       it leaves none)
        stats          dict of counters: steps, failed_steps, rhs_evals, ...
    """

    __slots__ = ("time", "data", "outputs", "light", "temperature", "parameters",
                 "param_numbers", "vern", "outcome", "message", "stats")

    def __init__(self, **fields):
        for k in self.__slots__:
            setattr(self, k, fields.get(k))

    def __repr__(self):
        return (f"Result(rows={self.rows}, outputs={len(self.outputs)}, "
                f"outcome={self.outcome!r}, message={self.message!r})")
