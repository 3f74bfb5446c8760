"""Companion commands: python3 -m tavix readout|plot|report|sweep|fit ..."""

import argparse
import importlib
import sys

# subcommand -> module that provides add_arguments(parser) and run(args)
COMMANDS = {
    "readout": ("tavix.readout_cli", "period, phase and amplitude of a finished run"),
    "plot": ("tavix.plot_cli", "draw a finished run or sweep (PNG, SVG, PDF)"),
    "report": ("tavix.report", "one self-contained interactive HTML report of a run"),
    "sweep": ("tavix.sweep.cli", "plan, run, watch and collect sweeps of many runs"),
    "fit": ("tavix.fit.cli", "fit parameters to measured periods, phases, PRCs, time series"),
}


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m tavix",
        description="Companion commands for tavix_05b runs.",
        epilog="example: python3 -m tavix readout run/example --json")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    modules = {}
    for name, (module_name, help_text) in COMMANDS.items():
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue  # a part not built or not installed here
        p = sub.add_parser(name, help=help_text, description=help_text,
                           formatter_class=argparse.RawDescriptionHelpFormatter)
        module.add_arguments(p)
        modules[name] = module
    args = parser.parse_args(argv)
    return modules[args.command].run(args) or 0


if __name__ == "__main__":
    sys.exit(main())
