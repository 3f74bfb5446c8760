"""The README's Python example runs as written, from the checkout's root."""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def readme_example(holding="tavix.simulate_many"):
    """The README's indented block that starts by importing tavix and calls `holding`."""
    lines = (ROOT / "README.md").read_text().splitlines()
    for start, first in enumerate(lines):
        if first != "    import numpy as np, tavix":
            continue
        block = []
        for line in lines[start:]:
            if line and not line.startswith("    "):
                break
            block.append(line[4:])
        if any(holding in line for line in block):
            return "\n".join(block)
    raise AssertionError(f"no README example calls {holding}")


def test_readme_python_example_runs():
    out = subprocess.run([sys.executable, "-c", readme_example()], cwd=ROOT, env=os.environ,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[1] == "complete "
    assert lines[-1] == "complete Limit cycle found successfully!"


def test_readme_free_running_cycle_example_runs():
    out = subprocess.run([sys.executable, "-c", readme_example("tavix.free_running_cycle")], cwd=ROOT, env=os.environ,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    first = out.stdout.splitlines()[0]
    # the bundled parameters in constant light: the known free-running period
    assert abs(float(first.split()[0]) - 24.500002) < 2e-6
    assert "Every value reached" in out.stdout
