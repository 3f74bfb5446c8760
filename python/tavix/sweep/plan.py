"""The plan folder: everything a sweep's runs need, written once by `plan`.

    PLAN/plan.json      the plan definition (model, changes, light regime,
                        protocol, readouts, chunk size)
    PLAN/jobs.tsv       one row per job: job number, then one column per
                        variation (empty where a variation does not apply)
    PLAN/base/          the pristine base inputs, copied once, never run in
    PLAN/sweep.toml     the sweep file as it was planned
    PLAN/manifest.json  protocol, marker, x and the inputs' hashes; collect
                        adds the runs' provenance
    PLAN/records/       written by the runs (see records.py)
"""

import hashlib
import json
import math
import os
import pathlib
import re
import shutil
import stat

from . import sweepfile
from . import workdir

PLAN_FILE = "plan.json"
JOBS_FILE = "jobs.tsv"
FORMAT = 1
# the manifest's mark of a folder that `sweep plan` wrote (--force replaces
# only such a folder, and removes only the files named below)
WRITTEN_BY = "tavix sweep plan"

# the entries a plan folder's own commands write: {folder: [name patterns]}
_OWN = {
    "": [r"plan\.json(\.tmp)?", r"jobs\.tsv", r"sweep\.toml", r"manifest\.json(\.tmp(-\d+)?)?",
         r"summary\.tsv(\.tmp-\d+)?", r"runs\.jsonl", r"parallel\.joblog"],
    "records": [r"chunk-\d{5,}\.(jsonl|lock)", r"\.probe-\d+"],
    "raw": [r"\.?job-\d{6,}(\.\d+)?\.npz", r"chunk-\d{5,}(\.broken-\d+)?\.h5"],
    "slurm": [r"latest\.json"],
    "slurm/*": [r"chunks\.txt", r"array\.sh", r"collect\.sh", r"submitted\.json",
                r"task-\d+\.out", r"collect\.out"],
}


class PlanError(ValueError):
    """A plan folder that cannot be made or read; the text names it."""


def format_value(v):
    """Table text of a value: exact decimal text for numbers, nan as "nan"."""
    if v is None:
        return ""
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return "nan" if math.isnan(v) else repr(v)
    return str(v).replace("\t", " ").replace("\r", " ").replace("\n", " | ")


def parse_value(key, text):
    if text == "":
        return None
    if sweepfile.is_numeric_key(key):
        return float(text)
    return text


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def chunk_size(n_jobs, requested=None):
    if requested:
        return int(requested)
    # about 64 chunks or more (back-ends spread them over cores and nodes), each
    # long enough that a process start is small against it
    return max(1, min(200, math.ceil(n_jobs / 64)))


def _job_text(job):
    return ", ".join(f"{k} = {format_value(v)}" for k, v in job.items() if v is not None)


def check_jobs(definition, base):
    """Checks every job's inputs before anything runs: the changes apply to the
    base inputs (parameter and state numbers) and the compiled core reads and
    accepts the working directory each job would get (its settings, light
    schedule, parameter windows, ...). Jobs that differ only in parameter or
    state values are the same to these checks: one of each kind is made.
    Raises PlanError naming the first job at fault and the key."""
    try:  # the compiled core, when it is built here
        from .. import _core  # noqa: F401
        import tavix
    except ImportError:
        tavix = None
    seen = set()
    stage = None
    try:
        for i, job in enumerate(definition["jobs"]):
            sig = tuple((k, v if sweepfile.key_kind(k) not in ("param", "factor", "state")
                         else None) for k, v in job.items() if v is not None)
            if sig in seen:
                continue
            seen.add(sig)
            try:
                files, _ = workdir.job_files(definition, base, job)
            except workdir.JobInputError as e:
                raise PlanError(f"job {i} ({_job_text(job)}): {e}") from None
            if tavix is None:
                continue
            if stage is None:
                import tempfile
                stage = tempfile.mkdtemp(prefix="tavix-plan-check-")
            workdir.write_files(stage, files)
            try:
                inputs = tavix.read_workdir(stage, definition["model"])
                problems = tavix._core._validate(inputs)
            except tavix.Error as e:
                problems = [str(e)]
            finally:
                workdir.clear_folder(stage)
            if problems:
                first = problems[0]
                if first.startswith("settings."):
                    first = first[len("settings."):]
                raise PlanError(f"job {i} ({_job_text(job) or 'the base inputs'}): {first}"
                                + (f" (and {len(problems) - 1} more)" if len(problems) > 1
                                   else ""))
    finally:
        if stage is not None:
            shutil.rmtree(stage, ignore_errors=True)


def make(sweep_path, out, force=False):
    """Writes the plan folder `out` from the sweep file; returns its path."""
    definition = sweepfile.load(sweep_path)
    try:
        base_files = workdir.read_base(definition["base"], definition["model"])
    except OSError as e:
        raise PlanError(f"{definition['base']}: cannot read the base inputs: "
                        f"{e.strerror or e} ({e.filename})") from None
    check_jobs(definition, base_files)
    out = pathlib.Path(out)
    if out.exists() and not out.is_dir():
        raise PlanError(f"{out}: exists and is not a folder")
    if out.is_dir() and any(out.iterdir()):
        if not force:
            raise PlanError(f"{out}: the folder is not empty; plan into a new folder "
                            f"(or --force to replace an earlier plan there)")
        remove_plan(out, definition["model"])
    jobs = definition.pop("jobs")
    keys = definition["keys"]
    base_dir = pathlib.Path(definition["base"])
    model = definition["model"]
    try:
        out.mkdir(parents=True, exist_ok=True)
        (out / "base").mkdir(exist_ok=True)
        hashes = {}
        for name in workdir.base_names(model):
            src = base_dir / name
            if src.is_file():
                shutil.copyfile(src, out / "base" / name)
                hashes[name] = sha256(out / "base" / name)
        for name in ("Settings.txt", "Params.txt", "States.txt"):
            if name not in hashes:
                raise PlanError(f"{base_dir}: the base working directory has no {name}")
        shutil.copyfile(sweep_path, out / "sweep.toml")
        definition["chunk"] = chunk_size(len(jobs), definition["chunk"])
        definition["n_jobs"] = len(jobs)
        definition["format"] = FORMAT
        definition["base_hashes"] = hashes
        _write_json(out / PLAN_FILE, definition)
        with open(out / JOBS_FILE, "w") as f:
            f.write("\t".join(["job"] + keys) + "\n")
            for i, job in enumerate(jobs):
                f.write("\t".join([str(i)] + [format_value(job.get(k)) for k in keys]) + "\n")
        proto = definition["protocol"]
        manifest = {
            "written_by": WRITTEN_BY,
            "protocol": proto["kind"],
            "marker_output": definition["marker"],
            "x": proto.get("x"),
            "readout_outputs": definition["readouts"],
            "jobs": len(jobs),
            "chunk": definition["chunk"],
            "variations": keys,
            "sweep_file": {"path": definition["sweep_file"],
                           "sha256": sha256(out / "sweep.toml")},
            "base": {"path": definition["base"], "model": model, "inputs": hashes},
        }
        _write_json(out / "manifest.json", manifest)
    except OSError as e:
        raise PlanError(f"{out}: cannot write the plan folder: "
                        f"{e.strerror or e} ({e.filename or out})") from None
    return out


def _is_own_plan(folder):
    try:
        with open(folder / "manifest.json") as f:
            manifest = json.load(f)
    except (OSError, ValueError):
        return False
    return isinstance(manifest, dict) and manifest.get("written_by") == WRITTEN_BY


def remove_plan(folder, model):
    """Removes an earlier plan's own files from `folder` (for --force): only
    when its manifest shows that `sweep plan` wrote it, and only the entries a
    plan's commands write; anything else, and the folders holding it, stay."""
    folder = pathlib.Path(folder)
    if not _is_own_plan(folder):
        raise PlanError(f"{folder}: not a plan folder written by tavix (its manifest.json does "
                        f"not say so); --force replaces only an earlier plan: plan into a new "
                        f"folder or empty this one yourself")
    base_names = set(workdir.base_names(model))
    try:
        with open(folder / PLAN_FILE) as f:
            base_names |= set(workdir.base_names(json.load(f)["model"]))
    except (OSError, ValueError, KeyError, TypeError):
        pass

    def own(sub, patterns, names=()):
        d = folder / sub if sub else folder
        try:
            if sub and not stat.S_ISDIR(os.lstat(d).st_mode):
                return
            entries = list(os.scandir(d))
        except FileNotFoundError:
            return
        for e in entries:
            if e.is_file(follow_symlinks=False) and (
                    e.name in names or any(re.fullmatch(p, e.name) for p in patterns)):
                os.unlink(e.path)
        if sub:
            try:
                os.rmdir(d)
            except OSError:
                pass  # something not of ours is left in it

    try:
        own("base", [], base_names)
        own("records", _OWN["records"])
        own("raw", _OWN["raw"])
        if os.path.isdir(folder / "slurm") and not os.path.islink(folder / "slurm"):
            for e in os.scandir(folder / "slurm"):
                if e.is_dir(follow_symlinks=False) and re.fullmatch(r"\d{8}-\d{6}-\d+", e.name):
                    own(f"slurm/{e.name}", _OWN["slurm/*"])
        own("slurm", _OWN["slurm"])
        own("", _OWN[""])
    except OSError as e:
        raise PlanError(f"{folder}: cannot remove the earlier plan: {e.strerror or e} "
                        f"({e.filename or folder})") from None


def _write_json(path, value):
    tmp = pathlib.Path(str(path) + ".tmp")
    with open(tmp, "w") as f:
        json.dump(value, f, indent=1, allow_nan=True)
        f.write("\n")
    os.replace(tmp, path)


class Plan:
    """A plan folder read back: definition, jobs, base inputs."""

    def __init__(self, folder):
        self.dir = pathlib.Path(folder)
        p = self.dir / PLAN_FILE
        if not p.is_file():
            raise PlanError(f"{self.dir}: not a sweep plan folder (no {PLAN_FILE}); make one "
                            f"with: python3 -m tavix sweep plan SWEEP.toml -o {self.dir}")
        try:
            with open(p) as f:
                self.definition = json.load(f)
            with open(self.dir / JOBS_FILE) as f:
                header = f.readline().rstrip("\n").split("\t")
                self.keys = header[1:]
                self.jobs = []
                for n, line in enumerate(f):
                    cells = line.rstrip("\n").split("\t")
                    if len(cells) != len(header) or cells[0] != str(n):
                        raise PlanError(f"{self.dir / JOBS_FILE}: line {n + 2} is not job "
                                        f"{n} with {len(header)} cells")
                    self.jobs.append({k: parse_value(k, c) for k, c in zip(self.keys, cells[1:])})
        except (OSError, ValueError) as e:
            if isinstance(e, PlanError):
                raise
            raise PlanError(f"{self.dir}: cannot read the plan: {e}") from None
        if len(self.jobs) != self.definition["n_jobs"]:
            raise PlanError(f"{self.dir / JOBS_FILE}: {len(self.jobs)} jobs, the plan has "
                            f"{self.definition['n_jobs']}")
        self._base = None
        self._memo = {}  # what the jobs' input files share (workdir.job_files)

    @property
    def model(self):
        return self.definition["model"]

    @property
    def chunk(self):
        return self.definition["chunk"]

    @property
    def n_chunks(self):
        return max(1, math.ceil(len(self.jobs) / self.chunk)) if self.jobs else 0

    def chunk_of(self, job):
        return job // self.chunk

    def chunk_jobs(self, c):
        return range(c * self.chunk, min(len(self.jobs), (c + 1) * self.chunk))

    @property
    def base(self):
        if self._base is None:
            self._base = workdir.read_base(self.dir / "base", self.model)
        return self._base

    def job_files(self, job, tmax=None):
        return workdir.job_files(self.definition, self.base, self.jobs[job], tmax, self._memo)
