"""A check made when a sweep is planned: whether the first job (the base, or
a protocol's control) keeps a rhythm in the constant light its protocol reads
it in. The model has none in darkness and in dim constant light (docs/model.md,
"Where it oscillates"), so a phase response curve released into darkness
would read every job as arrhythmic; the planner says so before anything runs.
"""

import pathlib
import tempfile

from . import protocols as _protocols
from . import workdir as _workdir


def background_light(regime):
    """The constant light amount a regime reads its jobs in, or None under
    light/dark cycles."""
    if regime is None:
        return None
    if regime.get("constant") is not None:
        return float(regime["constant"])
    if regime.get("release") == "dark":
        return float(regime.get("dark") or 0.0)
    if regime.get("release") == "light":
        light = regime.get("light")
        return 1.0 if light is None else float(light)
    return None


def rhythm_warnings(plan, hours=960.0, most=4):
    """Warnings (texts) for the constant backgrounds of the plan's jobs in
    which its first job has no rhythm; [] when the compiled core is missing."""
    try:
        from .. import _core
        from ..model_info import rhythm_at
    except ImportError:
        return []
    amounts = []
    for job in plan.jobs:
        a = background_light(_protocols.job_regime(plan.definition, job))
        if a is not None and a not in amounts:
            amounts.append(a)
        if len(amounts) >= most:
            break
    if not amounts:
        return []
    files, _ = plan.job_files(0)
    with tempfile.TemporaryDirectory() as tmp:
        _workdir.write_files(pathlib.Path(tmp), files)
        inputs = _core.read_workdir(tmp, plan.model)
    out = []
    for a in amounts:
        row = rhythm_at(a, inputs, hours)
        if row["verdict"] != "rhythmic":
            out.append(f"job 0 has no rhythm in constant light {a:g} ({row.get('why', '')}): its "
                       f"phases, periods and shifts will read as arrhythmic. The model has no "
                       f"rhythm in darkness or in dim constant light (docs/model.md; `tavix "
                       f"model --rhythm --workdir DIR` measures where it starts for a "
                       f"working directory's parameters): release into light, or raise the "
                       f"background.")
    return out
