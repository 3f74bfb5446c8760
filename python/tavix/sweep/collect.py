"""Collecting a sweep: PLAN/summary.tsv (one row per job) and
PLAN/manifest.json (provenance), both written to a temporary name first and
then renamed, so a full disk leaves the earlier versions whole.
"""

import json
import os
import pathlib
import socket
import subprocess

from . import plan as _plan
from . import protocols as _protocols
from . import records as _records

RUNS_LOG = "runs.jsonl"


class CollectError(OSError):
    def __str__(self):
        return self.strerror or super().__str__()


def readout_columns(definition):
    cols = []
    for c in definition["readouts"]:
        cols += [f"out{c}.period", f"out{c}.phase", f"out{c}.amplitude", f"out{c}.verdict"]
    return cols


def header(plan):
    return (["job"] + plan.keys + ["outcome", "message"] + readout_columns(plan.definition)
            + _protocols.column_names(plan.definition))


def rows(plan, latest):
    """The summary's rows as lists of cell texts."""
    definition = plan.definition
    proto = _protocols.columns(definition, plan.jobs, latest)
    pcols = _protocols.column_names(definition)
    out = []
    for i, job in enumerate(plan.jobs):
        rec = latest.get(i)
        cells = [str(i)] + [_plan.format_value(job.get(k)) for k in plan.keys]
        if rec is None:
            cells += ["", ""] + [""] * (4 * len(definition["readouts"]) + len(pcols))
            out.append(cells)
            continue
        cells += [rec["outcome"], _plan.format_value(rec.get("message") or "")]
        for c in definition["readouts"]:
            r = rec["readouts"].get(str(c))
            if r is None:
                cells += ["", "", "", ""]
            else:
                cells += [_plan.format_value(r["period"]), _plan.format_value(r["phase"]),
                          _plan.format_value(r["amplitude"]), r["verdict"]]
        values = proto.get(i, {})
        cells += [_plan.format_value(values.get(k)) for k in pcols]
        out.append(cells)
    return out


def counts(plan, latest):
    c = {"jobs": len(plan.jobs), "complete": 0, "cut_short": 0, "failed": 0, "not_run": 0}
    for i in range(len(plan.jobs)):
        rec = latest.get(i)
        c[rec["outcome"] if rec else "not_run"] += 1
    return c


def build_version():
    """The version of the build this package belongs to (written at build time)."""
    from .. import __version__
    if __version__ != "0+unknown":
        return __version__
    return "0+" + str(git_commit() or "unknown")  # the bare sources in a checkout


def build_commit():
    """The commit of that build; for the bare sources, the checkout's."""
    from .. import __commit__
    return __commit__ or git_commit()


def git_commit():
    try:
        out = subprocess.run(["git", "-C", str(pathlib.Path(__file__).resolve().parent),
                              "rev-parse", "HEAD"], capture_output=True, text=True, timeout=10)
        dirty = subprocess.run(["git", "-C", str(pathlib.Path(__file__).resolve().parent),
                                "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if out.returncode != 0:
        return None
    return out.stdout.strip() + ("-dirty" if dirty.stdout.strip() else "")


def log_run(plan_dir, entry):
    """Appends one line about a `run`/`retry` invocation to PLAN/runs.jsonl."""
    line = json.dumps(entry, allow_nan=True) + "\n"
    try:
        with open(pathlib.Path(plan_dir) / RUNS_LOG, "a") as f:
            f.write(line)
    except OSError:
        pass  # provenance only: the job records are what matter


def read_runs(plan_dir):
    out = []
    try:
        with open(pathlib.Path(plan_dir) / RUNS_LOG) as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    continue
    except FileNotFoundError:
        pass
    return out


def _atomic_write(path, text):
    tmp = pathlib.Path(str(path) + f".tmp-{os.getpid()}")
    try:
        with open(tmp, "w") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except OSError as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise CollectError(e.errno, _records.describe_os_error(
            e, f"cannot write {path}") + "; the job records are unchanged, so collect "
            "can be run again once the folder is writable") from None


def collect(plan_dir):
    """Writes summary.tsv and manifest.json; returns the counts."""
    p = _plan.Plan(plan_dir)
    latest = _records.read_all(p.dir, p.n_chunks)
    lines = ["\t".join(header(p))] + ["\t".join(r) for r in rows(p, latest)]
    _atomic_write(p.dir / "summary.tsv", "\n".join(lines) + "\n")
    c = counts(p, latest)
    try:
        with open(p.dir / "manifest.json") as f:
            manifest = json.load(f)
    except (OSError, ValueError):
        manifest = {}
    runs = read_runs(p.dir)
    starts = [r["start"] for r in runs if r.get("start")]
    ends = [r["end"] for r in runs if r.get("end")]
    hosts = sorted({rec.get("host") for rec in latest.values() if rec.get("host")})
    engines = {}
    for r in runs:
        for k, v in (r.get("engine") or {}).items():
            engines.setdefault(k, v)
    manifest.update({
        "protocol": p.definition["protocol"]["kind"],
        "marker_output": p.definition["marker"],
        "x": p.definition["protocol"].get("x"),
        "conventions": _protocols.conventions(p.definition),
        "program": {"version": p.definition.get("program_version") or build_version(),
                    "git_commit": build_commit(), **engines},
        "sweep_file": {"path": p.definition["sweep_file"],
                       "sha256": _plan.sha256(p.dir / "sweep.toml"),
                       "text": p.definition["sweep_text"]},
        "base": {"path": p.definition["base"], "model": p.model,
                 "inputs": p.definition["base_hashes"]},
        "hosts": hosts,
        "collected_on": socket.gethostname(),
        "start": min(starts) if starts else None,
        "end": max(ends) if ends else None,
        "runs": runs,
        "counts": c,
    })
    _atomic_write(p.dir / "manifest.json", json.dumps(manifest, indent=1, allow_nan=True) + "\n")
    return c
