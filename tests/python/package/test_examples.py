"""The examples, run as a user runs them from a clean install, in a quick mode that
writes its files to a temporary folder."""

import json
import struct
import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[3] / "examples"


def run_example(name, *args):
    result = subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_step_steer_figure(tmp_path):
    figure = tmp_path / "tiers.png"
    run_example("step_steer_tiers.py", "--out", str(figure), "--duration", "1.5")
    data = figure.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    assert (width, height) == (1210, 990)


def test_race_replays_without_its_policies(tmp_path):
    # Exits non-zero unless the manifests agree and a tampered log is caught.
    out = run_example("race_replay.py", "--duration", "1", "--out-dir", str(tmp_path))
    assert "the manifests agree in all" in out
    race = (tmp_path / "race.json").read_text()
    assert race == (tmp_path / "replay.json").read_text()
    document = json.loads(race)
    assert document["run"]["steps"] == 1000
    assert [a["name"] for a in document["agents"]] == ["Ada", "Brook", "Cy", "Dee"]


def test_parallel_workers_reproduce_the_serial_hashes(tmp_path):
    results = tmp_path / "sweep.json"
    run_example("parallel_sweep.py", "--duration", "1.2", "--workers", "2", "--out",
                str(results))
    sweep = json.loads(results.read_text())
    points = sweep["points"]
    assert len(points) == 12
    assert all(p["worker_hash"] == p["serial_hash"] for p in points)
    assert len({p["serial_hash"] for p in points}) == 12
    assert all(p["worker"] in sweep["workers"] for p in points)


def test_race_on_track_figure_and_replay(tmp_path):
    figure = tmp_path / "race.png"
    out = run_example("race_on_track.py", "--out", str(figure), "--laps", "1")
    assert "replayed without the policies: same trajectory hashes" in out
    assert out.count("finished") == 2
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_track_worlds_figure(tmp_path):
    figure = tmp_path / "worlds.png"
    out = run_example("track_worlds.py", "--out", str(figure), "--time", "3")
    assert "lab: centre line taken from the map" in out
    assert "hairpins: edges trimmed where a bend is tighter than the width" in out
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
