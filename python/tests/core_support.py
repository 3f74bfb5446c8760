"""Helpers of the tests of the compiled core: the program's file formats
written from in-process results, and working directories to run both on."""

import math
import pathlib
import subprocess

import numpy as np

RESULT_FILES = ("Time.txt", "Data.txt", "LD.txt", "Temp.txt", "Vern.txt", "ParamVals.txt",
                "ReturnMsg.txt")


def fixed(v):
    """printf's "%f" of one value (a NaN with its sign bit set is "-nan")."""
    if math.isnan(v):
        return "-nan" if math.copysign(1.0, v) < 0 else "nan"
    return "%f" % v


def column_text(values):
    return "".join(fixed(v) + "\n" for v in values)


def rows_text(table):
    return "".join("".join(fixed(v) + "\t" for v in row) + "\n" for row in table)


def files_of(result, vern=None):
    """The result files (name -> bytes) that the program writes for `result`,
    formatted as the program formats them (Vern.txt from `vern` when given,
    else from the result's own lines)."""
    if vern is None:
        vern = result.vern
    out = {"Time.txt": column_text(result.time), "Data.txt": rows_text(result.data)}
    if result.light is not None:
        out["LD.txt"] = rows_text(result.light)
    if result.temperature is not None:
        out["Temp.txt"] = column_text(result.temperature)
    if vern is not None:
        out["Vern.txt"] = "".join(vern)
    if result.param_numbers:
        out["ParamVals.txt"] = ("".join(fixed(p) + "\t" for p in result.param_numbers) + "\n" +
                                rows_text(result.parameters))
    if result.message:
        out["ReturnMsg.txt"] = result.message
    return {k: v.encode("utf-8", "surrogateescape") for k, v in out.items()}


def files_left(path):
    """The result files left in a directory after a run (name -> bytes)."""
    path = pathlib.Path(path)
    return {n: (path / n).read_bytes() for n in RESULT_FILES if (path / n).is_file()}


def snapshot(path):
    """Every file of a directory with its bytes and modification time."""
    path = pathlib.Path(path)
    return {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in sorted(path.iterdir())
            if p.is_file()}


def run_binary(binary, path, tmax, modelname="clock"):
    """Runs the program in `path`; returns the status message or None."""
    subprocess.run([str(binary), modelname, str(tmax)], cwd=path, check=True, timeout=600,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    status = pathlib.Path(path) / "ReturnMsg.txt"
    return status.read_bytes().decode("utf-8", "surrogateescape") if status.is_file() else None


def twin_dirs(tmp_path, src, edit=None, names=("a", "b")):
    """Two copies of a scenario's input files (the first for the program, the
    second for the in-process run), tmp_path/NAME for each of names, each
    changed by edit(dir) when given; returns them."""
    from conftest import copy_inputs  # noqa: E402 (the shared fixture module)
    dirs = []
    for name in names:
        d = tmp_path / name
        copy_inputs(src, d)
        if edit is not None:
            edit(d)
        dirs.append(d)
    return dirs


def set_setting(d, key, value):
    """Replaces (or adds) one key of Settings.txt; value None removes it."""
    p = pathlib.Path(d) / "Settings.txt"
    lines = [l for l in p.read_text().splitlines() if l.split("=", 1)[0] != key]
    if value is not None:
        lines.append(f"{key}={value}")
    p.write_text("\n".join(lines) + "\n")


def arrays_equal(a, b):
    if a is None or b is None:
        return a is None and b is None
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)


def same_result(r, s):
    """Bit-for-bit equality of two results."""
    return (all(arrays_equal(getattr(r, k), getattr(s, k))
                for k in ("time", "data", "light", "temperature", "parameters")) and
            r.outputs == s.outputs and r.param_numbers == s.param_numbers and
            r.outcome == s.outcome and r.message == s.message and r.stats == s.stats)


def build_dir_of(module):
    """The build folder whose python/tavix holds the compiled core."""
    return pathlib.Path(module.__file__).resolve().parents[2]


def build_info(build):
    """VERSION, COMMIT and PROGRAM as the build wrote them last (a build run
    during the tests, as pip's reuse of the build does, may write them anew)."""
    info = {}
    exec((pathlib.Path(build) / "python" / "tavix" / "_build_info.py").read_text(), info)
    return info
