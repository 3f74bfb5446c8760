"""What the figures and the report show of a run, read without drawing
(no matplotlib here): its output columns, the readout marks of each output,
and its parameter and state changes.
"""

import pathlib
import tempfile

import numpy as np

from . import outputs as _outputs


class PlotError(ValueError):
    """A figure that cannot be drawn from what it was given; says why."""


def _column(result, code):
    outs = [int(c) for c in result.outputs]
    if int(code) not in outs:
        o = _outputs.info(code)
        name = f" ({o.name})" if o.kind != "none" else ""
        raise PlotError(f"output {code}{name} was not recorded "
                        f"in this run; recorded: {outs}")
    return np.asarray(result.data, dtype=float)[:, outs.index(int(code))]


def _codes(result, outputs):
    if outputs is None or len(outputs) == 0:
        return [int(c) for c in result.outputs]
    return [_outputs.lookup(o) for o in outputs]


READOUT_FIELDS = ("period", "phase", "amplitude", "verdict", "reason", "phase_unit", "peaks",
                  "window", "settled")


def _readouts(result, codes):
    """Readout figures per output code: {code: {"period": h, "phase": h,
    "amplitude": x, "verdict": text, "reason": text, "phase_unit": "ZT"/"CT",
    "peaks": times, "window": (a, b), "settled": True/False/None}}; {} when the
    readout cannot be made (the figure is drawn without marks)."""
    from .readouts import readout
    try:
        got = readout(result, outputs=list(codes))
    except Exception:  # noqa: BLE001 - marks are an extra; the figure stands without them
        return {}
    out = {}
    for item in got if isinstance(got, (list, tuple)) else [got]:
        if isinstance(item, dict):
            get = item.get
        else:
            def get(k, it=item):
                return getattr(it, k, None)
        try:
            c = int(get("output"))
        except (TypeError, ValueError):
            continue
        if c in codes and c not in out:
            out[c] = {k: get(k) for k in READOUT_FIELDS}
    return out


def readout_is_flat(ro):
    """True for a readout that found the output flat (its verdict's reason)."""
    return bool(ro) and str(ro.get("reason") or "").startswith("flat")


def readout_is_rhythmic(ro):
    """True for a rhythmic readout that is not known to be unsettled."""
    return bool(ro) and ro.get("verdict") == "rhythmic" and ro.get("settled") is not False


def readout_text(ro, unit="", compact=False):
    """The readout's figures as one line: period, peak phase, amplitude (in
    the output's unit), verdict; `compact` leaves the words out (a legend
    then names them)."""
    parts = []
    pu = ro.get("phase_unit") or ""
    words = ("", "", "") if compact else ("period ", "peak ", "amplitude ")
    if np.isfinite(_num(ro.get("period"))):
        parts.append(f"{words[0]}{_num(ro['period']):.2f} h")
    if np.isfinite(_num(ro.get("phase"))):
        parts.append(f"{words[1]}{pu + ' ' if pu else ''}{_num(ro['phase']):.1f} h")
    if np.isfinite(_num(ro.get("amplitude"))):
        parts.append(f"{words[2]}{_num(ro['amplitude']):.3g}" + (f" {unit}" if unit else ""))
    if ro.get("verdict"):
        v = str(ro["verdict"]).replace("_", " ")
        if ro.get("settled") is False:
            v += ", not settled"
        parts.append(v)
    return " \u00b7 ".join(parts)


def _num(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return float("nan")


# --------------------------------------------------------------------------
# Time courses


def _as_rows(records, fields):
    return [{k: getattr(r, k) for k in fields} for r in records]


def read_changes(where, model):
    """(parameter changes, state changes) of `<model>.pmpt` and `.stpt` as
    the program reads them (the compiled core's reader), as dicts of
    PARAM_FIELDS and STATE_FIELDS. `where` is a directory, or a job's files
    {name: bytes}; ([], []) when the files cannot be read."""
    from . import _core
    try:
        if isinstance(where, dict):
            with tempfile.TemporaryDirectory() as tmp:
                for ext in ("pmpt", "stpt"):
                    data = where.get(f"{model}.{ext}")
                    if data is not None:
                        (pathlib.Path(tmp) / f"{model}.{ext}").write_bytes(data)
                pcs, scs = _core._read_changes(tmp, model)
        else:
            pcs, scs = _core._read_changes(pathlib.Path(where), model)
    except (_core.Error, OSError):
        return [], []
    return _as_rows(pcs, PARAM_FIELDS), _as_rows(scs, STATE_FIELDS)


def _changes_from_inputs(result, attr_names, fields, inputs=None):
    for holder in (inputs, result, getattr(result, "inputs", None)):
        if holder is None:
            continue
        for name in attr_names:
            val = getattr(holder, name, None)
            if val is None:
                continue
            rows = []
            for rec in val:
                if isinstance(rec, dict):
                    rows.append({k: rec.get(k) for k in fields})
                elif hasattr(rec, fields[0]):
                    rows.append({k: getattr(rec, k, None) for k in fields})
                else:
                    rows.append(dict(zip(fields, list(rec))))
            return rows
    return None


PARAM_FIELDS = ("param", "on", "off", "size", "type")
STATE_FIELDS = ("state", "time", "size", "type")


def param_changes(result, inputs=None):
    """The parameter changes of a run: dicts with param, on, off, size, type.

    From `inputs` (the run's `tavix.Inputs`) when given, else from
    `<model>.pmpt` of a finished directory (the program keeps it)."""
    rows = _changes_from_inputs(result, ("param_changes",), PARAM_FIELDS, inputs)
    if rows is not None:
        return rows
    path, model = getattr(result, "path", None), getattr(result, "modelname", None)
    if path is not None and model:
        return read_changes(path, model)[0]
    return []


def state_changes(result, inputs=None):
    """The state changes of a run: dicts with state, time, size, type."""
    rows = _changes_from_inputs(result, ("state_changes",), STATE_FIELDS, inputs)
    if rows is not None:
        return rows
    path, model = getattr(result, "path", None), getattr(result, "modelname", None)
    if path is not None and model:
        return read_changes(path, model)[1]
    return []


def change_text(kind, size):
    if kind == "a":
        return f"= {size:g}"
    if kind == "f":
        return f"\u00d7{size:g}"
    return f"{size:+g}"


_change_text = change_text
