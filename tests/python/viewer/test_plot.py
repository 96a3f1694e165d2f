"""The race as a figure: paths by speed, lap times, gaps."""

import json
import sys

import numpy as np
import pytest

from korvo.viewer import ViewerError, record
from korvo.viewer.plot import gaps, plot


def test_plot_writes_the_figure(race_dir, tmp_path):
    pytest.importorskip("matplotlib")
    path = plot(race_dir, tmp_path / "race.png")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert path.stat().st_size > 20_000


def test_the_gap_at_the_line_is_the_difference_of_finish_times(race_dir):
    rec = record(race_dir)
    results = {c["name"]: c for c in json.loads((race_dir / "results.json").read_text())["cars"]}
    length = rec.track.length
    distance, gap = gaps(rec, distance=np.linspace(0.0, length, 50))
    a, b, crash = (rec.names.index(n) for n in ("pure_pursuit", "gap", "crash"))
    finish = results["gap"]["finish_time"] - results["pure_pursuit"]["finish_time"]
    # The leader's own gap is zero; at the line the other's is the finish
    # times' difference to within a frame, the resolution of the thinned states.
    assert np.all(gap[:, a] == 0.0)
    assert gap[-1, b] == pytest.approx(finish, abs=0.04)
    # The car that left the track before reaching the start line has no gap.
    assert rec.progress[-1, crash] < 0
    assert np.all(np.isnan(gap[:, crash]))


def test_without_matplotlib_the_message_says_how_to_get_it(race_dir, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    with pytest.raises(ViewerError,
                       match=r"korvo-race plot needs matplotlib: pip install 'korvo\[examples\]'"):
        plot(race_dir, tmp_path / "race.png")
