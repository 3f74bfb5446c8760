"""The README's Python example runs as written, from the checkout's root."""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def readme_example():
    lines = (ROOT / "README.md").read_text().splitlines()
    start = lines.index("    import numpy as np, tavix")
    block = []
    for line in lines[start:]:
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    return "\n".join(block)


def test_readme_python_example_runs():
    out = subprocess.run([sys.executable, "-c", readme_example()], cwd=ROOT, env=os.environ,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[1] == "complete "
    assert lines[-1] == "complete Limit cycle found successfully!"
