"""A collected sweep plan's summary.tsv with its manifest, read without
drawing (no matplotlib here): `read_summary(plan) -> Summary`.
"""

import csv
import json
import pathlib

import numpy as np

from .run_view import PlotError


class Summary:
    """A sweep plan's summary.tsv as columns of text, with its manifest."""

    def __init__(self, columns, rows, manifest, path=None):
        self.columns = columns
        self.rows = rows
        self.manifest = manifest
        self.path = path

    def has(self, name):
        return name in self.columns

    def text(self, name):
        i = self.columns.index(name)
        return [r[i] if i < len(r) else "" for r in self.rows]

    def num(self, name):
        out = []
        for v in self.text(name):
            v = v.strip()
            try:
                out.append(float(v) if v else float("nan"))
            except ValueError:
                out.append(float("nan"))
        return np.array(out, dtype=float)

    def variations(self):
        """The variation columns: between `job` and `outcome`."""
        try:
            end = self.columns.index("outcome")
        except ValueError:
            end = len(self.columns)
        return self.columns[1:end]


def read_summary(plan):
    """Reads PLAN/summary.tsv (and PLAN/manifest.json when present)."""
    plan = pathlib.Path(plan)
    path = plan / "summary.tsv" if plan.is_dir() else plan
    if not path.is_file():
        raise PlotError(f"{path}: no such file (collect the sweep first: "
                        f"python3 -m tavix sweep collect {plan})")
    with open(path, newline="", encoding="utf-8", errors="replace") as f:
        lines = list(csv.reader(f, delimiter="\t", quoting=csv.QUOTE_NONE))
    if not lines or not lines[0]:
        raise PlotError(f"{path}: empty, no header line")
    cols = [c.strip() for c in lines[0]]
    if not cols or cols[0] != "job":
        raise PlotError(f"{path}: line 1 must be the header starting with 'job', got {cols[:3]}")
    rows = [r for r in lines[1:] if any(v.strip() for v in r)]
    manifest = {}
    mpath = path.parent / "manifest.json"
    if mpath.is_file():
        try:
            manifest = json.loads(mpath.read_text())
        except ValueError as why:
            raise PlotError(f"{mpath}: not valid JSON ({why})") from None
        if not isinstance(manifest, dict):
            raise PlotError(f"{mpath}: must hold a JSON object")
    return Summary(cols, rows, manifest, path)


# the protocols whose figures tavix.protocol_figures draws
FIGURE_PROTOCOLS = ("ptc", "dose", "jetlag", "skeleton", "aschoff")


def sweep_kind(summary):
    """The figure a plan calls for: its protocol's ("prc", "entrainment", one
    of FIGURE_PROTOCOLS), else "param"."""
    protocol = summary.manifest.get("protocol")
    if protocol in FIGURE_PROTOCOLS:
        return protocol
    if protocol == "prc" or (protocol is None and summary.has("phase_shift")):
        return "prc"
    if protocol == "entrainment" or (protocol is None and summary.has("locked")):
        if summary.has("T") and summary.has("light"):
            return "entrainment"
    return "param"
