"""The model described for its users: the 17 rate equations, what each of the
70 parameters does in them and its unit, read off the formulas the run
evaluates (the compiled core gives them as expression trees), so the text
cannot drift from the code.

    tavix.PARAMETERS[35]  -> Parameter(index=35, role='rate constant of the
                             feed of y8 from y7 (y7 is not used up)', unit='1/h',
                             equations=(8,))
    tavix.model_info.equation(8) -> 'dy8/dt = P68*y14 + ...'

Words: a *gain* of a state adds to it, a *removal* takes from it, a
*conversion* takes from one state and adds the same amount to another, a
*feed* adds in proportion to another state without using it up. L is the
light (channel 1 of LD.txt), D = max(0, 1 - L) the dark term. States are in
arbitrary units (a.u.), time in hours; the light amount has no unit.

`tavix model` prints the description as Markdown (docs/model.md is that text);
`tavix model --rhythm` measures where the model keeps a rhythm in constant
light.
"""

from collections import namedtuple

Parameter = namedtuple("Parameter", "index role unit equations")

STATE_UNIT = "a.u."


# ---- expression trees ---------------------------------------------------------

def _parse(text):
    """S-expression -> nested tuples (op, a, b) with str leaves."""
    tokens = text.replace("(", " ( ").replace(")", " ) ").split()
    pos = 0

    def node():
        nonlocal pos
        tok = tokens[pos]
        pos += 1
        if tok != "(":
            return tok
        op = tokens[pos]
        pos += 1
        a = node()
        b = node()
        pos += 1  # ")"
        return (op, a, b)

    return node()


def _is_dark(t):
    return isinstance(t, tuple) and t[0] == "-" and t[1] == "1" and t[2] == "L"


def _is_param(x):
    return isinstance(x, str) and x.startswith("P")


def _is_state(x):
    return isinstance(x, str) and x.startswith("y")


_PREC = {"+": 1, "-": 1, "*": 2, "/": 2, "^": 3}


def infix(t, parent=0, right=False):
    """Readable text of a tree: P2*y9^P3/(P4^P3 + y9^P3), D for the dark term."""
    if isinstance(t, str):
        return t
    if _is_dark(t):
        return "D"
    op, a, b = t
    p = _PREC[op]
    s = f"{infix(a, p)} {op} {infix(b, p, True)}" if p == 1 else f"{infix(a, p)}{op}{infix(b, p, True)}"
    if p < parent or (right and p == parent and op in "-/^"):
        s = f"({s})"
    return s


def _terms(t, sign=1):
    """The signed terms of a sum: [(+1, tree), (-1, tree), ...]."""
    if isinstance(t, tuple) and t[0] in "+-" and not _is_dark(t):
        return _terms(t[1], sign) + _terms(t[2], sign if t[0] == "+" else -sign)
    return [(sign, t)]


def _factors(t, num=None, den=None):
    """Numerator and denominator factors of a product or quotient."""
    num = [] if num is None else num
    den = [] if den is None else den
    if isinstance(t, tuple) and t[0] == "*":
        _factors(t[1], num, den)
        _factors(t[2], num, den)
    elif isinstance(t, tuple) and t[0] == "/":
        _factors(t[1], num, den)
        _factors(t[2], den, num)
    else:
        num.append(t)
    return num, den


# ---- reading the roles off the terms --------------------------------------------

class _Reader:
    def __init__(self, trees):
        self.trees = trees
        self.roles = {}  # parameter index -> list of (role, unit, equation)
        # every term text with its sign, to tell conversions from feeds
        self.signed = {}
        for i, tree in enumerate(trees, start=1):
            for sign, term in _terms(tree):
                self.signed.setdefault(infix(term), []).append((sign, i))

    def add(self, p, role, unit, eq):
        self.roles.setdefault(int(p[1:]), []).append((role, unit, eq))

    def term(self, eq, sign, term, carried=()):
        """Reads one signed term of equation eq; carried: modifiers of an
        enclosing product (activation, repression, saturation)."""
        own = f"y{eq}"
        num, den = _factors(term)
        mods = list(carried)
        bounded = any(m[0] in ("activated", "saturable") for m in carried)
        for d in list(den):
            if not (isinstance(d, tuple) and d[0] == "+"):
                continue
            a, b = d[1], d[2]
            if all(isinstance(x, tuple) and x[0] == "^" for x in (a, b)):
                (k, n), (y, _) = (a[1], a[2]), (b[1], b[2])
                if b in num:  # y^n / (K^n + y^n)
                    num.remove(b)
                    mods.append(("activated", y, k, n))
                    bounded = True
                elif a in num:  # K^n / (K^n + y^n)
                    num.remove(a)
                    mods.append(("repressed", y, k, n))
                den.remove(d)
            elif {_is_param(a), _is_state(b)} == {True} or {_is_param(b), _is_state(a)} == {True}:
                k, y = (a, b) if _is_param(a) else (b, a)
                if y in num:  # y / (K + y)
                    num.remove(y)
                    mods.append(("saturable", y, k, None))
                    bounded = True
                    den.remove(d)
        light = "L" in num
        dark = any(_is_dark(f) for f in num)
        states = [f for f in num if _is_state(f)]
        params = [f for f in num if _is_param(f)]
        sums = [f for f in num if isinstance(f, tuple) and not _is_dark(f)]
        for s in sums:  # a coefficient that is a sum: each part with the rest of the term
            for _, part in _terms(s):
                self.term(eq, sign, ("*", part, "1") if not states else ("*", part, states[0]),
                          tuple(mods))
        if sums:
            self._modifiers(eq, mods, sign, carried)
            return
        what = self._what(eq, sign, states, mods, light, dark, own)
        for p in params:
            if states:
                unit = "1/h"
                kind = "rate constant"
            elif bounded:
                unit = "a.u./h"
                kind = "maximal rate"
            else:
                unit = "a.u./h"
                kind = "constant rate"
            self.add(p, f"{kind} of the {what}", unit, eq)
        self._modifiers(eq, mods, sign, carried)

    def _modifiers(self, eq, mods, sign, carried=()):
        target = f"y{eq}"
        kind = "gain" if sign > 0 else "removal"
        for m in mods:
            if m in carried:
                continue
            how, y, k, n = m
            if how == "saturable":
                self.add(k, f"half-saturation constant of {y} in the saturable {kind} of {target}",
                         STATE_UNIT, eq)
            else:
                word = "activation" if how == "activated" else "repression"
                self.add(k, f"threshold of the {word} of the {kind} of {target} by {y}",
                         STATE_UNIT, eq)
                self.add(n, f"Hill exponent of the {word} of the {kind} of {target} by {y}",
                         "1", eq)

    def _what(self, eq, sign, states, mods, light, dark, own):
        target = f"y{eq}"
        how = []
        if light:
            how.append("light-driven")
        if dark:
            how.append("dark-driven")
        if any(m[0] == "saturable" for m in mods):
            how.append("saturable")
        prefix = " ".join(how) + " " if how else ""
        src = [s for s in states if s != own]
        if sign < 0 and own in states + [m[1] for m in mods if m[0] == "saturable"]:
            return f"{prefix}removal of {target}"
        note = ""
        if sign > 0 and src:  # conversions are read before: src is not used up
            text = f"{prefix}feed of {target} from {src[0]}"
            note = f" ({src[0]} is not used up)"
        else:
            text = f"{prefix}gain of {target}"
        acts = [m[1] for m in mods if m[0] == "activated"]
        reps = [m[1] for m in mods if m[0] == "repressed"]
        if acts:
            text += " activated by " + ", ".join(acts)
        if reps:
            text += (" and" if acts else "") + " repressed by " + ", ".join(reps)
        return text + note


def _read(trees):
    reader = _Reader(trees)
    for eq, tree in enumerate(trees, start=1):
        for sign, term in _terms(tree):
            # a conversion's loss is read once, at the state that gains
            if sign < 0 and any(s > 0 for s, _ in reader.signed[infix(term)]):
                num, _ = _factors(term)
                for p in (f for f in num if _is_param(f)):
                    gainer = [e for s, e in reader.signed[infix(term)] if s > 0][0]
                    reader.add(p, f"rate constant of the conversion of y{eq} into y{gainer}",
                               "1/h", eq)
                continue
            if sign > 0 and reader.signed.get(infix(term)) and any(
                    s < 0 for s, _ in reader.signed[infix(term)]):
                continue  # the gain side of a conversion: read at the loss
            reader.term(eq, sign, term)
    params = {}
    for k in range(1, 71):
        entries = reader.roles.get(k, [])
        seen = []
        for role, unit, eq in entries:
            if (role, unit) not in [(r, u) for r, u, _ in seen]:
                seen.append((role, unit, eq))
        units = sorted({u for _, u, _ in seen})
        params[k] = Parameter(k, "; ".join(r for r, _, _ in seen) or "not read by the equations",
                              units[0] if len(units) == 1 else " or ".join(units),
                              tuple(sorted({eq for _, _, eq in entries})))
    return params


def _trees():
    from . import _core  # the formulas come from the compiled core
    return [_parse(t) for t in _core._equation_texts()]


def equation(i, trees=None):
    """The rate equation of state y(i) as text: 'dy1/dt = L*P1*y13 + ...'."""
    trees = trees or _trees()
    return f"dy{i}/dt = {infix(trees[i - 1])}"


def parameters():
    """{1..70: Parameter(index, role, unit, equations)}."""
    return _read(_trees())


# ---- the description as Markdown -------------------------------------------------

def _example_dir():
    """examples/ld1212_10d of the checkout this package was built from, or None
    (an installed package carries no examples)."""
    import pathlib
    for up in pathlib.Path(__file__).resolve().parents:
        d = up / "examples" / "ld1212_10d"
        if (d / "Params.txt").is_file():
            return d
    return None


def _example_params():
    """The parameter values of the bundled example, when the checkout is here."""
    d = _example_dir()
    if d is None:
        return None
    path = d / "Params.txt"
    values = [float(v) for v in path.read_text().split()]
    return values if len(values) >= 70 else None


def markdown(rhythm=None):
    """docs/model.md: equations, states, parameters, output codes and, given
    the rows of rhythm_region(), where the model oscillates."""
    from .outputs import OUTPUTS, STATE_CODES
    trees = _trees()
    params = _read(trees)
    example = _example_params()
    out = ["# The model", "",
           "Generated by `tavix model -o docs/model.md` from the formulas the program evaluates; "
           "do not edit by hand.", "",
           "Seventeen states y1 .. y17 (arbitrary units, a.u.) change in time t (hours) by the "
           "rate equations below; P1 .. P70 are the parameters in force (Params.txt, changed by "
           "parameter windows). L is the light, the first light channel of LD.txt (no unit: 0 is "
           "darkness, 1 the usual light); D = max(0, 1 - L) is the dark term. "
           "A *gain* adds to a state, a *removal* takes from it, a *conversion* moves an amount "
           "from one state to another, a *feed* adds in proportion to another state without "
           "using it up. Hill terms are y^n/(K^n + y^n) (activation) and K^n/(K^n + y^n) "
           "(repression) with threshold K and exponent n; saturable terms are V*y/(K + y) with "
           "maximal rate V and half-saturation constant K.", "",
           "## Rate equations", "", "```"]
    out += [equation(i, trees) for i in range(1, 18)]
    out += ["```", "", "## States", "",
            "| state | output code | unit | rate equation reads |", "|---|---|---|---|"]
    for k, code in enumerate(STATE_CODES, start=1):
        reads = sorted({x for x in _names(trees[k - 1]) if x.startswith("y")},
                       key=lambda x: int(x[1:]))
        out.append(f"| y{k} | {code} | {STATE_UNIT} | {', '.join(reads)} |")
    out += ["", "## Parameters", "",
            "| parameter | role | unit | equation of | value in the bundled example |",
            "|---|---|---|---|---|"]
    for k, p in params.items():
        value = "" if example is None else f"{example[k - 1]:g}"
        eqs = ", ".join(f"dy{e}/dt" for e in p.equations)
        out.append(f"| P{k} | {p.role} | {p.unit} | {eqs} | {value} |")
    out += ["", "## Output codes", "",
            "Codes 1..56 of `<modelname>.ops`; names are accepted wherever codes are.", "",
            "| code | name | label | unit | kind |", "|---|---|---|---|---|"]
    for code, o in OUTPUTS.items():
        out.append(f"| {code} | `{o.key}` | {o.name} | {o.unit} | {o.kind} |")
    if rhythm:
        out += ["", "## Where it oscillates", "",
                "Measured with `tavix model --rhythm` (the bundled example's parameters, "
                "constant light from its start state, a long run, then the cycle solved for; "
                "rhythmic = a stable cycle with a relative peak-to-trough of y1 above 1e-3):", "",
                "| constant light L | rhythm | period (h) | largest nontrivial multiplier |",
                "|---|---|---|---|"]
        for row in rhythm:
            per = "" if row["period"] is None else f"{row['period']:.4f}"
            mult = "" if row["multiplier"] is None else f"{row['multiplier']:.3f}"
            out.append(f"| {row['light']:g} | {row['verdict']} | {per} | {mult} |")
        onset = [r for r in rhythm if r.get("onset")]
        if onset:
            out += ["", onset[0]["onset"]]
    return "\n".join(out) + "\n"


def _names(t):
    if isinstance(t, str):
        return {t}
    return _names(t[1]) | _names(t[2])


def rhythm_at(light, inputs, hours=2400.0):
    """Whether the model keeps a rhythm in constant light `light`: a long run,
    then the free-running cycle solved from its last cycle. Returns a dict
    with light, verdict ("rhythmic" or "none"), period, multiplier, why."""
    import math
    import numpy as np
    from . import _core
    from .cycles import free_running_cycle
    from .readouts import readout, seed_from
    inp = inputs.copy() if hasattr(inputs, "copy") else inputs
    inp.light = np.array([[0.0, float(light)]])
    inp.outputs = list(range(1, 14)) + [40, 44, 48, 52]
    res = _core.simulate(inp, hours)
    row = {"light": float(light), "verdict": "none", "period": None, "multiplier": None}
    r = readout(res, outputs=1)
    r = r[0] if isinstance(r, list) else r
    if not math.isfinite(r.period) or r.last_cycle is None:
        row["why"] = f"no cycle in the run: {r.reason}"
        return row
    t, y = seed_from(res, r)
    try:
        c = free_running_cycle(inp, t, y, period=r.period)
    except Exception as why:  # the search found no cycle
        row["why"] = f"no cycle found: {why}"
        return row
    y1 = c.states[:, 0]
    swing = (y1.max() - y1.min()) / max(abs(y1).max(), 1e-300)
    row["period"], row["multiplier"] = float(c.period), float(c.floquet_max_nontrivial)
    if c.floquet_max_nontrivial < 1 and swing > 1e-3:
        row["verdict"] = "rhythmic"
    else:
        row["why"] = f"cycle not stable or vanishing (swing {swing:.2g})"
    return row


def rhythm_region(inputs, levels=(0, 0.25, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.25, 1.5, 2.0),
                  resolution=0.005, hours=2400.0):
    """Rows of rhythm_at for each constant light level, and the level where
    the rhythm starts found by bisection to `resolution` (in the last row's
    "onset" text)."""
    rows = [rhythm_at(L, inputs, hours) for L in levels]
    for lo, hi in zip(rows, rows[1:]):
        if lo["verdict"] != hi["verdict"]:
            a, b = lo["light"], hi["light"]
            rhythmic_above = hi["verdict"] == "rhythmic"
            while b - a > resolution:
                m = 0.5 * (a + b)
                on = rhythm_at(m, inputs, hours)["verdict"] == "rhythmic"
                if on == rhythmic_above:
                    b = m
                else:
                    a = m
            side = "above" if rhythmic_above else "below"
            rows[-1]["onset"] = (f"The rhythm exists {side} a constant light between "
                                 f"{a:.4f} and {b:.4f}; in darkness (L = 0) "
                                 f"{'there is none' if rows[0]['verdict'] == 'none' else 'it persists'}.")
            break
    return rows


# ---- tavix model ---------------------------------------------------------------

def add_arguments(parser):
    parser.add_argument("-o", "--out", help="write the Markdown here (default: print it)")
    parser.add_argument("--rhythm", action="store_true",
                        help="also measure where the model oscillates in constant light "
                             "(about a minute) and write it as JSON beside --out, or print it")
    parser.add_argument("--rhythm-file", help="a JSON file of measured rows to include")
    parser.add_argument("--workdir", default=None,
                        help="a working directory whose inputs (model name clock) set the "
                             "parameters and start state for --rhythm (default: the bundled "
                             "example)")


def run(args):
    import json
    import pathlib
    import sys
    rows = None
    if args.rhythm_file:
        rows = json.loads(pathlib.Path(args.rhythm_file).read_text())
    if args.rhythm:
        from . import _core
        work = args.workdir or _example_dir()
        if work is None or not pathlib.Path(work).is_dir():
            print(f"tavix model: {work}: no such working directory (give --workdir)",
                  file=sys.stderr)
            return 2
        rows = rhythm_region(_core.read_workdir(work, "clock"))
        text = json.dumps(rows, indent=1) + "\n"
        if args.out:
            pathlib.Path(args.out).with_suffix(".rhythm.json").write_text(text)
        else:
            print(text)
    md = markdown(rows)
    if args.out:
        pathlib.Path(args.out).write_text(md)
    else:
        sys.stdout.write(md)
    return 0


def __getattr__(name):  # tavix.model_info.PARAMETERS, read once from the core
    if name == "PARAMETERS":
        value = parameters()
        globals()[name] = value
        return value
    raise AttributeError(name)
