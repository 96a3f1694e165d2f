"""tools/stability_chart.py on a few of its scenarios: the bisection finds the step
limits the table in docs/concepts.md states, to within the bisection's resolution."""

import importlib.util
from pathlib import Path

import pytest

import korvo

SCRIPT = Path(__file__).resolve().parents[3] / "tools" / "stability_chart.py"


@pytest.fixture(scope="module")
def chart():
    spec = importlib.util.spec_from_file_location("stability_chart", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# (tier, scheme, initial speed [m/s], the table's largest stable step [ms])
CASES = [
    (korvo.Tier.L2_DoubleTrack, korvo.Integrator.SemiImplicitEuler, 0.0, 1.16),
    (korvo.Tier.L2_DoubleTrack, korvo.Integrator.RK4, 0.0, 38.6),
    (korvo.Tier.L1_Bicycle, korvo.Integrator.SemiImplicitEuler, 5.0, 11.0),
]


@pytest.mark.parametrize("tier, scheme, v0, limit_ms", CASES)
def test_limits_at_a_speed(chart, tier, scheme, v0, limit_ms):
    reference = chart.simulate(tier, korvo.Integrator.RK4, v0, 0.0, 2.0, chart.DT_REFERENCE)
    dt, note = chart.largest_stable_step(tier, scheme, v0, 0.0, 2.0, reference, 8)
    assert note == ""
    # Eight bisection steps over three decades resolve the limit to about 3 %.
    assert dt * 1e3 == pytest.approx(limit_ms, rel=0.05)


def test_table_lists_every_scenario(chart, capsys, monkeypatch):
    # One tier, one scheme, one bisection step: the shape of the printed table.
    monkeypatch.setattr(chart, "TIERS", chart.TIERS[:1])
    monkeypatch.setattr(chart, "SCHEMES", chart.SCHEMES[:1])
    monkeypatch.setattr(chart, "SPEEDS", (5.0,))
    chart.main(["--iterations", "1"])
    lines = capsys.readouterr().out.splitlines()
    assert lines[2] == "| tier, scheme | 5 m/s | braking |"
    assert lines[4].startswith("| L1 RK4 | ")
    assert len(lines) == 5
