"""What `sweep plan` refuses before anything runs: names and texts with control
characters, two spellings of one parameter, job counts past the limit (known
before any value is made), deep nesting, and jobs whose inputs the core would
not accept; and what `plan --force` may remove."""

import json
import os

import pytest

from sweep_helpers import sweep, sweep_file

from tavix.sweep import plan, protocols, sweepfile

REFUSED = [
    # control characters in names and texts
    ('[variants."a\\tb"]\n"factor.5" = 0.5\n', ["variants", "control character", "U+0009"]),
    ('[variants."wt\\nslow"]\n"factor.5" = 0.5\n', ["control character", "U+000A"]),
    ('[set]\nsolver = "ode45\\nrelt=5"\n', ["set", "solver", "control character"]),
    ('[vary]\nsolver = ["ode45", "ode15s\\u001b[2J"]\n', ["vary.solver", "U+001B"]),
    ('[vary]\npmpt = ["5 0 10 2 f\\u0000"]\n', ["pmpt", "U+0000"]),
    # one parameter, two names
    ('[vary]\n"param.5" = [1.0]\n"param.05" = [2.0]\n', ["param.05", "leading zeros",
                                                           "param.5"]),
    ('[set]\n"factor.007" = 2.0\n', ["factor.007", "factor.7"]),
    ('[vary]\n"factor.0" = [1.0]\n', ["factor.0", "parameter numbers start at 1"]),
    # counts from the sizes, before any value is made
    ('[vary]\n"factor.5" = { linear = [0.5, 2], n = 1000000000 }\n', ["n = 1000000000",
                                                                      "more than"]),
    ('[vary]\n"factor.5" = { linear = [0.5, 2], n = 100000 }\n'
     '"factor.6" = { log = [0.5, 2], n = 100000 }\n', ["10000000000 jobs"]),
    ('x = ' + '[' * 3000 + ']' * 3000 + '\n', ["nested"]),
    ('[vary]\n"factor.5" = ' + '[' * 40 + '1' + ']' * 40 + '\n', ["nested more than"]),
    # a constant light with a varied light key would run identical jobs
    ('[light]\nconstant = 1.0\n[vary]\nlight = [0.7, 1.0, 1.5]\n', ["light.constant",
                                                                   "light"]),
    ('[light]\nconstant = 1.0\n[vary]\nT = [22, 24]\n', ["light.constant", "T"]),
]

JOB_REFUSED = [
    # the core's rules, naming the job and the key
    ('[vary]\n"factor.5" = [0.5, 1.0]\nsolver = ["ode45", "nosuch"]\n',
     ["job 1 (factor.5 = 0.5, solver = nosuch)", "solver", 'Unknown solver "nosuch"']),
    ('[vary]\n"param.99" = [1.0]\n', ["job 0 (param.99 = 1.0)", "param.99", "outside 1 .. 70"]),
    ('[vary]\nrelt = [1e-6, -1]\n', ["job 1 (relt = -1.0)", "relt", "> 0"]),
    ('[vary]\npmpt = ["5 0 10 2 f", "80 0 10 2 f"]\n', ["job 1", "param_changes[0].param = 80"]),
    ('[vary]\npmpt = ["5 0 10 2 f", "garbage"]\n', ["job 1 (pmpt = garbage)", "clock.pmpt",
                                                    "line 1"]),
    ('[variants.wt]\n[variants.bad]\n"state.18" = 1.0\n', ["job 1 (variant = bad)", "state.18",
                                                          "outside 1 .. 17"]),
]


@pytest.mark.parametrize("body, words", REFUSED + JOB_REFUSED)
def test_plan_refuses_with_the_key_and_writes_nothing(tmp_path, body, words):
    p = sweep_file(tmp_path / "s", "tmax = 48\n" + body)
    out = tmp_path / "plan"
    with pytest.raises((sweepfile.SweepFileError, plan.PlanError)) as e:
        plan.make(p, out)
    for w in words:
        assert w in str(e.value), str(e.value)
    assert not out.exists()


def test_plan_command_names_the_job_and_exits_non_zero(tmp_path):
    p = sweep_file(tmp_path / "s", 'tmax = 48\n[vary]\nsolver = ["ode45", "ode4"]\n')
    r = sweep("plan", p, "-o", tmp_path / "plan", check=False)
    assert r.returncode == 1
    assert "job 1 (solver = ode4)" in r.stderr and "Traceback" not in r.stderr


def test_line_ends_separate_the_lines_of_a_window_text(tmp_path):
    p = sweep_file(tmp_path / "s", 'tmax = 48\n[vary]\npmpt = ["5 0 10 2 f\\n6 0 10 2 f"]\n'
                   '"param.5" = [1.0]\n')
    d = sweepfile.load(p)
    assert d["jobs"] == [{"pmpt": "5 0 10 2 f; 6 0 10 2 f", "param.5": 1.0}]


def test_jobs_that_differ_in_parameter_values_are_checked_once(tmp_path, monkeypatch):
    import tavix
    calls = []
    real = tavix.read_workdir
    monkeypatch.setattr(tavix, "read_workdir", lambda *a: calls.append(a) or real(*a))
    p = sweep_file(tmp_path / "s", 'tmax = 48\n[vary]\n"factor.5" = { log = [0.5, 2], n = 50 }\n'
                   'solver = ["ode45", "ode15s"]\n')
    plan.make(p, tmp_path / "plan")
    from tavix.sweep.execute import core_module
    assert len(calls) == (2 if core_module() is not None else 0)


# ---- plan --force ----------------------------------------------------------

def _planned(tmp_path):
    p = sweep_file(tmp_path / "s", 'tmax = 48\n[vary]\n"factor.5" = [1.0, 2.0]\n')
    out = tmp_path / "plan"
    plan.make(p, out)
    return p, out


def test_force_refuses_a_folder_tavix_did_not_plan(tmp_path):
    p, _ = _planned(tmp_path)
    other = tmp_path / "other"
    (other / "data").mkdir(parents=True)
    (other / "plan.json").write_text("{}\n")
    (other / "manifest.json").write_text('{"written_by": "someone else"}\n')
    (other / "data" / "results.csv").write_text("precious\n")
    before = sorted(str(q.relative_to(other)) for q in other.rglob("*"))
    with pytest.raises(plan.PlanError, match="not a plan folder written by tavix"):
        plan.make(p, other, force=True)
    assert sorted(str(q.relative_to(other)) for q in other.rglob("*")) == before
    r = sweep("plan", p, "-o", other, "--force", check=False)
    assert r.returncode == 1 and (other / "data" / "results.csv").read_text() == "precious\n"


def test_force_removes_only_the_plans_own_files(tmp_path):
    p, out = _planned(tmp_path)
    sweep("run", out, "-q", "--jobs", "1")
    sweep("collect", out)
    assert (out / "records" / "chunk-00000.jsonl").is_file()
    (out / "notes.txt").write_text("mine\n")
    (out / "records" / "keep.txt").write_text("mine too\n")
    (out / "base" / "README").write_text("about the base\n")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "chunk-00000.jsonl").write_text("not the plan's\n")
    os.symlink(outside, out / "raw")
    plan.make(p, out, force=True)
    assert (out / "notes.txt").read_text() == "mine\n"
    assert (out / "records" / "keep.txt").read_text() == "mine too\n"
    assert (out / "base" / "README").read_text() == "about the base\n"
    assert (outside / "chunk-00000.jsonl").read_text() == "not the plan's\n"
    # the earlier plan's records and table are gone, the new plan is whole
    assert not (out / "records" / "chunk-00000.jsonl").exists()
    assert not (out / "summary.tsv").exists()
    assert json.loads((out / "manifest.json").read_text())["written_by"] == plan.WRITTEN_BY
    assert len(plan.Plan(out).jobs) == 2


@pytest.mark.parametrize("background, warned", [("dark", True), ("light", False)])
def test_plan_warns_when_the_control_has_no_rhythm_in_the_background(tmp_path, background,
                                                                     warned):
    # the model has no rhythm in darkness: a PRC released into it reads
    # nothing, and the planner says so (the plan is still written)
    p = sweep_file(tmp_path / "sweep", f"""\
[protocol]
kind = "prc"
background = "{background}"
pulse_length = 2
pulse_phase = [6.0, 18.0]
""")
    r = sweep("plan", p, "-o", tmp_path / "plan")
    assert ("job 0 has no rhythm in constant light 0" in r.stderr) == warned, r.stderr
    assert (tmp_path / "plan" / "manifest.json").is_file()


# A [light] field that a protocol sets itself: (the [light] lines, the [protocol]
# lines, words of the error: the file's line of each key and both keys)
LIGHT_CONFLICTS = [
    ('release = "dark"\nrelease_at = 72', 'kind = "prc"\npulse_length = 2',
     ["line 5: light.release = 'dark'", "the default of protocol.background (line 7)",
      "sets it to 'light'"]),
    ('release = "light"\nrelease_at = 72', 'kind = "ptc"\nbackground = "dark"',
     ["line 5: light.release", "protocol.background (line 9)", "sets it to 'dark'"]),
    ('release = "light"\nrelease_at = 48', 'kind = "prc"\nentrain_days = 3',
     ["line 6: light.release_at = 48", "protocol.entrain_days (line 9)", "to 72.0"]),
    ('free_period = 25.0', 'kind = "prc"\nfree_period = 24.5',
     ["line 5: light.free_period = 25.0", "protocol.free_period (line 8)"]),
    # a pulse in [light] would pulse the unpulsed control
    ('pulse_phase = 3\npulse_length = 1\nrelease = "light"\nrelease_at = 72', 'kind = "prc"',
     ["line 5: light.pulse_phase = 3", "the default of protocol.phases (line 9)",
      "in each job"]),
    # named before the release the pulse lacks, which the protocol would make
    ('pulse_phase = 3\npulse_length = 1', 'kind = "ptc"',
     ["line 5: light.pulse_phase = 3", "in each job"]),
    ('pulse_light = 0.5', 'kind = "dose"',
     ["line 5: light.pulse_light = 0.5", "the default of protocol.pulse_light (line 6)"]),
    ('pulse_cycle = 2', 'kind = "prc"', ["light.pulse_cycle = 2", "protocol.kind (line 7)",
                                         "drop light.pulse_cycle"]),
    ('release = "light"\nrelease_at = 72', 'kind = "jetlag"',
     ["line 5: light.release", "protocol.kind (line 8)", "drops it"]),
    ('photoperiod = 10', 'kind = "jetlag"\nphotoperiod = 14',
     ["line 5: light.photoperiod = 10", "protocol.photoperiod (line 8)"]),
    ('T = 24', 'kind = "entrainment"\nT = [22, 26]',
     ["line 5: light.T = 24", "protocol.T (line 8)", "in each job"]),
    ('light = 0.5', 'kind = "entrainment"',
     ["line 5: light.light = 0.5", "the default of protocol.light (line 6)"]),
    ('photoperiod = 10', 'kind = "entrainment"\nphotoperiod_fraction = 0.25',
     ["line 5: light.photoperiod", "protocol.photoperiod_fraction (line 8)"]),
    ('photoperiod = 10', 'kind = "photoperiod"', ["line 5: light.photoperiod = 10",
                                                  "the default of protocol.photoperiod"]),
    ('skeleton = 2', 'kind = "skeleton"\npulse_length = 1',
     ["line 5: light.skeleton = 2", "protocol.pulse_length (line 8)"]),
    ('constant = 1.0', 'kind = "aschoff"\nlight = [0.5, 1.0]',
     ["line 5: light.constant = 1.0", "protocol.light (line 8)"]),
    ('T = 20\nphotoperiod = 10', 'kind = "aschoff"',
     ["line 5: light.T = 20", "protocol.kind (line 8)", "drops it"]),
]


# the light keys of [set] are the light of every job, as [light] fields are
SET_LIGHT_REFUSED = [
    ('[light]\nT = 24\n[set]\nT = 20\n',
     ["line 7: set.T = 20.0 and light.T = 24 (line 5) both give T"]),
    ('[set]\nT = 20\n[protocol]\nkind = "entrainment"\n',
     ["line 5: set.T = 20.0 conflicts with the default of protocol.T (line 6)",
      "drop set.T"]),
    ('[set]\npulse_phase = 3\n[protocol]\nkind = "prc"\n',
     ["line 5: set.pulse_phase = 3.0 conflicts", "protocol.phases"]),
    # a variant's light under a protocol that plans one schedule for all
    ('[variants.wt]\n[variants.short]\nT = 20\n[protocol]\nkind = "prc"\n',
     ["line 6: variants.short.T", "the prc protocol plans one light schedule"]),
    ('[light]\nconstant = 1.0\n[variants.wt]\n[variants.dim]\nlight = 0.5\n',
     ["light.constant", "the varied light"]),
    ('[variants.wt]\n[variants.long]\nphotoperiod = 30\n', ["variants.long",
                                                           "light.photoperiod = 30"]),
]


@pytest.mark.parametrize("body, words", SET_LIGHT_REFUSED)
def test_light_keys_of_set_and_variants_are_refused_where_they_would_be_lost(tmp_path, body,
                                                                             words):
    p = sweep_file(tmp_path / "s", "tmax = 48\n" + body)
    with pytest.raises(sweepfile.SweepFileError) as e:
        sweepfile.load(p)
    for w in words:
        assert w in str(e.value), str(e.value)


@pytest.mark.parametrize("body, regimes", [
    # [set] light reaches every job, with or without a [light] table
    ('[set]\nT = 20\nphotoperiod = 4\n[vary]\n"factor.5" = [1.0, 2.0]\n',
     [{"T": 20.0, "photoperiod": 4.0}] * 2),
    ('[light]\nlight = 2.0\n[set]\nT = 20\n[vary]\nphotoperiod = [4, 8]\n',
     [{"light": 2.0, "T": 20.0, "photoperiod": 4.0},
      {"light": 2.0, "T": 20.0, "photoperiod": 8.0}]),
    # the protocol's schedule is planned with it: three 20 h days before the release
    ('[set]\nT = 20\n[protocol]\nkind = "prc"\npulse_phase = [6.0]\npulse_length = 1\n',
     [{"T": 20.0, "release": "light", "release_at": 60.0, "free_period": 24.0,
       "pulse_cycle": 1},
      {"T": 20.0, "release": "light", "release_at": 60.0, "free_period": 24.0,
       "pulse_cycle": 1, "pulse_phase": 6.0, "pulse_length": 1.0}]),
    # a variant's own light, the varied values over it
    ('[variants.wt]\n[variants.short]\nphotoperiod = 8\n[vary]\nT = [24]\n',
     [{"T": 24.0}, {"T": 24.0, "photoperiod": 8.0}]),
])
def test_light_keys_of_set_and_variants_reach_the_jobs(tmp_path, body, regimes):
    p = sweep_file(tmp_path / "s", "tmax = 48\n" + body)
    d = sweepfile.load(p)
    assert [protocols.job_regime(d, j) for j in d["jobs"]] == regimes


@pytest.mark.parametrize("light, protocol, words", LIGHT_CONFLICTS)
def test_a_light_field_the_protocol_sets_is_refused_with_both_lines(tmp_path, light, protocol,
                                                                     words):
    p = sweep_file(tmp_path / "s", f"tmax = 48\n[light]\n{light}\n[protocol]\n{protocol}\n")
    with pytest.raises(sweepfile.SweepFileError) as e:
        sweepfile.load(p)
    assert str(e.value).startswith(f"{p}: "), str(e.value)
    for w in words:
        assert w in str(e.value), str(e.value)


# [light] fields a protocol keeps as given (or sets to the same value)
LIGHT_KEPT = [
    ('release = "light"\nrelease_at = 72', 'kind = "prc"', {"release": "light",
                                                            "release_at": 72.0}),
    ('T = 24\ndark = 0.1\npulse_light = 0.2', 'kind = "prc"', {"T": 24, "dark": 0.1,
                                                               "pulse_light": 0.2}),
    ('photoperiod = 8', 'kind = "entrainment"', {"photoperiod": 8}),
    ('T = 24\nlight = 2.0', 'kind = "photoperiod"', {"T": 24, "light": 2.0}),
    ('T = 24\nphotoperiod = 12', 'kind = "jetlag"', {"T": 24, "photoperiod": 12}),
    ('constant = 1.0', 'kind = "parameter"\n[vary]\n"factor.5" = [1.0]', {"constant": 1.0}),
]


@pytest.mark.parametrize("light, protocol, kept", LIGHT_KEPT)
def test_light_fields_the_protocol_leaves_alone_reach_every_job(tmp_path, light, protocol,
                                                                 kept):
    p = sweep_file(tmp_path / "s", f"tmax = 48\n[light]\n{light}\n[protocol]\n{protocol}\n")
    d = sweepfile.load(p)
    for job in d["jobs"]:
        regime = protocols.job_regime(d, job)
        assert {k: regime[k] for k in kept} == kept
