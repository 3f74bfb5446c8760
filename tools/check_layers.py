#!/usr/bin/env python3
"""Checks every #include "folder/..." of the sources against the allowed edges.

Arrows point down only: app -> sim -> inputs/model -> common; lib (the
public API's implementation) sits beside app on top of sim; the public
header tavix/tavix.hpp is below everything and includes the standard library
only; solvers/ knows only itself (and Eigen). An include of a folder that is
not allowed, a relative include ("../x.hpp") or an include without a folder
fails, naming the file, the line and the rule.

Usage: check_layers.py SOURCE_DIR   (exit status 0 when every include is allowed)
"""
import os
import re
import sys

# folder of the including file -> folders it may include
ALLOWED = {
    "include": {"tavix"},  # the public headers: the standard library and each other
    "common": {"common", "tavix"},
    "model": {"model", "common", "tavix"},
    "inputs": {"inputs", "common", "tavix"},
    "sim": {"sim", "model", "inputs", "common", "tavix", "solvers"},
    "app": {"app", "sim", "model", "inputs", "common", "tavix"},
    "lib": {"sim", "model", "inputs", "common", "tavix"},
    # solvers/src includes its own parts by their folder under src/
    "solvers": {"solvers", "core", "methods", "bvp"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def check(root):
    problems = []
    checked = 0
    for top, allowed in sorted(ALLOWED.items()):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".hpp", ".cpp", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        checked += 1
                        target = m.group(1)
                        folder = target.split("/")[0] if "/" in target else None
                        if target.startswith(".") or folder is None:
                            problems.append("%s:%d: #include \"%s\": includes name their folder "
                                            "(\"folder/file.hpp\"), never a relative path"
                                            % (rel, number, target))
                        elif folder not in allowed:
                            problems.append("%s:%d: #include \"%s\": %s/ may include only %s"
                                            % (rel, number, target, top,
                                               ", ".join(sorted(allowed)) or
                                               "the standard library"))
    return checked, problems


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    checked, problems = check(sys.argv[1])
    for p in problems:
        print(p)
    print("include layers: %d includes checked, %d not allowed" % (checked, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
