"""FITDIR's files: one JSON record per finished piece of work, written whole.

    FITDIR/starts/start-00007.json      one local fit from one start
    FITDIR/profiles/P14/point-+003.json one profile point
    FITDIR/profiles/P14/side-upper.json the upper side of P14's profile ended
    FITDIR/profiles/plan.json           the sides to walk, from which best fit
    FITDIR/global/crs2-400/search-002.json  one global search, polished
    FITDIR/global.json, posterior.npz, fit.json, profiles.json

A record is written to a temporary file beside its name and renamed onto it,
so that a fit killed at any moment leaves whole records only: a run again
skips every piece that has its record and loses only the work in flight.
"""

import contextlib
import fcntl
import json
import math
import os
import pathlib
import tempfile


def _clean(v):
    if isinstance(v, float) and not math.isfinite(v):
        return None
    if isinstance(v, dict):
        return {k: _clean(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_clean(x) for x in v]
    if hasattr(v, "tolist"):
        return _clean(v.tolist())
    return v


def write_json(path, value):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "w") as f:
            json.dump(_clean(value), f, indent=1, sort_keys=False)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def read_json(path):
    with open(path) as f:
        return json.load(f)


def start_path(fitdir, i):
    return pathlib.Path(fitdir) / "starts" / f"start-{i:05d}.json"


def finished_starts(fitdir):
    """{index: record} of the starts that have their record."""
    out = {}
    folder = pathlib.Path(fitdir) / "starts"
    if folder.is_dir():
        for p in sorted(folder.glob("start-*.json")):
            rec = read_json(p)
            out[int(rec["index"])] = rec
    return out


def profile_point_path(fitdir, pid, k):
    return pathlib.Path(fitdir) / "profiles" / pid / f"point-{k:+04d}.json"


def profile_side_path(fitdir, pid, sign):
    """Written when one side of a profile has ended (its points all recorded)."""
    return pathlib.Path(fitdir) / "profiles" / pid / f"side-{'upper' if sign > 0 else 'lower'}.json"


@contextlib.contextmanager
def driver_lock(fitdir):
    """Held by the one fit that drives FITDIR (not by its Slurm or Dask
    tasks, which write their own start's record); the kernel drops it when
    the process ends, a kill included."""
    path = pathlib.Path(fitdir) / ".fit.lock"
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            from .errors import FitError
            raise FitError(f"{fitdir}: another fit is working in this folder") from None
        yield
    finally:
        os.close(fd)
