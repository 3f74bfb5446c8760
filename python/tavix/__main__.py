"""Companion commands: tavix readout|plot|report|sweep|model|fit ... (also python3 -m tavix)."""

import argparse
import importlib
import pathlib
import sys

# subcommand -> module that provides add_arguments(parser) and run(args)
COMMANDS = {
    "readout": ("tavix.readout_cli", "period, phase and amplitude of a finished run"),
    "plot": ("tavix.plot_cli", "draw a finished run or sweep (PNG, SVG, PDF)"),
    "report": ("tavix.report", "one self-contained interactive HTML report of a run"),
    "sweep": ("tavix.sweep.cli", "plan, run, watch and collect sweeps of many runs"),
    "model": ("tavix.model_info", "the model's equations, parameters, outputs and rhythm region"),
    "fit": ("tavix.fit.cli", "fit parameters to measured periods, phases, PRCs, time series"),
    "steady": ("tavix.analysis_cli:steady", "the steady state of a working directory and its stability"),
    "continue": ("tavix.analysis_cli:cont", "branches of steady states or cycles in one parameter"),
    "sensitivities": ("tavix.analysis_cli:sens", "sensitivities of the free-running cycle to every parameter"),
}


def version_text(tavix):
    """The version, the commit and the program of this package's build."""
    from .sweep import execute
    try:
        program = str(execute.find_binary())
    except execute.EngineError:
        program = "not found"
    return (f"tavix {tavix.__version__}\ncommit: {tavix.__commit__ or 'unknown'}\n"
            f"package: {pathlib.Path(tavix.__file__).parent}\nprogram: {program}")


def main(argv=None):
    import tavix
    parser = argparse.ArgumentParser(
        prog="tavix",
        description="Companion commands for tavix_05b runs.",
        epilog="example: tavix readout run/example --json",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=version_text(tavix))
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
