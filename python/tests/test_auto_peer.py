"""The continuation against AUTO-07p (Debian's auto-07p, installed by
scripts/deps.sh --test): the peer follows the steady states of the
constant-light inputs in P(2) and P(19), switches at the first Hopf point to
the cycles and follows them through their fold, and follows the fold of the
P(2) cycles in the plane of P(2) and P(19), with the model's right-hand side
and exact Jacobians from the library (tests/peers/). The Hopf and fold values
must agree within 1e-6 relative, the periods at the fold and along the
branch within 1e-6 h."""

import os
import pathlib
import re
import shutil
import subprocess

import numpy as np
import pytest

tavix = pytest.importorskip("tavix")
pytest.importorskip("tavix._core")

ROOT = pathlib.Path(__file__).resolve().parents[2]
AUTO = shutil.which("auto-07p")


def _rhs_library():
    binary = pathlib.Path(os.environ.get("TAVIX_BINARY", ROOT / "build-test" / "app" / "tavix_05b"))
    return binary.resolve().parents[1] / "tests" / "libtavix_auto_rhs.so"


PEER_SCRIPT = """
eq = run(e='clk', c='clk')
for h in eq('HB'):
    print("HB %.12f" % h['PAR(1)'])
po = run(eq('HB')[0], IPS=2, ICP=[1, 11], NTST=120, NMX=800, DS=0.002, DSMAX=0.01, RL0={lo},
         RL1={hi}, UZR={{1: {marks}}}, UZSTOP={{}})
# in the order along the branch: the marks after the fold are on the stable cycles
for p in po():
    if p['TY name'] in ('LP', 'UZ'):
        print("%s %.12f %.12f" % (p['TY name'], p['PAR(1)'], p['PAR(11)']))
"""


def _peer(tmp, inp, param, start, lo, hi, marks):
    for name in ("clk.c", "c.clk"):
        shutil.copy(ROOT / "tests" / "peers" / "auto" / name, tmp / name)
    (tmp / "inputs.txt").write_text(f"{param}\n" + "\n".join(repr(float(v)) for v in inp.params[:70])
                                    + f"\n{float(inp.light[0][1])!r}\n")
    (tmp / "start.txt").write_text("\n".join(repr(float(v)) for v in start) + "\n1.0\n")
    (tmp / "peer.auto").write_text(PEER_SCRIPT.format(lo=lo, hi=hi, marks=marks))
    env = dict(os.environ, TAVIX_AUTO_INPUTS=str(tmp / "inputs.txt"),
               TAVIX_AUTO_START=str(tmp / "start.txt"), TAVIX_AUTO_RHS=str(_rhs_library()))
    p = subprocess.run([AUTO, "peer.auto"], cwd=tmp, env=env, capture_output=True, text=True,
                       timeout=600, stdin=subprocess.DEVNULL)
    assert p.returncode == 0, p.stdout[-2000:] + p.stderr[-2000:]
    out = {"HB": [], "LP": [], "UZ": [], "stable UZ": []}
    for line in p.stdout.splitlines():
        m = re.match(r"^(HB|LP|UZ) ([-0-9.e+]+)(?: ([-0-9.e+]+))?$", line.strip())
        if m:
            point = tuple(float(x) for x in m.groups()[1:] if x is not None)
            out[m.group(1)].append(point)
            if m.group(1) == "UZ" and out["LP"]:
                out["stable UZ"].append(point)
    return out


@pytest.mark.skipif(AUTO is None, reason="auto-07p is not installed (scripts/deps.sh --test)")
@pytest.mark.parametrize("param, fold, marks", [(2, 1.1505125, [1.12, 1.14, 1.15]),
                                                (19, 1.0940444, [1.093, 1.094])])
def test_folds_hopf_points_and_periods_match_auto07p(shared_dir, tmp_path, param, fold, marks):
    if not _rhs_library().exists():
        pytest.skip(f"{_rhs_library()} is not built")
    inp = tavix.read_workdir(shared_dir / "scenarios" / "ll_free_10d", "clock")
    start = tavix.steady_state(inp).states
    peer = _peer(tmp_path, inp, param, start, 1.0, 1.3, marks)
    steady = tavix.continuation(inp, param, [1.0, 1.3], factor=True, kind="steady")
    ours_hb = [p.value for p in steady.of_kind("hopf")]
    assert len(peer["HB"]) >= 1 and len(ours_hb) >= 1
    assert ours_hb[0] == pytest.approx(peer["HB"][0][0], rel=1e-6)
    cycles = tavix.continuation(inp, param, [1.0, 1.3], factor=True, kind="cycle",
                                start=steady.of_kind("hopf")[0])
    ours_lp = cycles.of_kind("fold")
    assert len(peer["LP"]) == 1 and len(ours_lp) >= 1
    assert ours_lp[0].value == pytest.approx(peer["LP"][0][0], rel=1e-6)
    assert ours_lp[0].value == pytest.approx(fold, abs=1e-7)
    assert abs(ours_lp[0].period - peer["LP"][0][1]) <= 1e-6
    # periods along the stable branch: the direct solve at the peer's marked values
    res = tavix.simulate(inp, 240)
    r = tavix.readout(res, 1)[0]
    t, y = tavix.seed_from(res, r)
    marked = peer["stable UZ"]
    assert len(marked) == len(marks)
    curve = tavix.period_curve(inp, param, [1.0] + sorted(v for v, _ in marked), t, y, factor=True,
                               rel_tol=1e-8)
    got = dict(zip(np.round(curve.values, 9), curve.periods))
    for v, T in marked:
        assert abs(got[round(v, 9)] - T) <= 1e-6, (v, got[round(v, 9)], T)


LPC_SCRIPT = """
eq = run(e='clk2', c='clk2')
po = run(eq('HB')[0], IPS=2, ICP=[1, 11], NTST=120, NMX=800, DS=0.002, DSMAX=0.01, RL0=1.0, RL1=1.3,
         UZSTOP={{}})
lp = po('LP')[0]
print("LP %.12f %.12f %.12f" % (lp['PAR(1)'], lp['PAR(2)'], lp['PAR(11)']))
# the first run of the fold's extended system makes its starting data (an EP)
data = run(lp, ISW=2, ICP=[1, 2, 11])
for ds in (0.002, -0.002):
    lpc = run(data('EP')[-1], ISW=2, ICP=[1, 2, 11], NMX=300, DS=ds, DSMAX=0.01, RL0=0.5, RL1=1.6,
              UZR={{2: {marks}}}, UZSTOP={{2: [{lo}, {hi}]}})
    for p in lpc():
        if p['TY name'] == 'UZ':
            print("UZ %.12f %.12f %.12f" % (p['PAR(1)'], p['PAR(2)'], p['PAR(11)']))
"""


@pytest.mark.skipif(AUTO is None, reason="auto-07p is not installed (scripts/deps.sh --test)")
def test_fold_of_cycles_curve_matches_auto07p_two_parameter_continuation(shared_dir, tmp_path):
    # AUTO follows the fold of the P(2) cycles in (P(2), P(19)) (LP of periodic
    # orbits, ISW=2) and marks P(19) x0.98 and x1.02; ours at those P(19)
    # values: the first point of the fold curve from inputs with P(19) there
    if not _rhs_library().exists():
        pytest.skip(f"{_rhs_library()} is not built")
    inp = tavix.read_workdir(shared_dir / "scenarios" / "ll_free_10d", "clock")
    for name in ("clk2.c", "c.clk2"):
        shutil.copy(ROOT / "tests" / "peers" / "auto" / name, tmp_path / name)
    (tmp_path / "inputs.txt").write_text("2\n" + "\n".join(repr(float(v)) for v in inp.params[:70])
                                         + f"\n{float(inp.light[0][1])!r}\n19\n")
    (tmp_path / "start.txt").write_text("\n".join(repr(float(v)) for v in tavix.steady_state(inp).states)
                                        + "\n1.0\n")
    (tmp_path / "peer.auto").write_text(LPC_SCRIPT.format(marks=[0.98, 1.02], lo=0.97, hi=1.03))
    env = dict(os.environ, TAVIX_AUTO_INPUTS=str(tmp_path / "inputs.txt"),
               TAVIX_AUTO_START=str(tmp_path / "start.txt"), TAVIX_AUTO_RHS=str(_rhs_library()), OMP_NUM_THREADS="3")
    p = subprocess.run([AUTO, "peer.auto"], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=900, stdin=subprocess.DEVNULL)
    assert p.returncode == 0, p.stdout[-2000:] + p.stderr[-2000:]
    marked = {}
    for line in p.stdout.splitlines():
        m = re.match(r"^(LP|UZ) ([-0-9.e+]+) ([-0-9.e+]+) ([-0-9.e+]+)$", line.strip())
        if m:
            marked[(m.group(1), round(float(m.group(3)), 6))] = (float(m.group(2)), float(m.group(4)))
    # (the stops at x0.97 and x1.03 are marked too)
    assert {("LP", 1.0), ("UZ", 0.98), ("UZ", 1.02)} <= set(marked), p.stdout[-2000:]
    for p19 in (0.98, 1.0, 1.02):
        peer_p2, peer_T = marked[("LP" if p19 == 1.0 else "UZ", p19)]
        q = inp.copy()
        q.params[18] = inp.params[18] * p19
        res = tavix.simulate(q, 240)
        r = tavix.readout(res, 1)[0]
        t, y = tavix.seed_from(res, r)
        c = tavix.continuation2(q, 2, [1.0, 1.3], 19, [0.999, 1.001], seed_time=t, seed_data=y, factor=True,
                                step=0.002, max_step=0.01, max_points=2)
        i = int(np.flatnonzero(c.values2 == 1.0)[0])
        assert c.values[i] == pytest.approx(peer_p2, rel=1e-6), p19
        assert abs(c.periods[i] - peer_T) <= 1e-6, p19
