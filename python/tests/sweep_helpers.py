"""Shared pieces of the sweep tests: writing sweep files, running the sweep
command, reading summary tables."""

import os
import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE_BASE = ROOT / "examples" / "sweep" / "base"


def sweep_file(folder, body, base=None):
    """Writes folder/sweep.toml beside a copy of the example's base inputs."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    b = folder / "base"
    if not b.exists():
        shutil.copytree(base or EXAMPLE_BASE, b)
    p = folder / "sweep.toml"
    p.write_text('base = "base"\nmodel = "clock"\n' + body)
    return p


def sweep(*args, env=None, check=True, timeout=600, rc=0):
    """Runs python3 -m tavix sweep ARGS; returns the CompletedProcess. With
    check, the exit status must be rc (1: a run that leaves failed jobs)."""
    e = dict(os.environ if env is None else env)
    e.setdefault("TAVIX_BINARY", os.environ.get("TAVIX_BINARY", ""))
    proc = subprocess.run([sys.executable, "-m", "tavix", "sweep"] + [str(a) for a in args],
                          capture_output=True, text=True, env=e, timeout=timeout)
    if check and proc.returncode != rc:
        raise AssertionError(f"sweep {' '.join(map(str, args))} failed ({proc.returncode}):\n"
                             f"{proc.stdout}\n{proc.stderr}")
    return proc


def table(plan):
    """summary.tsv as (header, rows)."""
    lines = (pathlib.Path(plan) / "summary.tsv").read_text().splitlines()
    return lines[0].split("\t"), [line.split("\t") for line in lines[1:]]


def column(plan, name):
    head, rows = table(plan)
    i = head.index(name)
    return [r[i] for r in rows]


def record_lines(plan):
    """Every record line of the plan, as (job, outcome) in file order."""
    import json
    out = []
    for p in sorted((pathlib.Path(plan) / "records").glob("chunk-*.jsonl")):
        for line in p.read_bytes().split(b"\n"):
            if line.strip():
                rec = json.loads(line)
                out.append((rec["job"], rec["outcome"]))
    return out
