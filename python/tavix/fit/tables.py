"""The fitting problem: PROBLEM.toml and its four TSV tables, read and checked.

PROBLEM.toml (paths relative to it):

    base = "base"                    # the base working directory
    model = "clock"                  # its <model>.ops names the model files
    measurements = "measurements.tsv"
    conditions = "conditions.tsv"
    parameters = "parameters.tsv"
    observables = "observables.tsv"
    [fit]                            # optional: defaults of `tavix fit`
    starts = 10                      # multistart: nominal values + quasi-random starts
    seed = 0
    sampling = "sobol"               # or "lhs"
    [settings]                       # optional: solver settings of every run
    relt = 1e-8

Tables (tab-separated, a header line, `#` lines ignored; more columns are
refused so that a misspelt one is never silently dropped):

measurements  observableId, simulationConditionId, measurement, time (blank
              unless a time series), noiseParameters (sigma: h for periods
              and phases, relative for amplitudes, the output's unit for time
              series)
conditions    conditionId, light (constant:AMOUNT or
              LD:LIGHT_HOURS:DARK_HOURS[:AMOUNT]), factor.K / param.K
              (on top of the fitted or nominal P(K): param.K sets it, then
              factor.K multiplies), and optionally tmax (h), pulse
              (CT:LENGTH[:AMOUNT], a pulse in constant light after 12:12
              entrainment), free_period (h, scales the pulse's circadian
              time), conditionName
parameters    parameterId (P1..P70), parameterScale (lin, log10),
              lowerBound, upperBound, nominalValue (blank: the base value),
              estimate (0/1), and optionally priorType (normal,
              parameterScaleNormal) with priorParameters (MEAN;SD)
observables   observableId, observableFormula (period(OUT), peak_phase(OUT),
              trough_phase(OUT), marker_phase(OUT), amplitude(OUT),
              phase_shift(OUT), or OUT for a time series; OUT an output name
              or code), and optionally scaling (scale_offset, scale, offset,
              none) for a time series

Every error is a ProblemError whose text starts with the file, and where a
cell is at fault, its line and column: "conditions.tsv:4:3 (light): ...".
"""

import dataclasses
import math
import pathlib
import re
import tomllib

from .. import outputs as _outputs

N_PARAMS = 70
KINDS = ("period", "peak_phase", "trough_phase", "marker_phase", "amplitude", "phase_shift")
PHASE_KINDS = ("peak_phase", "trough_phase", "marker_phase")
SCALINGS = ("scale_offset", "scale", "offset", "none")
PRIORS = ("normal", "parameterScaleNormal")
TABLES = ("measurements", "conditions", "parameters", "observables")
COLUMNS = {
    "measurements": (("observableId", "simulationConditionId", "measurement",
                      "noiseParameters"), ("time", "datasetId")),
    "conditions": (("conditionId", "light"),
                   ("tmax", "pulse", "free_period", "conditionName")),
    "parameters": (("parameterId", "parameterScale", "lowerBound", "upperBound", "estimate"),
                   ("nominalValue", "parameterName", "priorType", "priorParameters")),
    "observables": (("observableId", "observableFormula"), ("observableName", "scaling")),
}
FIT_KEYS = {"starts": int, "seed": int, "sampling": str, "max_nfev": int, "threads": int}
SETTING_KEYS = {"solver": str, "relt": float, "abst": float, "max_step": float}
# PRC conditions: entrainment and readout window as the clock protocols have them
ENTRAIN_DAYS = 3
SETTLE_CYCLES = 3
MEASURE_CYCLES = 4
DEFAULT_TMAX = 240.0


class ProblemError(ValueError):
    """A fitting problem that cannot be read; the text names file, line, column."""


@dataclasses.dataclass
class Observable:
    id: str
    kind: str            # one of KINDS, or "series"
    output: int
    scaling: str = "none"


@dataclasses.dataclass
class Condition:
    id: str
    light: tuple         # ("constant", amount) or ("LD", light_h, dark_h, amount)
    params: dict         # K -> value (1-based)
    factors: dict        # K -> factor
    tmax: float = None   # None: chosen from the measurements
    pulse: tuple = None  # (ct, length, amount or None)
    free_period: float = 24.0
    name: str = ""
    line: int = 0


@dataclasses.dataclass
class Parameter:
    id: str
    index: int           # 1-based
    scale: str
    lower: float
    upper: float
    nominal: float
    estimate: bool
    prior: tuple = None  # (type, mean, sd)


@dataclasses.dataclass
class Measurement:
    observable: str
    condition: str
    value: float
    time: float          # nan unless a time series
    sigma: float
    line: int


@dataclasses.dataclass
class Problem:
    path: pathlib.Path
    base: pathlib.Path
    model: str
    observables: dict
    conditions: dict
    parameters: list
    measurements: list
    fit: dict
    settings: dict

    @property
    def estimated(self):
        return [p for p in self.parameters if p.estimate]


class _Cell:
    def __init__(self, name, line, col, header, text):
        self.name, self.line, self.col, self.header, self.text = name, line, col, header, text

    def fail(self, rule):
        raise ProblemError(f"{self.name}:{self.line}:{self.col} ({self.header}): "
                           f"{self.text!r} {rule}")

    def number(self, low=None, positive=False, blank=None):
        t = self.text.strip()
        if not t:
            if blank is not None:
                return blank
            self.fail("is blank: a number is required")
        try:
            v = float(t)
        except ValueError:
            self.fail("is not a number")
        if not math.isfinite(v):
            self.fail("must be a finite number")
        if positive and not v > 0:
            self.fail("must be > 0")
        if low is not None and v < low:
            self.fail(f"must be >= {low:g}")
        return v


def read_tsv(path, table):
    """[(line number, {column: _Cell})] of a TSV table, header checked."""
    path = pathlib.Path(path)
    name = path.name
    try:
        text = path.read_text(encoding="utf-8-sig")  # a spreadsheet's byte-order mark
    except FileNotFoundError:
        raise ProblemError(f"{path}: no such file (the {table} table)") from None
    except (OSError, UnicodeDecodeError) as e:
        raise ProblemError(f"{path}: cannot be read: {e}") from None
    lines = text.splitlines()
    header = None
    rows = []
    required, optional = COLUMNS[table]
    for n, line in enumerate(lines, 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        cells = line.split("\t")
        if header is None:
            header = [c.strip() for c in cells]
            for i, h in enumerate(header, 1):
                ok = h in required or h in optional or (
                    table == "conditions" and re.fullmatch(r"(factor|param)\.\d+", h))
                if not ok:
                    raise ProblemError(f"{name}:{n}:{i}: unknown column {h!r} (columns: "
                                       f"{', '.join(required + optional)}"
                                       + (", factor.K, param.K" if table == "conditions" else "")
                                       + ")")
                if header.count(h) > 1:
                    raise ProblemError(f"{name}:{n}:{i}: column {h!r} given twice")
            missing = [c for c in required if c not in header]
            if missing:
                raise ProblemError(f"{name}:{n}: missing column {missing[0]!r} (required: "
                                   f"{', '.join(required)})")
            continue
        if len(cells) > len(header):
            raise ProblemError(f"{name}:{n}:{len(header) + 1}: {len(cells)} cells for "
                               f"{len(header)} columns")
        cells += [""] * (len(header) - len(cells))
        rows.append((n, {h: _Cell(name, n, i, h, c) for i, (h, c)
                         in enumerate(zip(header, cells), 1)}))
    if header is None:
        raise ProblemError(f"{name}: empty: a header line is required")
    return rows


def _light(cell):
    parts = cell.text.strip().split(":")
    try:
        nums = [float(p) for p in parts[1:]]
    except ValueError:
        nums = None
    if parts[0] == "constant" and nums is not None and len(nums) == 1 and math.isfinite(nums[0]) \
            and nums[0] >= 0:
        return ("constant", nums[0])
    if parts[0] == "LD" and nums is not None and len(nums) in (2, 3) \
            and all(math.isfinite(v) and v >= 0 for v in nums) and nums[0] + nums[1] > 0:
        return ("LD", nums[0], nums[1], nums[2] if len(nums) == 3 else 1.0)
    cell.fail("must be constant:AMOUNT or LD:LIGHT_HOURS:DARK_HOURS[:AMOUNT] "
              "(numbers >= 0)")


def _pulse(cell):
    t = cell.text.strip()
    if not t:
        return None
    parts = t.split(":")
    try:
        nums = [float(p) for p in parts]
    except ValueError:
        nums = []
    if len(nums) not in (2, 3) or not all(math.isfinite(v) for v in nums) \
            or not 0 <= nums[0] <= 24 or nums[1] < 0 or (len(nums) == 3 and nums[2] < 0):
        cell.fail("must be CT:LENGTH[:AMOUNT] (CT within 0 .. 24, length >= 0 h)")
    return (nums[0], nums[1], nums[2] if len(nums) == 3 else None)


def _output(cell, text):
    try:
        code = _outputs.lookup(text.strip())
    except KeyError as e:
        cell.fail(f"names no output: {e.args[0]}")
    if not 1 <= code <= 56:
        cell.fail("names no output: codes are 1 .. 56")
    return code


def _observables(path):
    out = {}
    for n, row in read_tsv(path, "observables"):
        oid = row["observableId"].text.strip()
        if not oid:
            row["observableId"].fail("is blank")
        if oid in out:
            row["observableId"].fail("is given twice")
        f = row["observableFormula"]
        m = re.fullmatch(r"\s*(\w+)\s*\(\s*([^()]+?)\s*\)\s*", f.text)
        scaling = row["scaling"].text.strip() if "scaling" in row else ""
        if m:
            if m.group(1) not in KINDS:
                f.fail(f"is no observable: use {', '.join(k + '(OUT)' for k in KINDS)} or OUT")
            obs = Observable(oid, m.group(1), _output(f, m.group(2)))
            if scaling:
                row["scaling"].fail("applies to time series only")
        else:
            obs = Observable(oid, "series", _output(f, f.text), scaling or "scale_offset")
            if obs.scaling not in SCALINGS:
                row["scaling"].fail(f"must be one of {', '.join(SCALINGS)}")
        out[oid] = obs
    return out


def _conditions(path):
    out = {}
    for n, row in read_tsv(path, "conditions"):
        cid = row["conditionId"].text.strip()
        if not cid:
            row["conditionId"].fail("is blank")
        if cid in out:
            row["conditionId"].fail("is given twice")
        params, factors = {}, {}
        for h, cell in row.items():
            m = re.fullmatch(r"(factor|param)\.(\d+)", h)
            if not m or not cell.text.strip():
                continue
            k = int(m.group(2))
            if not 1 <= k <= N_PARAMS:
                raise ProblemError(f"{cell.name}:{cell.line}:{cell.col} ({h}): parameter {k} "
                                   f"is outside 1 .. {N_PARAMS}")
            (factors if m.group(1) == "factor" else params)[k] = cell.number()
        c = Condition(cid, _light(row["light"]), params, factors, line=n)
        if "tmax" in row:
            c.tmax = row["tmax"].number(positive=True, blank=None) \
                if row["tmax"].text.strip() else None
        if "pulse" in row:
            c.pulse = _pulse(row["pulse"])
            if c.pulse is not None and c.light[0] != "constant":
                row["pulse"].fail("needs constant light in the light column (the background "
                                  "after 12:12 entrainment)")
        if "free_period" in row:
            c.free_period = row["free_period"].number(positive=True, blank=24.0)
        if "conditionName" in row:
            c.name = row["conditionName"].text.strip()
        out[cid] = c
    return out


def _parameters(path, base_params):
    out, seen = [], set()
    for n, row in read_tsv(path, "parameters"):
        cell = row["parameterId"]
        m = re.fullmatch(r"P(\d+)", cell.text.strip())
        if not m or not 1 <= int(m.group(1)) <= N_PARAMS:
            cell.fail(f"must be P1 .. P{N_PARAMS}")
        pid = cell.text.strip()
        if pid in seen:
            cell.fail("is given twice")
        seen.add(pid)
        k = int(m.group(1))
        scale = row["parameterScale"].text.strip()
        if scale not in ("lin", "log10"):
            row["parameterScale"].fail("must be lin or log10")
        est = row["estimate"].text.strip()
        if est not in ("0", "1"):
            row["estimate"].fail("must be 0 or 1")
        lo = row["lowerBound"].number()
        hi = row["upperBound"].number()
        if not lo < hi:
            row["upperBound"].fail(f"must be above lowerBound {lo:g}")
        if scale == "log10" and not lo > 0:
            row["lowerBound"].fail("must be > 0 on log10 scale")
        nominal = float(base_params[k - 1])
        if "nominalValue" in row and row["nominalValue"].text.strip():
            nominal = row["nominalValue"].number()
        if est == "1" and not lo <= nominal <= hi:
            cell_n = row.get("nominalValue") or cell
            cell_n.fail(f"(nominal value {nominal:g}) lies outside the bounds "
                        f"[{lo:g}, {hi:g}]")
        prior = None
        if "priorType" in row and row["priorType"].text.strip():
            pt = row["priorType"].text.strip()
            if pt not in PRIORS:
                row["priorType"].fail(f"must be one of {', '.join(PRIORS)}")
            pp = row["priorParameters"] if "priorParameters" in row else row["priorType"]
            try:
                mu, sd = (float(x) for x in pp.text.split(";"))
            except ValueError:
                pp.fail("must be MEAN;SD for the prior")
            if not (math.isfinite(mu) and math.isfinite(sd) and sd > 0):
                pp.fail("must be MEAN;SD with SD > 0")
            prior = (pt, mu, sd)
        out.append(Parameter(pid, k, scale, lo, hi, nominal, est == "1", prior))
    if not any(p.estimate for p in out):
        raise ProblemError(f"{pathlib.Path(path).name}: no parameter has estimate 1")
    return out


def _measurements(path, observables, conditions):
    out = []
    for n, row in read_tsv(path, "measurements"):
        oc = row["observableId"]
        if oc.text.strip() not in observables:
            oc.fail(f"is not in the observables table ({', '.join(observables)})")
        cc = row["simulationConditionId"]
        if cc.text.strip() not in conditions:
            cc.fail(f"is not in the conditions table ({', '.join(conditions)})")
        obs = observables[oc.text.strip()]
        cond = conditions[cc.text.strip()]
        value = row["measurement"].number()
        sigma = row["noiseParameters"].number(positive=True)
        tcell = row.get("time")
        t = math.nan
        if obs.kind == "series":
            if tcell is None or not tcell.text.strip():
                (tcell or oc).fail("is a time series: its time is required")
            t = tcell.number(low=0.0)
        elif tcell is not None and tcell.text.strip():
            tcell.fail(f"must be blank: {obs.kind} is no time series")
        if obs.kind == "phase_shift" and cond.pulse is None:
            cc.fail("has no pulse: phase_shift needs a condition with a pulse column")
        if obs.kind in PHASE_KINDS and not 0 <= value <= 24:
            row["measurement"].fail("must be a phase in hours (0 .. 24)")
        if obs.kind == "amplitude" and not value > 0:
            row["measurement"].fail("must be > 0 (amplitudes are compared relatively)")
        out.append(Measurement(obs.id, cond.id, value, t, sigma, n))
    if not out:
        raise ProblemError(f"{pathlib.Path(path).name}: no measurement")
    return out


def _typed(where, table, kinds):
    out = {}
    for k, v in (table or {}).items():
        if k not in kinds:
            raise ProblemError(f"{where}: unknown key {k!r} (keys: {', '.join(kinds)})")
        t = kinds[k]
        ok = isinstance(v, str) if t is str else (
            isinstance(v, (int, float)) and not isinstance(v, bool)
            and (t is not int or int(v) == v))
        if not ok:
            raise ProblemError(f"{where}: {k} = {v!r}: must be {t.__name__}")
        out[k] = t(v)
    return out


def load(path, base_params=None):
    """Reads PROBLEM.toml and its tables into a Problem.

    base_params: the base working directory's parameter values (70 or
    more), read from base/Params.txt when not given."""
    path = pathlib.Path(path)
    try:
        with open(path, "rb") as f:
            doc = tomllib.load(f)
    except FileNotFoundError:
        raise ProblemError(f"{path}: no such file") from None
    except tomllib.TOMLDecodeError as e:
        raise ProblemError(f"{path.name}: {e}") from None
    known = ("base", "model") + TABLES + ("fit", "settings")
    for k in doc:
        if k not in known:
            raise ProblemError(f"{path.name}: unknown key {k!r} (keys: {', '.join(known)})")
    for k in ("base", "model") + TABLES:
        if not isinstance(doc.get(k), str) or not doc[k]:
            raise ProblemError(f"{path.name}: {k} must name a "
                               + ("folder" if k == "base" else "model" if k == "model"
                                  else "TSV file"))
    root = path.resolve().parent
    base = root / doc["base"]
    if not (base / f"{doc['model']}.ops").is_file():
        raise ProblemError(f"{path.name}: base = {doc['base']!r}: {base} holds no "
                           f"{doc['model']}.ops")
    if base_params is None:
        try:
            base_params = [float(x) for x in (base / "Params.txt").read_text().split()]
        except (OSError, ValueError) as e:
            raise ProblemError(f"{base / 'Params.txt'}: cannot be read: {e}") from None
    if len(base_params) < N_PARAMS:
        raise ProblemError(f"{base / 'Params.txt'}: {len(base_params)} values, "
                           f"{N_PARAMS} needed")
    fit = _typed(f"{path.name} [fit]", doc.get("fit"), FIT_KEYS)
    if fit.get("sampling", "sobol") not in ("sobol", "lhs"):
        raise ProblemError(f"{path.name} [fit]: sampling = {fit['sampling']!r}: must be "
                           f"sobol or lhs")
    settings = _typed(f"{path.name} [settings]", doc.get("settings"), SETTING_KEYS)
    observables = _observables(root / doc["observables"])
    conditions = _conditions(root / doc["conditions"])
    parameters = _parameters(root / doc["parameters"], base_params)
    measurements = _measurements(root / doc["measurements"], observables, conditions)
    return Problem(path, base, doc["model"], observables, conditions, parameters,
                   measurements, fit, settings)
