"""The input files of one job: the plan's pristine base inputs with the job's
changes applied, as a dict of file name -> bytes. Nothing here touches the
base folder; the files are written only into a job's own staging folder.
"""

import os
import pathlib

from . import light as _light
from . import protocols as _protocols
from .sweepfile import key_kind

INPUT_NAMES = ("Settings.txt", "Params.txt", "States.txt", "LD.txt", "Temp.txt", "Vern.txt")


# light schedules kept for the next jobs (workdir.job_files's memo)
LIGHT_TEXTS_KEPT = 64


class JobInputError(ValueError):
    """A change that cannot be applied to the base inputs; the job fails with it."""


def base_names(model):
    return list(INPUT_NAMES) + [f"{model}.ops", f"{model}.pmpt", f"{model}.stpt"]


def read_base(folder, model):
    """{name: bytes} of the input files present in folder."""
    folder = pathlib.Path(folder)
    files = {}
    for name in base_names(model):
        p = folder / name
        if p.is_file():
            files[name] = p.read_bytes()
    return files


def _numbers(text, name):
    vals = []
    for tok in text.split():
        try:
            vals.append(float(tok))
        except ValueError:
            break  # the program reads up to the first text that is not a number
    return vals


def _settings(data, changes):
    lines = data.decode("utf-8", "replace").splitlines() if data is not None else []
    keys = set(changes)
    kept = [line for line in lines if line.split("=", 1)[0] not in keys]
    for k, v in changes.items():
        kept.append(f"{k}={v!r}" if isinstance(v, float) else f"{k}={v}")
    return ("\n".join(kept) + "\n").encode()


def job_changes(plan, job):
    """All changes of a job in the order they apply: [set], variant, job."""
    changes = dict(plan["set"])
    variant = job.get("variant")
    if variant is not None:
        changes.update(plan["variants"][variant])
    changes.update({k: v for k, v in job.items() if v is not None})
    return changes


def _entry(key, values, what, name):
    """The number K of a param.K, factor.K or state.K key, within the values of its file."""
    n = int(key.split(".", 1)[1])
    if not 1 <= n <= len(values):
        raise JobInputError(f"{key}: {what} {n} is outside 1 .. {len(values)} "
                            f"({name} holds {len(values)} values)")
    return n


def _base_params(base, memo):
    """(values, their lines) of the base's Params.txt, as the jobs' files
    write them; kept in `memo` (a dict of the caller's) when given."""
    got = memo.get("params") if memo is not None else None
    if got is None:
        values = _numbers(base.get("Params.txt", b"").decode("utf-8", "replace"), "Params.txt")
        got = (values, [f"{p!r}\n" for p in values])
        if memo is not None:
            memo["params"] = got
    return list(got[0]), got[1]


def _light_text(regime, tmax, memo):
    """LD.txt of the regime up to tmax; kept in `memo` when given (the jobs of
    a sweep share a few schedules)."""
    if memo is None:
        return _light.format_rows(_light.schedule(regime, tmax)).encode()
    kept = memo.setdefault("light", {})
    key = (repr(sorted(regime.items())), float(tmax))
    text = kept.get(key)
    if text is None:
        if len(kept) >= LIGHT_TEXTS_KEPT:
            kept.clear()  # a sweep of many schedules: no more than a few at a time
        text = kept[key] = _light.format_rows(_light.schedule(regime, tmax)).encode()
    return text


def job_files(plan, base, job, tmax=None, memo=None):
    """({name: bytes} of the job's working directory, tmax); a given tmax
    lengthens the run (the generated light schedule with it). `memo`, a dict
    the caller keeps for the same plan and base, holds what the jobs share."""
    model = plan["model"]
    files = dict(base)
    changes = job_changes(plan, job)
    params = states = None
    param_lines = None
    touched = set()  # indices of the parameters changed
    factors = []
    settings = {}
    for k, v in changes.items():
        kind = key_kind(k)
        if kind in ("param", "factor"):
            if params is None:
                params, param_lines = _base_params(base, memo)
            n = _entry(k, params, "parameter", "Params.txt")
            if kind == "param":
                params[n - 1] = float(v)
            else:
                factors.append((n, float(v)))
            touched.add(n - 1)
        elif kind == "state":
            if states is None:
                states = _numbers(base.get("States.txt", b"").decode("utf-8", "replace"),
                                  "States.txt")
            states[_entry(k, states, "state", "States.txt") - 1] = float(v)
        elif kind == "setting" or k == "solver":
            settings[k] = v
        elif k in ("pmpt", "stpt") and v:
            name = f"{model}.{k}"
            old = files.get(name, b"").decode("utf-8", "replace")
            if old and not old.endswith("\n"):
                old += "\n"
            lines = [p.strip() for p in v.split(";") if p.strip()]
            files[name] = (old + "".join(line + "\n" for line in lines)).encode()
    # a factor acts on the value in force after every param.K value
    for n, f in factors:
        params[n - 1] = params[n - 1] * f
    if params is not None:
        lines = list(param_lines)
        for i in touched:
            lines[i] = f"{params[i]!r}\n"
        files["Params.txt"] = "".join(lines).encode()
    if states is not None:
        files["States.txt"] = "".join(f"{s!r}\n" for s in states).encode()
    if plan.get("raw", "none") == "none":
        # without time courses to keep, record only the outputs read out: the
        # run is the same (outputs are no part of the integration) and there
        # is less to write and read back
        keep = list(dict.fromkeys(list(plan["readouts"]) + [plan["marker"]]))
        files[f"{model}.ops"] = "".join(f"{c}\n" for c in keep).encode()
    if tmax is None:
        tmax = _protocols.job_tmax(plan, job)
    if settings:
        files["Settings.txt"] = _settings(base.get("Settings.txt"), settings)
    regime = _protocols.job_regime(plan, job)
    if regime is not None:
        try:
            files["LD.txt"] = _light_text(regime, tmax, memo)
        except _light.LightError as e:
            raise JobInputError(str(e)) from None
    return files, tmax


def write_files(folder, files):
    folder = pathlib.Path(folder)
    for name, data in files.items():
        with open(folder / name, "wb") as f:
            f.write(data)


def sync_folder(folder, files, held):
    """Makes `folder` hold exactly `files`, given that it holds `held` (both
    {name: bytes}): writes only the files that differ, removes the others;
    `held` is updated."""
    folder = pathlib.Path(folder)
    for name in [n for n in held if n not in files]:
        os.unlink(folder / name)
        del held[name]
    for name, data in files.items():
        if held.get(name) != data:
            if held.pop(name, None) is not None:
                # a new file: cutting an existing one short costs more on
                # some file systems than making it anew
                os.unlink(folder / name)
            with open(folder / name, "xb") as f:
                f.write(data)
            held[name] = data


def clear_folder(folder):
    """Removes the files of a staging folder (it holds no sub-folders)."""
    for entry in os.scandir(folder):
        os.unlink(entry.path)
