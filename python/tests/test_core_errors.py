"""Every failure raises tavix.Error carrying the message the program leaves
in ReturnMsg.txt for the same working directory."""


import pytest

import tavix
from core_support import run_binary, set_setting, twin_dirs


def _rm(name):
    return lambda d: (d / name).unlink()


def _write(name, text):
    return lambda d: (d / name).write_text(text)


def _append(name, text):
    def edit(d):
        with open(d / name, "a") as f:
            f.write(text)
    return edit


def _setting(key, value):
    return lambda d: set_setting(d, key, value)


def _head(name, n):
    def edit(d):
        values = (d / name).read_text().split()
        (d / name).write_text("\n".join(values[:n]) + "\n")
    return edit


# name -> (scenario, tmax text, edit of the directory)
CASES = {
    "no_settings": ("ld1212_10d", "24", _rm("Settings.txt")),
    "no_ops": ("ld1212_10d", "24", _rm("clock.ops")),
    "no_params": ("ld1212_10d", "24", _rm("Params.txt")),
    "no_states": ("ld1212_10d", "24", _rm("States.txt")),
    "no_light": ("ld1212_10d", "24", _rm("LD.txt")),
    "light_without_numbers": ("ld1212_10d", "24", _write("LD.txt", "\n\n")),
    "light_ragged_row": ("ld1212_10d", "24", _append("LD.txt", "300 1 2\n")),
    "light_text": ("ld1212_10d", "24", _append("LD.txt", "300 x\n")),
    "temperature_odd": ("ld1212_10d", "24", _write("Temp.txt", "0 20 12\n")),
    "temperature_empty": ("ld1212_10d", "24", _write("Temp.txt", "")),
    "params_69": ("ld1212_10d", "24", _head("Params.txt", 69)),
    "states_16": ("ld1212_10d", "24", _head("States.txt", 16)),
    "ops_text": ("ld1212_10d", "24", _append("clock.ops", "1.5\n")),
    "solver_unset": ("ld1212_10d", "24", _setting("solver", None)),
    "solver_unknown": ("ld1212_10d", "24", _setting("solver", "ode99")),
    "refine_unset": ("ld1212_10d", "24", _setting("refine", None)),
    "refine_half": ("ld1212_10d", "24", _setting("refine", "0.5")),
    "refine_huge": ("ld1212_10d", "24", _setting("refine", "1e7")),
    "max_step_text": ("ld1212_10d", "24", _setting("maxStep", "one")),
    "relt_trailing_text": ("ld1212_10d", "24", _setting("relt", "1e-6;")),
    "solver_after_bom": ("ld1212_10d", "24",
                         lambda d: (d / "Settings.txt").write_bytes(
                             b"\xef\xbb\xbf" + (d / "Settings.txt").read_bytes())),
    "relt_negative": ("ld1212_10d", "24", _setting("relt", "-1")),
    "abst_unset": ("ld1212_10d", "24", _setting("abst", None)),
    "abst_inf": ("ld1212_10d", "24", _setting("abst", "inf")),
    "settings_no_equals": ("ld1212_10d", "24", _append("Settings.txt", "relt 1e-3\n")),
    "pmpt_text": ("ld1212_10d", "24", _write("clock.pmpt", "x 1 2 3 a\n")),
    "pmpt_short_line": ("ld1212_10d", "24", _write("clock.pmpt", "3 1 2\n")),
    "pmpt_param_0": ("ld1212_10d", "24", _write("clock.pmpt", "0 1 2 3 a\n")),
    "pmpt_param_huge": ("ld1212_10d", "24", _write("clock.pmpt", "2000000000 1 2 3 a\n")),
    "stpt_state_0": ("ld1212_10d", "24", _write("clock.stpt", "0 5 1 +\n")),
    "stpt_state_40": ("ld1212_10d", "24", _write("clock.stpt", "40 5 1 +\n")),
    "tmax_nan": ("ld1212_10d", "nan", None),
    "tmax_inf": ("ld1212_10d", "inf", None),
    "search_no_time": ("bvp_seed", "24", _rm("Time.txt")),
    "search_no_data": ("bvp_seed", "24", _rm("Data.txt")),
    "search_data_text": ("bvp_seed", "24", _append("Data.txt", "abc\n")),
    "search_short_group": ("bvp_seed", "24", _append("Data.txt", "1.0\t2.0\t\n")),
    "search_16_outputs": ("bvp_seed", "24", _head("clock.ops", 16)),   # 3400 values / 16
    "search_nmax_unset": ("bvp_seed", "24", _setting("NMax", None)),
    "search_two_spans": ("bvp_seed", "24", _write("clock.stpt", "1 12 2 a\n")),
    "search_no_rows": ("bvp_seed", "24", _write("Data.txt", "")),
}


def _in_process(d, tmax):
    inp = tavix.read_workdir(d, "clock")
    return tavix.simulate(inp, float(tmax))


@pytest.mark.parametrize("name", sorted(CASES))
def test_error_carries_the_program_message(name, tmp_path, shared_dir, tavix_binary):
    scenario, tmax, edit = CASES[name]
    a, b = twin_dirs(tmp_path, shared_dir / "scenarios" / scenario, edit)
    message = run_binary(tavix_binary, a, tmax)
    assert message, "the program reports a failure"
    assert not (a / "Time.txt").is_file() or scenario == "bvp_seed"
    with pytest.raises(tavix.Error) as err:
        _in_process(b, tmax)
    assert str(err.value) == message
    assert isinstance(err.value, ValueError)


def test_a_setting_changed_after_reading_is_shown_as_it_now_is(tmp_path, shared_dir):
    """The text of a setting that was not a number names the file's value only
    while the value is still that NaN; a copy carries the text too."""
    a, _ = twin_dirs(tmp_path, shared_dir / "scenarios" / "ld1212_10d", _setting("maxStep", "one"))
    inp = tavix.read_workdir(a, "clock")
    with pytest.raises(tavix.Error, match='maxStep = "one" is not a number'):
        tavix.simulate(inp.copy(), 24.0)
    inp.max_step = -1.0
    with pytest.raises(tavix.Error) as err:
        tavix.simulate(inp, 24.0)
    assert str(err.value) == "Settings.txt: maxStep = -1: must be a number > 0."


@pytest.mark.parametrize("modelname", ["", ".", "..", "sub/clock", "../clock"])
def test_bad_model_name(modelname, tmp_path, shared_dir, tavix_binary):
    a, b = twin_dirs(tmp_path, shared_dir / "scenarios" / "ld1212_10d")
    message = run_binary(tavix_binary, a, 24, modelname=modelname)
    with pytest.raises(tavix.Error) as err:
        tavix.read_workdir(b, modelname)
    assert str(err.value) == message


@pytest.mark.parametrize("tmax", ["240", b"240", None, [240]])
def test_tmax_is_a_number(tmax, shared_dir):
    inp = tavix.read_workdir(shared_dir / "scenarios" / "ld1212_10d", "clock")
    with pytest.raises(tavix.Error, match="tmax: must be a number of hours"):
        tavix.simulate(inp, tmax)


def test_missing_directory(tmp_path):
    with pytest.raises(tavix.Error) as err:
        tavix.read_workdir(tmp_path / "nowhere", "clock")
    assert "nowhere" in str(err.value) or "not found" in str(err.value)


def test_cut_short_returns_its_rows(tmp_path, shared_dir, tavix_binary):
    edit = _write("clock.pmpt", "5 10 20 nan a\n")
    a, b = twin_dirs(tmp_path, shared_dir / "scenarios" / "ld1212_10d", edit)
    message = run_binary(tavix_binary, a, 48)
    res = _in_process(b, 48)
    assert res.outcome == "cut_short"
    assert res.message == message and "t = 10" in message
    assert res.rows == len((a / "Time.txt").read_text().splitlines())
    assert abs(res.time[-1] - 10.0) < 1e-9


def test_settings_text_passes_through_unchanged(tmp_path, shared_dir, tavix_binary):
    """A solver name with a CR, control bytes and bytes that are not UTF-8
    reaches the run as it stands in Settings.txt, and comes back quoted in
    the message."""
    def edit(d):
        set_setting(d, "solver", "ode\x0045")
        with open(d / "Settings.txt", "ab") as f:
            f.write(b"solver=od\xe9\xff\r\x11\n")
    a, b = twin_dirs(tmp_path, shared_dir / "scenarios" / "ld1212_10d", edit)
    message = run_binary(tavix_binary, a, 24)
    inp = tavix.read_workdir(b, "clock")
    assert inp.solver.encode("utf-8", "surrogateescape") == b"od\xe9\xff\r\x11"
    with pytest.raises(tavix.Error) as err:
        tavix.simulate(inp, 24.0)
    assert str(err.value) == message
