"""Companion commands: python3 -m tavix readout|plot|report|sweep ..."""

import argparse
import importlib
import sys

# subcommand -> module that provides add_arguments(parser) and run(args)
COMMANDS = {
    "readout": ("tavix.readout_cli", "period, phase and amplitude of a finished run"),
    "plot": ("tavix.plot_cli", "draw a finished run or sweep (PNG, SVG, PDF)"),
    "report": ("tavix.report", "one self-contained interactive HTML report of a run"),
    "sweep": ("tavix.sweep.cli", "plan, run, watch and collect sweeps of many runs"),
    "steady": ("tavix.analysis_cli:steady", "the steady state of a working directory and its stability"),
    "continue": ("tavix.analysis_cli:cont", "branches of steady states or cycles in one parameter"),
    "sensitivities": ("tavix.analysis_cli:sens", "sensitivities of the free-running cycle to every parameter"),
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
            module_name, _, part = module_name.partition(":")
            module = importlib.import_module(module_name)
            module = getattr(module, part) if part else module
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
