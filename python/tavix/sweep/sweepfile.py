"""The sweep file: a TOML file that names a base working directory and the
variations of its runs; `load(path)` checks it and expands it into jobs.

    base = "base"          # working directory, relative to this file
    model = "clock"        # default: the one <model>.ops in base
    tmax = 240             # default: base/tmax
    marker = 1             # output whose peaks time the clock (code or name: "y1")
    readouts = [1, "y5"]   # outputs read out (default: the marker; [] none)
    settle = 120           # h before the readouts start (default tmax / 2)
    combine = "product"    # [vary] entries: "product" or "zip"
    chunk = 50             # jobs per chunk of the parallel and Slurm back-ends
    raw = "none"           # time courses kept: "none", "npz" or "hdf5"

    [set]                  # changes for every job (not a column)
    "param.12" = 0.3
    solver = "ode15s"

    [vary]                 # one column each
    "param.5" = [0.5, 1.0, 2.0]
    "factor.12" = { log = [0.5, 2.0], n = 5 }
    relt = { linear = [1e-6, 1e-4], n = 3 }
    pmpt = ["12 24 48 2 f", "12 24 48 4 f"]

    [zip]                  # zipped together, as one axis of the product
    T = [22, 24, 26]
    photoperiod = [11, 12, 13]

    [light]                # a generated light regime (see tavix.sweep.light)
    T = 24

    [variants.wt]          # a mutant panel: column "variant"
    [variants.slow]
    "factor.5" = 0.5

    [protocol]             # a clock protocol (see tavix.sweep.protocols)
    kind = "prc"

Keys of a change: param.K (value of parameter K, 1-based), factor.K (factor on
parameter K, applied after every param value), state.K (initial value of
state K), tmax, solver, relt, abst, maxStep, refine (settings), T, light,
photoperiod, pulse_phase, pulse_length (the generated light regime), pmpt,
stpt (lines of the parameter-window and state-change files, added after the
base's own lines; several lines separated by ";").
"""

import itertools
import math
import pathlib
import re
import tomllib
import unicodedata

from .. import outputs as _outputs
from . import light as _light
from . import protocols

NUMERIC_SETTINGS = ("relt", "abst", "maxStep", "refine")
TEXT_KEYS = ("solver", "variant", "pmpt", "stpt")
_KEY = re.compile(r"^(param|factor|state)\.([0-9]+)$")
# the one spelling of a numbered key: no leading zeros, numbers from 1
_CANONICAL = re.compile(r"^(param|factor|state)\.([1-9][0-9]*)$")
TOP_KEYS = ("base", "model", "tmax", "marker", "readouts", "settle", "combine", "chunk",
            "raw", "set", "vary", "zip", "light", "variants", "protocol")
MAX_JOBS = 1_000_000
# TOML tables and lists nested deeper than this are refused (a sweep file needs 3)
MAX_DEPTH = 16


def _output_code(value):
    """An output name ("y1", "removal_y5") as its code; anything else as it is."""
    if isinstance(value, str):
        try:
            return _outputs.lookup(value)
        except KeyError:
            return value
    return value


class SweepFileError(ValueError):
    """A sweep file that cannot be planned; the text names the file and key."""


def key_kind(key):
    """'param' | 'factor' | 'state' | 'setting' | 'tmax' | 'light' | 'text' | None."""
    m = _KEY.match(key)
    if m:
        return m.group(1)
    if key == "tmax":
        return "tmax"
    if key in NUMERIC_SETTINGS:
        return "setting"
    if key in _light.VARIED:
        return "light"
    if key in TEXT_KEYS:
        return "text"
    return None


def control_character(text):
    """The first control or line-separator character of text, or None."""
    for ch in text:
        if unicodedata.category(ch) in ("Cc", "Zl", "Zp") or ch == "\x7f":
            return ch
    return None


def _check_text(src, where, what, text, allowed=""):
    """Refuses control characters (tabs, line ends, escapes) in a name or text:
    the plan's tables keep one job a line and one value a cell."""
    ch = control_character("".join(c for c in text if c not in allowed))
    if ch is not None:
        raise SweepFileError(f"{src}: {where}: {what} {text!r} holds the control character "
                             f"{ch!r} (U+{ord(ch):04X}); names and texts must be one line of "
                             f"printable characters")


def _check_key(src, where, key):
    _check_text(src, where, "the key", key)
    m = _KEY.match(key)
    if m and not _CANONICAL.match(key):
        n = int(m.group(2))
        if n == 0:
            what = "state" if m.group(1) == "state" else "parameter"
            raise SweepFileError(f"{src}: {where}: {key}: {what} numbers start at 1")
        raise SweepFileError(f"{src}: {where}: {key}: write the number without leading zeros "
                             f"({m.group(1)}.{n}), the one name of {m.group(1)} {n}")


def is_numeric_key(key):
    return key_kind(key) not in ("text", None)


def _check_value(src, where, key, value):
    _check_key(src, where, key)
    kind = key_kind(key)
    if kind is None:
        raise SweepFileError(
            f"{src}: {where}: unknown key {key!r} (param.K, factor.K, state.K, tmax, solver, "
            f"relt, abst, maxStep, refine, T, light, photoperiod, pulse_phase, pulse_length, "
            f"pmpt, stpt)")
    if value is None:
        return None
    if kind == "text":
        if not isinstance(value, str):
            raise SweepFileError(f"{src}: {where}: {key} = {value!r}: must be text")
        # the lines of a parameter-window or state-change file may be given
        # one a line; any other control character is refused
        _check_text(src, where, f"{key} =", value, "\n" if key in ("pmpt", "stpt") else "")
        if key in ("pmpt", "stpt"):
            value = "; ".join(p.strip() for p in re.split(r"[;\n]", value) if p.strip())
        return value
    if key == "solver":
        return value
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise SweepFileError(f"{src}: {where}: {key} = {value!r}: must be a number")
    value = float(value)
    if not math.isfinite(value) and kind != "param" and kind != "state":
        raise SweepFileError(f"{src}: {where}: {key} = {value!r}: must be a finite number")
    if kind == "tmax" and not value >= 0:
        raise SweepFileError(f"{src}: {where}: tmax = {value!r}: must be >= 0")
    return value


def _entry_shape(src, key, entry):
    """(kind, values or (first, last), count) of one [vary] entry, without
    making its values: the job count is known before anything is expanded."""
    where = f"vary.{key}"
    if isinstance(entry, list):
        return "list", entry, len(entry)
    if not isinstance(entry, dict):
        return "list", [entry], 1
    kinds = [k for k in ("values", "linear", "log") if k in entry]
    extra = sorted(set(entry) - {"values", "linear", "log", "n"})
    if len(kinds) != 1 or extra:
        raise SweepFileError(f"{src}: {where}: give one of values = [...], "
                             f"linear = [first, last], log = [first, last] (with n)")
    if kinds[0] == "values":
        values = entry["values"]
        if not isinstance(values, list):
            raise SweepFileError(f"{src}: {where}.values = {values!r}: must be a list")
        return "list", values, len(values)
    ends = entry[kinds[0]]
    n = entry.get("n")
    if (not isinstance(ends, list) or len(ends) != 2
            or any(isinstance(e, bool) or not isinstance(e, (int, float)) for e in ends)):
        raise SweepFileError(f"{src}: {where}.{kinds[0]} = {ends!r}: must be "
                             f"[first, last], two numbers")
    if isinstance(n, bool) or not isinstance(n, int) or n < 1:
        raise SweepFileError(f"{src}: {where}.n = {n!r}: must be a whole number >= 1")
    if n > MAX_JOBS:
        raise SweepFileError(f"{src}: {where}.n = {n}: more than {MAX_JOBS} values")
    return kinds[0], (float(ends[0]), float(ends[1])), n


def expand_values(src, key, entry):
    """The list of values of one [vary] entry."""
    where = f"vary.{key}"
    kind, form, n = _entry_shape(src, key, entry)
    if kind == "list":
        values = form
    else:
        a, b = form
        if kind == "log":
            if not (a > 0 and b > 0):
                raise SweepFileError(f"{src}: {where}.log = {[a, b]!r}: both ends must be > 0")
            la, lb = math.log(a), math.log(b)
            values = [a] if n == 1 else [
                math.exp(la + (lb - la) * i / (n - 1)) for i in range(n)]
            if n > 1:
                values[0], values[-1] = a, b  # the ends exactly as written
        else:
            values = [a] if n == 1 else [a + (b - a) * i / (n - 1) for i in range(n)]
            if n > 1:
                values[-1] = b
    if not values:
        raise SweepFileError(f"{src}: {where}: no values")
    return [_check_value(src, where, key, v) for v in values]


def _changes(src, where, table):
    if not isinstance(table, dict):
        raise SweepFileError(f"{src}: {where}: must be a table of key = value")
    return {k: _check_value(src, where, k, v) for k, v in table.items()}


def _too_deep(doc):
    """The key path of a value nested more than MAX_DEPTH deep, or None."""
    stack = [(doc, 0, "")]
    while stack:
        v, depth, where = stack.pop()
        if depth > MAX_DEPTH:
            return where or "the file"
        if isinstance(v, dict):
            stack.extend((x, depth + 1, f"{where}.{k}" if where else str(k)) for k, x in v.items())
        elif isinstance(v, list):
            stack.extend((x, depth + 1, f"{where}[{i}]") for i, x in enumerate(v))
    return None


_HEADER = re.compile(r'^\s*\[\s*([A-Za-z0-9_.\- "]+?)\s*\]\s*(#.*)?$')


def _key_line(text, table, key):
    """The 1-based line of `key = ...` in [table] (or of `table.key = ...` at
    the top; of the [table] header for key None), or None where the file
    spells it some other way."""
    bare = re.escape(key or "")
    in_table = re.compile(rf'^\s*(?:{bare}|"{bare}"|\'{bare}\')\s*=')
    dotted = re.compile(rf'^\s*{re.escape(table)}\s*\.\s*(?:{bare}|"{bare}")\s*=')
    current = ""
    for number, line in enumerate(text.splitlines(), 1):
        m = _HEADER.match(line)
        if m and not line.lstrip().startswith("[["):
            current = m.group(1).replace(" ", "").replace('"', "")
            if key is None and current == table:
                return number
            continue
        if key is None:
            continue
        if (current == table and in_table.match(line)) or (current == "" and dotted.match(line)):
            return number
    return None


def _at(src, text, table, key):
    """The start of an error about key in [table]: the file and the key's line."""
    line = _key_line(text, table, key)
    return f"{src}: line {line}: " if line is not None else f"{src}: "


def _line_note(text, table, key):
    line = _key_line(text, table, key)
    return f" (line {line})" if line is not None else ""


def _conflict_text(src, text, doc, given, field, setter, how):
    """The error of a light field of [light] or [set] that a protocol sets itself."""
    kind = doc["protocol"]["kind"]
    table, value = given[field]
    if setter in doc["protocol"]:
        by = f"protocol.{setter}{_line_note(text, 'protocol', setter)}"
    else:
        by = f"the default of protocol.{setter}{_line_note(text, 'protocol', None)}"
    advice = f"drop {table}.{field}" if setter == "kind" else \
        f"set it through protocol.{setter} and drop {table}.{field}"
    return (f"{_at(src, text, table, field)}{table}.{field} = {value!r} conflicts with {by}: "
            f"the {kind} protocol {how}; {advice}")


def product_axes(axes):
    """Jobs of the product of axes; an axis is a list of dicts."""
    jobs = [{}]
    for axis in axes:
        jobs = [dict(j, **a) for j in jobs for a in axis]
    return jobs


def load(path):
    """Reads and checks a sweep file; returns the plan definition (a dict)."""
    path = pathlib.Path(path)
    src = str(path)
    try:
        with open(path, "rb") as f:
            raw_bytes = f.read()
    except OSError as e:
        raise SweepFileError(f"{src}: cannot read the sweep file ({e.strerror})") from None
    try:
        text = raw_bytes.decode("utf-8")
        doc = tomllib.loads(text)
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
        raise SweepFileError(f"{src}: not a valid TOML file: {e}") from None
    except RecursionError:
        raise SweepFileError(f"{src}: lists or tables nested more than {MAX_DEPTH} deep") \
            from None
    where = _too_deep(doc)
    if where is not None:
        raise SweepFileError(f"{src}: {where}: lists or tables nested more than {MAX_DEPTH} "
                             f"deep")
    unknown = sorted(set(doc) - set(TOP_KEYS))
    if unknown:
        raise SweepFileError(f"{src}: unknown key {unknown[0]!r} (keys: {', '.join(TOP_KEYS)})")
    if "base" not in doc or not isinstance(doc["base"], str):
        raise SweepFileError(f"{src}: base: the base working directory (text, relative to "
                             f"the sweep file) is missing")
    base = (path.parent / doc["base"]).resolve()
    if not base.is_dir():
        raise SweepFileError(f"{src}: base = {doc['base']!r}: {base} is not a directory")

    model = doc.get("model")
    if model is None:
        ops = sorted(p.name[:-4] for p in base.glob("*.ops") if p.is_file())
        if len(ops) != 1:
            raise SweepFileError(f"{src}: model: base holds {len(ops)} .ops files; name the "
                                 f"model with model = \"...\"")
        model = ops[0]
    if not isinstance(model, str) or not model or "/" in model or model in (".", ".."):
        raise SweepFileError(f"{src}: model = {model!r}: must be a plain file name")
    if not (base / f"{model}.ops").is_file():
        raise SweepFileError(f"{src}: model = {model!r}: {base}/{model}.ops does not exist")
    try:
        codes = [int(v) for v in (base / f"{model}.ops").read_text().split()]
    except ValueError:
        raise SweepFileError(f"{src}: {base}/{model}.ops: output codes must be whole "
                             f"numbers") from None

    tmax = doc.get("tmax")
    if tmax is None and (base / "tmax").is_file():
        try:
            tmax = float((base / "tmax").read_text().strip())
        except ValueError:
            raise SweepFileError(f"{src}: {base}/tmax is not a number") from None
    if tmax is not None:
        tmax = _check_value(src, "tmax", "tmax", tmax)

    marker = _output_code(doc.get("marker", codes[0] if codes else None))
    if isinstance(marker, bool) or not isinstance(marker, int) or marker not in codes:
        raise SweepFileError(f"{src}: marker = {marker!r}: must be one of the output codes of "
                             f"{model}.ops ({', '.join(map(str, codes))})")
    readouts = doc.get("readouts", [marker])
    if isinstance(readouts, list):
        readouts = [_output_code(c) for c in readouts]
    if (not isinstance(readouts, list)
            or any(isinstance(c, bool) or not isinstance(c, int) or c not in codes
                   for c in readouts)):
        raise SweepFileError(f"{src}: readouts = {readouts!r}: a list of output codes of "
                             f"{model}.ops ({', '.join(map(str, codes))})")
    readouts = list(dict.fromkeys(readouts))
    settle = doc.get("settle")
    if settle is not None and (isinstance(settle, bool) or not isinstance(settle, (int, float))
                               or not settle >= 0):
        raise SweepFileError(f"{src}: settle = {settle!r}: must be a number of hours >= 0")
    combine = doc.get("combine", "product")
    if combine not in ("product", "zip"):
        raise SweepFileError(f"{src}: combine = {combine!r}: must be \"product\" or \"zip\"")
    chunk = doc.get("chunk")
    if chunk is not None and (isinstance(chunk, bool) or not isinstance(chunk, int) or chunk < 1):
        raise SweepFileError(f"{src}: chunk = {chunk!r}: must be a whole number >= 1")
    raw = doc.get("raw", "none")
    if raw not in ("none", "npz", "hdf5"):
        raise SweepFileError(f"{src}: raw = {raw!r}: must be \"none\", \"npz\" or \"hdf5\"")

    fixed = _changes(src, "set", doc.get("set", {}))
    regime = doc.get("light")
    if regime is not None and not isinstance(regime, dict):
        raise SweepFileError(f"{src}: light: must be a table")
    # the light of every job: the [light] table and the light keys of [set]
    given = {}  # light field -> (table it is written in, value)
    for k, v in (regime or {}).items():
        given[k] = ("light", v)
    for k, v in fixed.items():
        if key_kind(k) != "light":
            continue
        if k in given:
            raise SweepFileError(f"{_at(src, text, 'set', k)}set.{k} = {v!r} and light.{k} = "
                                 f"{given[k][1]!r}{_line_note(text, 'light', k)} both give {k} "
                                 f"for every job; give it once")
        given[k] = ("set", v)
    if any(table == "set" for table, _ in given.values()):
        regime = {k: v for k, (_, v) in given.items()}
    # a protocol's table may mend the regime (a pulse needs the release it
    # makes): with one, a conflict with it is named first
    regime_error = None
    if regime is not None:
        try:
            _light.check(regime)
        except _light.LightError as e:
            regime_error = f"{src}: {e}"
    if regime_error is not None and "protocol" not in doc:
        raise SweepFileError(regime_error)

    axes = []
    protocol = {"kind": "custom"}
    if "protocol" in doc:
        try:
            protocol, proto_axes, proto_regime, proto_tmax = protocols.expand(
                doc["protocol"], regime or {}, tmax, expand_values)
        except protocols.ProtocolError as e:
            raise SweepFileError(regime_error or f"{src}: protocol: {e}") from None
        except _light.LightError as e:
            raise SweepFileError(regime_error or f"{src}: {e}") from None
        conflicts = protocols.light_conflicts(protocol["kind"], doc["protocol"], regime or {},
                                              proto_regime or {}, proto_axes)
        if conflicts:
            field, setter, how = min(
                conflicts, key=lambda c: _key_line(text, given[c[0]][0], c[0]) or 0)
            raise SweepFileError(_conflict_text(src, text, doc, given, field, setter, how))
        if regime_error is not None:
            raise SweepFileError(regime_error)
        axes.extend(proto_axes)
        regime = proto_regime
        tmax = proto_tmax

    if tmax is None and protocol["kind"] not in ("entrainment", "photoperiod", "skeleton"):
        raise SweepFileError(f"{src}: tmax: not given and base holds no tmax file")

    variants = doc.get("variants")
    variant_changes = {}
    if variants is not None:
        if not isinstance(variants, dict) or not variants:
            raise SweepFileError(f"{src}: variants: give one table per variant, "
                                 f"[variants.NAME]")
        for name, table in variants.items():
            _check_text(src, f"variants.{name!r}", "the variant name", name)
            if not name.strip():
                raise SweepFileError(f"{src}: variants.{name!r}: a variant needs a name")
            variant_changes[name] = _changes(src, f"variants.{name}", table)
        axes.append([{"variant": name} for name in variants])
        if protocol["kind"] == "custom":
            protocol = {"kind": "mutant", "x": "variant", "wild_type": next(iter(variants))}

    variant_light = sorted({k for changes in variant_changes.values() for k in changes
                            if key_kind(k) == "light"})
    if variant_light and protocol["kind"] not in ("custom", "mutant", "parameter"):
        name = next(n for n, c in variant_changes.items() if variant_light[0] in c)
        raise SweepFileError(f"{_at(src, text, f'variants.{name}', variant_light[0])}"
                             f"variants.{name}.{variant_light[0]}: the {protocol['kind']} "
                             f"protocol plans one light schedule for every job; a variant "
                             f"cannot change its light")
    if variant_light and regime is None:
        regime = {}  # the variants' light is a generated regime
    if protocol["kind"] == "mutant":
        if not variant_changes:
            raise SweepFileError(f"{src}: protocol kind \"mutant\" needs [variants.NAME] "
                                 f"tables (the first is the wild type)")
        protocol["wild_type"] = next(iter(variant_changes))

    vary = doc.get("vary", {})
    if not isinstance(vary, dict):
        raise SweepFileError(f"{src}: vary: must be a table")
    zipped = doc.get("zip")
    if zipped is not None and (not isinstance(zipped, dict) or not zipped):
        raise SweepFileError(f"{src}: zip: must be a table of key = [values]")
    # the job count from the entries' sizes, before any value is made
    count = math.prod(len(axis) for axis in axes)
    sizes = [_entry_shape(src, k, e)[2] for k, e in vary.items()]
    if combine == "zip" and sizes:
        count *= max(sizes)
    else:
        count *= math.prod(sizes)
    if zipped is not None:
        count *= max(_entry_shape(src, k, e)[2] for k, e in zipped.items())
    if count > MAX_JOBS:
        raise SweepFileError(f"{src}: the variations give {count} jobs, more than "
                             f"{MAX_JOBS}")
    vary_axes = [[{k: v} for v in expand_values(src, k, entry)] for k, entry in vary.items()]
    if combine == "zip" and vary_axes:
        axes.append(_zip_axes(src, "vary", vary_axes))
    else:
        axes.extend(vary_axes)
    if zipped is not None:
        axes.append(_zip_axes(src, "zip", [[{k: v} for v in expand_values(src, k, entry)]
                                           for k, entry in zipped.items()]))
    seen = set()
    for axis in axes:
        keys = set().union(*axis) if axis else set()
        twice = keys & seen
        if twice:
            raise SweepFileError(f"{src}: {sorted(twice)[0]!r} is varied twice")
        seen |= keys
    count = 1
    for axis in axes:
        count *= len(axis)
    if count > MAX_JOBS:
        raise SweepFileError(f"{src}: the variations give {count} jobs, more than "
                             f"{MAX_JOBS}")
    jobs = product_axes(axes)
    keys = []
    for axis in axes:
        for a in axis:
            for k in a:
                if k not in keys:
                    keys.append(k)
    if protocol["kind"] == "custom":
        protocol = {"kind": "custom", "x": keys[0] if keys else None}
    if protocol["kind"] == "parameter" and protocol.get("x") is None:
        protocol["x"] = next((k for k in keys if key_kind(k) in ("param", "factor")), None)
        if protocol["x"] is None:
            raise SweepFileError(f"{src}: protocol kind \"parameter\" needs a param.K or "
                                 f"factor.K entry in [vary]")
    light_keys = [k for k in keys if key_kind(k) == "light"]
    if light_keys and regime is None:
        regime = {}
    # (Aschoff's rule sets each job's constant light from its varied amount)
    changed = light_keys + [k for k in variant_light if k not in light_keys]
    if changed and regime.get("constant") is not None and protocol["kind"] != "aschoff":
        raise SweepFileError(f"{src}: light.constant = {regime['constant']!r} holds the light "
                             f"of every job, so the varied {', '.join(changed)} would change "
                             f"nothing; drop light.constant (a constant light amount is "
                             f"photoperiod = T with light = the amount)")
    if regime is not None:
        for j in jobs[:1] + jobs[-1:]:
            try:
                _light.check(dict(regime, **{k: j[k] for k in light_keys if j.get(k) is not None}))
            except _light.LightError as e:
                raise SweepFileError(f"{src}: {e}") from None
        for name, changes in variant_changes.items():
            try:
                _light.check(dict(regime, **{k: v for k, v in changes.items()
                                             if key_kind(k) == "light" and v is not None}))
            except _light.LightError as e:
                raise SweepFileError(f"{src}: variants.{name}: {e}") from None

    return {
        "sweep_file": str(path.resolve()),
        "sweep_text": text,
        "base": str(base),
        "model": model,
        "outputs": codes,
        "tmax": tmax,
        "marker": marker,
        # the protocols compare the marker's peaks; readouts = [] reads nothing
        "readouts": (readouts if marker in readouts or protocol["kind"] in (
            "custom", "parameter", "mutant") else [marker] + readouts),
        "settle": settle,
        "chunk": chunk,
        "raw": raw,
        "set": fixed,
        "light": regime,
        "variants": variant_changes,
        "protocol": protocol,
        "keys": keys,
        "jobs": jobs,
    }


def _zip_axes(src, where, axes):
    lengths = {len(a) for a in axes}
    if len(lengths) > 1:
        names = ", ".join(f"{next(iter(a[0]))} ({len(a)})" for a in axes)
        raise SweepFileError(f"{src}: {where}: zipped entries need equal numbers of values: "
                             f"{names}")
    return [dict(itertools.chain.from_iterable(a[i].items() for a in axes))
            for i in range(lengths.pop())]
