"""Reading the result files of a finished working directory.

`read_results(path)` never changes anything in the directory. It returns a
`RunFiles` with the same attribute names as an in-process result:

    time          1-D float64 array, one recorded time per row (Time.txt)
    data          2-D float64 array, rows x output codes (Data.txt)
    outputs       list of output codes, one per column of data (<model>.ops
                  when it is there, else 1..columns)
    light         2-D array rows x light channels (LD.txt), or None
    temperature   1-D array (Temp.txt), or None
    parameters    2-D array rows x perturbed parameters (ParamVals.txt), or None
    param_numbers list of the perturbed parameter numbers (ParamVals.txt)
    outcome       "complete", "cut_short", "interrupted", "seed", "failed" or
                  "unfinished" (below; tavix.outcomes reads them)
    search        the limit-cycle search's end: "none", "found",
                  "not_converged" or "not_found"
    reason        the message line that decided the outcome ("" if complete)
    message       the text of ReturnMsg.txt, or None
    rows          number of rows read

Outcomes, from the status file and the result files:
    complete    no status file (or "Limit cycle found successfully!")
    seed        a limit-cycle search that gave its seed back
    cut_short   the result files are there and the message says where the
                integration ended early ("... early at t = ...")
    interrupted the result files are there and a stop signal ended the run
    failed      anything else: a message and, usually, no result files
    unfinished  Settings.txt is still there: the program deletes it once a
                run's outcome is final, so the run was killed, is still
                running or has not been started; result files there are not
                its results (an earlier run's, or a limit-cycle seed)

The values are the six-decimal text of the files: a finished directory holds
no more. A file whose rows disagree in number with Time.txt is read up to the
common row count and `truncated` is set.
"""

import os
import pathlib

import numpy as np

from ._values import _Table
from .outcomes import read_status



class RunFiles(_Table):
    """The result tables of a finished working directory."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        self.time = np.zeros(0)
        self.data = np.zeros((0, 0))
        self.outputs = []
        self.light = None
        self.temperature = None
        self.parameters = None
        self.param_numbers = []
        self.outcome = "failed"
        self.message = None
        self.truncated = False
        self.modelname = None

    def __repr__(self):
        return (f"RunFiles({str(self.path)!r}, rows={self.rows}, outputs={self.outputs}, "
                f"outcome={self.outcome!r})")


# more columns than any run records (56 output codes, a few light channels):
# a file wider than this is refused before its numbers are read
MAX_COLUMNS = 10_000


class ResultFileError(ValueError, OSError):
    """A result file that does not hold a table of numbers; the text names the
    file, the line and the value at fault."""

    def __str__(self):
        return self.args[0] if self.args else ""


def _numbered_lines(p):
    """(line number, text) of the lines that hold something."""
    with open(p, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    return [(i + 1, line) for i, line in enumerate(text.splitlines()) if line.strip()]


def _read_lines(p):
    return [line for _, line in _numbered_lines(p)]


def _not_a_number(p, numbered):
    for n, line in numbered:
        for tok in line.split():
            try:
                float(tok)
            except ValueError:
                shown = tok if len(tok) <= 40 else tok[:40] + "..."
                raise ResultFileError(f"{p}: line {n}: {shown!r} is not a number; the file "
                                      f"must hold rows of numbers only") from None
    raise ResultFileError(f"{p}: not a table of numbers")


def read_table(p, width=None):
    """The numbers of a result file (tab- or blank-separated) as rows x
    width, width that of the first row unless given; None when there is no
    such file. A last row of another width is a row written in part (the rows
    before it are kept); any other row of another width, a field that is not
    a number or more than MAX_COLUMNS values raise ResultFileError naming the
    file and the line."""
    try:
        numbered = _numbered_lines(p)
    except FileNotFoundError:
        return None
    if not numbered:
        return np.zeros((0, width or 0))
    first = len(numbered[0][1].split())
    if first > MAX_COLUMNS:
        raise ResultFileError(f"{p}: line {numbered[0][0]} holds {first} values, more than "
                              f"the {MAX_COLUMNS} columns a result file may hold")
    if width is None:
        width = first
    keep = numbered
    for k, (n, line) in enumerate(numbered):
        got = len(line.split())
        if got != width:
            if k == len(numbered) - 1 and k > 0:
                # a cut file (the last row written in part): keep the rows before it
                keep = numbered[:k]
                break
            raise ResultFileError(f"{p}: line {n} holds {got} values where "
                                  + (f"line {numbered[0][0]} holds {width}" if k else
                                     f"{width} were expected")
                                  + "; the file must hold rows of equal length")
    try:
        values = np.array(" ".join(line for _, line in keep).split(), dtype=float)
    except ValueError:
        _not_a_number(p, keep)
    return values.reshape(len(keep), width)


def _read_table(p):
    t = read_table(p)
    return np.zeros((0, 0)) if t is None or t.size == 0 else t


def _read_column(p):
    t = _read_table(p)
    return t[:, 0].copy() if t.size else np.zeros(0)


def _find_model(path, modelname):
    if modelname:
        return modelname
    ops = sorted(p.name[:-4] for p in path.glob("*.ops") if p.is_file())
    return ops[0] if len(ops) == 1 else None


def read_results(path, modelname=None):
    """Reads the result files a run left in `path` (nothing is changed there).
    A result file holding anything but rows of numbers raises
    ResultFileError (a ValueError and an OSError) naming the file and line."""
    path = pathlib.Path(path)
    if not path.is_dir():
        raise FileNotFoundError(f"{path}: no such directory")
    res = RunFiles(path)
    res.modelname = _find_model(path, modelname)

    status = path / "ReturnMsg.txt"
    if status.is_file():
        with open(status, "rb") as f:
            res.message = f.read().decode("utf-8", "replace")

    have_time = (path / "Time.txt").is_file() and (path / "Data.txt").is_file()
    if have_time:
        res.time = _read_column(path / "Time.txt")
        res.data = _read_table(path / "Data.txt")
        n = min(res.time.shape[0], res.data.shape[0])
        if res.data.size == 0 and res.time.shape[0] > 0:
            n = 0
        if n != res.time.shape[0] or n != res.data.shape[0]:
            res.truncated = True
        res.time = res.time[:n]
        res.data = res.data[:n] if res.data.size else np.zeros((n, 0))
        if (path / "LD.txt").is_file():
            ld = _read_table(path / "LD.txt")
            if ld.shape[0] >= n and ld.size:
                res.light = ld[:n]
            elif ld.size:
                res.truncated = True
                res.light = ld
        if (path / "Temp.txt").is_file():
            temp = _read_column(path / "Temp.txt")
            res.temperature = temp[:n] if temp.shape[0] >= n else temp
        if (path / "ParamVals.txt").is_file():
            pv = path / "ParamVals.txt"
            numbered = _numbered_lines(pv)
            if numbered:
                try:
                    res.param_numbers = [int(round(float(v))) for v in numbered[0][1].split()]
                    vals = [[float(v) for v in line.split()] for _, line in numbered[1:]]
                except (ValueError, OverflowError):
                    _not_a_number(pv, numbered)
                m = len(res.param_numbers)
                if m > MAX_COLUMNS:
                    raise ResultFileError(f"{pv}: line {numbered[0][0]} holds {m} values, more "
                                          f"than the {MAX_COLUMNS} columns a result file may "
                                          f"hold")
                vals = [v for v in vals if len(v) == m]
                res.parameters = np.array(vals, dtype=float).reshape(len(vals), m)[:n]
        ops = path / f"{res.modelname}.ops" if res.modelname else None
        codes = []
        if ops is not None and ops.is_file():
            try:
                codes = [int(v) for v in ops.read_text().split()]
            except ValueError:
                codes = []
        width = res.data.shape[1] if res.data.ndim == 2 else 0
        res.outputs = codes if len(codes) == width else list(range(1, width + 1))

    status = read_status(res.message, have_time, (path / "Settings.txt").exists())
    res.outcome, res.search, res.reason = status
    return res


def workdir_of(obj):
    """The directory of a RunFiles, or None for an in-process result."""
    p = getattr(obj, "path", None)
    return os.fspath(p) if p is not None else None
