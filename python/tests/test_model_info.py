"""The model's description is read off the formulas the run evaluates:
docs/model.md is what `tavix model` writes, each parameter's role names the
equation and term it enters, and the measured region of rhythm comes from
solved cycles."""

import json
import pathlib

import pytest

tavix = pytest.importorskip("tavix")
pytest.importorskip("tavix._core")
from tavix import model_info  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_docs_model_md_is_the_generated_text():
    rows = json.loads((ROOT / "docs" / "model.rhythm.json").read_text())
    assert (ROOT / "docs" / "model.md").read_text() == model_info.markdown(rows), (
        "docs/model.md differs from the model: write it again with "
        "`tavix model --rhythm -o docs/model.md`")


@pytest.mark.parametrize("k, role, unit, equations", [
    (35, "rate constant of the feed of y8 from y7 (y7 is not used up)", "1/h", (8,)),
    (8, "rate constant of the conversion of y2 into y3", "1/h", (2,)),
    (3, "Hill exponent of the activation of the gain of y1 by y9", "1", (1,)),
    (4, "threshold of the activation of the gain of y1 by y9", "a.u.", (1,)),
    (17, "threshold of the repression of the gain of y4 by y3", "a.u.", (4,)),
    (24, "maximal rate of the dark-driven saturable removal of y5", "a.u./h", (5,)),
    (60, "rate constant of the light-driven removal of y13", "1/h", (13,)),
    (62, "constant rate of the gain of y14", "a.u./h", (14,)),
    (5, "maximal rate of the saturable removal of y1; maximal rate of the saturable removal "
        "of y14", "a.u./h", (1, 14)),
])
def test_roles_name_the_term_and_unit(k, role, unit, equations):
    p = tavix.PARAMETERS[k]
    assert (p.role, p.unit, p.equations) == (role, unit, equations)


def test_every_parameter_enters_an_equation_with_one_unit():
    params = tavix.PARAMETERS
    assert sorted(params) == list(range(1, 71))
    for k, p in params.items():
        assert p.equations, f"P{k}"
        assert " or " not in p.unit, f"P{k}: {p.unit}"


def test_rhythm_darkness_none_and_usual_light_rhythmic():
    inp = tavix.read_workdir(ROOT / "examples" / "ld1212_10d", "clock")
    dark = model_info.rhythm_at(0.0, inp, hours=960)
    light = model_info.rhythm_at(1.0, inp, hours=960)
    assert dark["verdict"] == "none" and dark["period"] is None
    assert light["verdict"] == "rhythmic"
    assert light["period"] == pytest.approx(24.5, abs=1e-3)
    assert 0 < light["multiplier"] < 1


def test_model_command_writes_the_description(tmp_path):
    out = tmp_path / "model.md"
    from tavix.__main__ import main
    assert main(["model", "-o", str(out)]) == 0
    text = out.read_text()
    assert "dy8/dt = P68*y16 + P35*y7 - P36*y8 + P37*y9 - P38*y8/(P39 + y8)" in text
    assert "| P35 | rate constant of the feed of y8 from y7" in text
