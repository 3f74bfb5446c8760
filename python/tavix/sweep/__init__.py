"""Sweeps of many runs: plan a sweep file into a plan folder, run its jobs on
this machine (in-process or with GNU parallel) or on a Slurm cluster, and
collect one summary table with a provenance manifest.

    from tavix.sweep import plan, collect
    plan.make("sweep.toml", "PLAN")

The command line is `python3 -m tavix sweep plan|run|status|collect|retry`.
"""
