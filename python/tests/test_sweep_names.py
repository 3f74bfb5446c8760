"""No shell ever sees a name or path of a sweep: a plan folder, sweep file,
base folder, model and variant names holding shell code, quotes, spaces, a
line end, `{}` and `%` run on every back-end as written, and the code in them
never runs. The Slurm case is in test_sweep_slurm.py (it needs the cluster)."""

import os
import pathlib
import shutil

import pytest

from sweep_helpers import EXAMPLE_BASE, column, sweep

# each runs `touch PWNED*` in $HOME if a shell ever reads it as code
CODE = ["$(cd;touch PWNED1)", "`cd;touch PWNED2`", "; cd; touch PWNED3;", "| cd; touch PWNED4",
        "&& cd && touch PWNED5"]
TEXT = " 'single' \"double\" {} {.} {#} %s %a %% \\ *"
# the plan folder's name also holds a line end (names in a sweep file may not)
FOLDER = "plan " + " ".join(CODE) + TEXT + "\nsecond line"
MODEL = "clock " + CODE[0] + TEXT
VARIANTS = [CODE[1] + TEXT, CODE[2] + " {}", CODE[3] + " %", "wt " + CODE[4]]


def hostile_plan(tmp_path):
    """A plan whose every path and name holds shell code; returns (plan, env)."""
    top = tmp_path / ("sweep " + CODE[0] + TEXT + "\nnext")
    base = top / ("base " + CODE[1] + TEXT)
    shutil.copytree(EXAMPLE_BASE, base)
    (base / "clock.ops").rename(base / f"{MODEL}.ops")
    lines = ['base = "' + base.name.replace("\\", "\\\\").replace('"', '\\"')
             .replace("\n", "\\n") + '"',
             'model = "' + MODEL.replace("\\", "\\\\").replace('"', '\\"') + '"',
             "tmax = 48", "chunk = 1"]
    for v in VARIANTS:
        lines.append('[variants."' + v.replace("\\", "\\\\").replace('"', '\\"') + '"]')
        lines.append('"factor.5" = ' + repr(1.0 + 0.05 * len(lines)))
    sweep_path = top / ("sweep " + CODE[2] + ".toml")
    sweep_path.write_text("\n".join(lines) + "\n")
    home = tmp_path / "home"
    home.mkdir()
    env = dict(os.environ, HOME=str(home))
    out = top / FOLDER
    sweep("plan", sweep_path, "-o", out, env=env)
    return out, env


def assert_no_code_ran(tmp_path):
    ran = [str(p) for p in pathlib.Path(tmp_path).rglob("PWNED*")]
    ran += [str(p) for p in pathlib.Path.cwd().glob("PWNED*")]
    assert ran == [], f"a shell ran code from a name: {ran}"


@pytest.mark.parametrize("backend, args", [
    ("local", ["--jobs", "1"]),
    ("local", ["--jobs", "2", "--engine", "program"]),
    ("parallel", ["--jobs", "2", "--engine", "program"]),
    ("parallel", ["--jobs", "2"]),
])
def test_names_holding_shell_code_run_as_written(tmp_path, tavix_binary, backend, args):
    out, env = hostile_plan(tmp_path)
    if backend == "parallel" and shutil.which("parallel") is None:
        pytest.skip("GNU parallel is not installed")
    # the program under a path of the same kind
    binary = tmp_path / ("bin " + CODE[3] + TEXT)
    binary.mkdir()
    shutil.copy(tavix_binary, binary / "tavix_05b")
    if "program" in args:
        args = args + ["--binary", binary / "tavix_05b"]
    sweep("run", out, "--backend", backend, "-q", *args, env=env)
    sweep("collect", out, env=env)
    assert column(out, "variant") == VARIANTS
    assert column(out, "outcome") == ["complete"] * len(VARIANTS)
    assert_no_code_ran(tmp_path)
    s = sweep("status", out, env=env).stdout
    assert "4 done" in s


def test_relative_plan_folder_with_a_percent_runs_in_parallel(tmp_path, tavix_binary,
                                                             monkeypatch):
    if shutil.which("parallel") is None:
        pytest.skip("GNU parallel is not installed")
    out, env = hostile_plan(tmp_path)
    monkeypatch.chdir(out.parent)
    sweep("run", out.name, "--backend", "parallel", "--jobs", "2", "-q", env=env)
    sweep("collect", out.name, env=env)
    assert column(out, "outcome") == ["complete"] * len(VARIANTS)
    assert_no_code_ran(tmp_path)
