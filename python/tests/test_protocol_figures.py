"""The figures of the protocols beside the PRC and the entrainment map, drawn
from small summary tables written by hand."""

import json

import pytest

pytest.importorskip("matplotlib")

from tavix import plot, protocol_figures  # noqa: E402

TABLES = {
    "ptc": (["job", "pulse_phase", "pulse_length", "outcome", "message", "phase_shift",
             "new_phase", "ptc_type", "settled", "cycles"],
            [[0, "", "", "complete", "", "", "", "", 1, 30],
             [1, 0.0, 2.0, "complete", "", -1.4, 22.6, 1, 1, 17],
             [2, 8.0, 2.0, "complete", "", 1.3, 9.3, 1, 1, 16],
             [3, 16.0, 2.0, "complete", "", 0.4, 16.4, 1, 0, 15]], "new phase"),
    "dose": (["job", "pulse_phase", "pulse_length", "pulse_light", "outcome", "message", "dose",
              "phase_shift", "settled", "cycles"],
             [[1, 12.0, 1.0, 0.0, "complete", "", -1.0, 0.33, 1, 15],
              [2, 12.0, 1.0, 0.5, "complete", "", -0.5, 0.16, 1, 15],
              [3, 12.0, 4.0, 0.0, "complete", "", -4.0, 1.24, 1, 15]], "dose"),
    "jetlag": (["job", "shift", "outcome", "message", "reentrain_cycles", "phase_before",
                "phase_after", "settled", "cycles"],
               [[0, -6.0, "complete", "", 3, 10.1, 10.1, 1, 30],
                [1, 6.0, "complete", "", "nan", 10.1, 4.0, 0, 30]], "re-entrain"),
    "skeleton": (["job", "photoperiod", "outcome", "message", "locked", "phase_of_entrainment",
                  "phase_angle", "settled", "cycles"],
                 [[0, 8.0, "complete", "", 1, 14.4, -9.6, 1, 20],
                  [1, 16.0, "complete", "", 0, "nan", "nan", 0, 1000]], "ZT"),
    "aschoff": (["job", "light", "outcome", "message", "period", "slope", "settled", "cycles"],
                [[0, 0.7, "complete", "", 23.94, 1.87, 1, 20],
                 [1, 2.0, "complete", "", 26.6, 2.06, 1, 18]], "lengthens"),
}


@pytest.mark.parametrize("kind", sorted(TABLES))
def test_each_protocol_draws_its_figure(tmp_path, kind):
    head, rows, words = TABLES[kind]
    (tmp_path / "summary.tsv").write_text(
        "\t".join(head) + "\n" + "".join("\t".join(str(v) for v in r) + "\n" for r in rows))
    (tmp_path / "manifest.json").write_text(json.dumps({"protocol": kind}))
    # the plan's own protocol picks the figure, also through plot.sweep_figure
    fig = plot.sweep_figure(tmp_path)
    text = " ".join(t.get_text() for ax in fig.axes for t in
                    [ax.title, ax.xaxis.label, ax.yaxis.label])
    assert words in text, text
    assert fig.axes[0].lines or fig.axes[0].patches
    plot.save(fig, tmp_path / "fig.svg")
    assert (tmp_path / "fig.svg").stat().st_size > 0


def test_a_table_without_the_protocols_columns_is_refused(tmp_path):
    (tmp_path / "summary.tsv").write_text("job\tlight\toutcome\n0\t1.0\tcomplete\n")
    with pytest.raises(plot.PlotError, match="period"):
        protocol_figures.figure(tmp_path, "aschoff")
