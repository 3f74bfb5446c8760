"""Names and units of the 56 output codes.

Each code names one quantity of the model: a state, a constant gain, or a
term (or group of terms) of its rate equations. The states are y1 .. y17 in
state order (codes 1-13, 40, 44, 48, 52); every other code is a rate in the
state's units per hour. The model's quantities carry no physical unit, so
states are in arbitrary units ("a.u.") and rates in "a.u./h".

    OUTPUTS[code] -> Output(code, key, name, unit, kind)

`key` is a short identifier for command lines (``y4``, ``removal_y5``,
``exchange_y2_y3``); `name` is the label drawn on axes ("y5 removal");
`kind` is "state" or "rate". `lookup("removal_y5")`, `lookup("24")` and
`lookup(24)` all give code 24.
"""

from collections import namedtuple

from ._values import STATE_CODES  # output code of each state y1 .. y17

Output = namedtuple("Output", "code key name unit kind")

STATE_UNIT = "a.u."
RATE_UNIT = "a.u./h"


def _table():
    rows = {}

    def state(code, k):
        rows[code] = Output(code, f"y{k}", f"y{k}", STATE_UNIT, "state")

    def rate(code, key, name):
        rows[code] = Output(code, key, name, RATE_UNIT, "rate")

    for k, code in enumerate(STATE_CODES, start=1):
        state(code, k)
    rate(14, "gain_y1", "y1 gain (light + y9 activation)")
    rate(15, "removal_y1", "y1 removal")
    rate(16, "feed_y1_y2", "y1 \u2192 y2 feed")
    rate(17, "exchange_y2_y3", "y2 \u21c4 y3 net exchange")
    rate(18, "removal_y2", "y2 removal")
    rate(19, "removal_y3", "y3 removal")
    rate(20, "gain_y4", "y4 gain (y12 activation, y3 repression)")
    rate(21, "removal_y4", "y4 removal")
    rate(22, "feed_y4_y5", "y4 \u2192 y5 feed")
    rate(23, "exchange_y5_y6", "y5 \u21c4 y6 net exchange")
    rate(24, "removal_y5", "y5 removal (dark-enhanced)")
    rate(25, "removal_y6", "y6 removal (dark-enhanced)")
    rate(26, "gain_y7", "y7 gain (y6 activation)")
    rate(27, "removal_y7", "y7 removal")
    rate(28, "feed_y7_y8", "y7 \u2192 y8 feed")
    rate(29, "exchange_y8_y9", "y8 \u21c4 y9 net exchange")
    rate(30, "removal_y8", "y8 removal")
    rate(31, "removal_y9", "y9 removal")
    rate(32, "gain_y10", "y10 gain (light, y6 and y3 repression)")
    rate(33, "removal_y10", "y10 removal")
    rate(34, "feed_y10_y11", "y10 \u2192 y11 feed")
    rate(35, "exchange_y11_y12", "y11 \u21c4 y12 net exchange")
    rate(36, "removal_y11", "y11 removal")
    rate(37, "removal_y12", "y12 removal")
    rate(38, "dark_gain_y13", "y13 dark gain")
    rate(39, "removal_y13", "y13 removal (saturable + light)")
    rate(41, "gain_y14", "y14 gain")
    rate(42, "removal_y14", "y14 removal")
    rate(43, "feed_y14_y2", "y14 \u2192 y2 feed")
    rate(45, "gain_y15", "y15 gain")
    rate(46, "removal_y15", "y15 removal")
    rate(47, "feed_y15_y5", "y15 \u2192 y5 feed")
    rate(49, "gain_y16", "y16 gain")
    rate(50, "removal_y16", "y16 removal")
    rate(51, "feed_y16_y8", "y16 \u2192 y8 feed")
    rate(53, "gain_y17", "y17 gain")
    rate(54, "removal_y17", "y17 removal")
    rate(55, "feed_y17_y11", "y17 \u2192 y11 feed")
    rate(56, "const_gain_y13", "y13 constant gain")
    return dict(sorted(rows.items()))


OUTPUTS = _table()
_BY_KEY = {o.key.lower(): o.code for o in OUTPUTS.values()}


def info(code):
    """The Output of a code; codes outside 1-56 get a plain 'output c' entry
    (a run records them as a column of zeros)."""
    try:
        c = int(code)
    except (TypeError, ValueError):
        raise KeyError(f"output code {code!r} is not a whole number") from None
    if c in OUTPUTS:
        return OUTPUTS[c]
    return Output(c, f"out{c}", f"output {c} (not a model quantity)", "", "none")


def label(code, with_code=True):
    """Axis label: 'y5 removal (dark-enhanced) [a.u./h] (code 24)'."""
    o = info(code)
    unit = f" [{o.unit}]" if o.unit else ""
    tail = f" (code {o.code})" if with_code else ""
    return f"{o.name}{unit}{tail}"


def lookup(word):
    """Output code from a code ('24', 24) or a key ('removal_y5', 'Y4')."""
    if isinstance(word, int):
        return word
    text = str(word).strip()
    try:
        return int(text)
    except ValueError:
        pass
    norm = text.lower().replace("-", "_").replace(" ", "_")
    if norm in _BY_KEY:
        return _BY_KEY[norm]
    raise KeyError(f"unknown output {text!r}: give a code 1-56 or a name such as "
                   f"y4, removal_y5, exchange_y2_y3 (see tavix.outputs.OUTPUTS)")
