#!/usr/bin/python3
"""How the HTML report copes with long runs, in Debian's chromium.

    /usr/bin/python3 bench/report_fluidity.py [BINARY] [--reps N]

Runs the bundled example (12:12 light/dark) for 10, 100 and 1000 days with
maxStep 1 h and, for the largest, with refine 8 (8 rows per step), writes
the report of each with outputs y1 and y4, opens it with the browser driver
of the tests and prints per case: rows, the page's size, the time from
navigation to the charts drawn, a zoom to 12 h and the zoom back out (each
up to the next frame), and the points the charts then draw. Medians over
--reps openings (default 3). Needs scripts/npm_deps.sh to have run.
"""

import argparse
import json
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

from tavix import read_results, report  # noqa: E402

EXAMPLE = ROOT / "examples" / "ld1212_10d"
DRIVER = ROOT / "python" / "tests" / "browser" / "check_report.js"
CASES = [(240, 1), (2400, 1), (24000, 1), (24000, 8)]  # (tmax h, refine)


def binary(arg):
    if arg:
        return pathlib.Path(arg).resolve()
    for b in ("build", "build-rel", "build-test"):
        p = ROOT / b / "app" / "tavix_05b"
        if p.is_file():
            return p
    sys.exit("tavix_05b not built: bash scripts/example.sh builds it into build/")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    exe = binary(args.binary)
    print(f"{'rows':>10} {'page MB':>8} {'ready ms':>9} {'zoom in ms':>11} {'zoom out ms':>12}"
          f"  points drawn (full, zoomed)")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for tmax, refine in CASES:
            d = tmp / f"run_{tmax}_{refine}"
            d.mkdir()
            for f in ("LD.txt", "Params.txt", "States.txt", "clock.ops"):
                shutil.copyfile(EXAMPLE / f, d / f)
            days = tmax // 24
            # the light schedule repeated for the whole run
            (d / "LD.txt").write_text("".join(f"{24 * k}\t1\n{24 * k + 12}\t0\n"
                                              for k in range(days + 1)))
            (d / "Settings.txt").write_text(f"maxStep=1\nrelt=1e-6\nabst=1e-8\nrefine={refine}\n"
                                            "solver=ode45\n")
            subprocess.run([str(exe), "clock", str(tmax)], cwd=d, check=True, timeout=600)
            res = read_results(d)
            page = report.write_report(res, tmp / f"r_{tmax}_{refine}.html", outputs=[1, 4])
            ready, zin, zout = [], [], []
            for _ in range(args.reps):
                r = subprocess.run(["node", str(DRIVER), str(page), str(tmp / "shot.png"),
                                    "100", "112"], capture_output=True, text=True, timeout=600)
                if r.returncode:
                    sys.exit(r.stderr)
                got = json.loads(r.stdout.strip().splitlines()[-1])
                if got["console_errors"] or got["page_errors"]:
                    sys.exit(f"errors in the page: {got}")
                ready.append(got["report"]["readyMs"])
                zin.append(got["zoom_ms"]["in"])
                zout.append(got["zoom_ms"]["out"])
            full = got["report"]["shown"]["out1"]
            zoomed = got["zoomed"]["out1"]
            print(f"{res.rows:>10} {page.stat().st_size / 1e6:>8.1f} "
                  f"{statistics.median(ready):>9.0f} {statistics.median(zin):>11.1f} "
                  f"{statistics.median(zout):>12.1f}  {full}, {zoomed}")


if __name__ == "__main__":
    main()
