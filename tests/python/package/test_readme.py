"""The README: its tour runs as pasted and prints the hash korvo-conformance
reports (the published one on the recorded platform), and its links lead to
files that exist."""

import ast
import json
import platform
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
README = (ROOT / "README.md").read_text()
# The tour's Python blocks: the tour itself, then the sweep saved as a script.
TOUR = re.findall(r"```python\n(.*?)```", README.split("## A short tour", 1)[1], re.S)
# The reference hashes were recorded with glibc 2.36 on x86_64; another C
# library may legitimately round its maths functions differently.
RECORDED_PLATFORM = platform.machine() == "x86_64" and platform.libc_ver() == ("glibc", "2.36")


def conformance_hash():
    out = subprocess.run([sys.executable, "-m", "korvo.conformance"], capture_output=True,
                         text=True, timeout=120, check=True).stdout
    return json.loads(out)["trajectory_hash"]


def test_the_tour_runs_as_pasted(tmp_path, monkeypatch, capsys):
    pytest.importorskip("gymnasium")
    from korvo.envs import RaceEnv

    block = TOUR[0]
    monkeypatch.chdir(tmp_path)
    scope: dict = {}
    exec(compile(block, "README.md", "exec"), scope)
    printed_hash, verdict, lap_times = capsys.readouterr().out.splitlines()

    assert printed_hash == conformance_hash()
    if RECORDED_PLATFORM:
        published = re.search(r'"trajectory_hash": "([0-9a-f]{16})"', README).group(1)
        assert printed_hash == published
        assert f"--expect {published}" in README

    # The race finished, its directory verified, and both drivers are ranked.
    assert verdict.startswith("True ")
    assert sorted(ast.literal_eval(verdict[len("True "):])) == ["gap_follower", "pure_pursuit"]
    assert (tmp_path / "race_dir" / "race.json").is_file()

    # The track brought as a file loads, and the driver written in the tour
    # finishes both laps on it.
    mine = scope["race"].results()["cars"][0]
    assert mine["name"] == "mine" and mine["status"] == "finished"
    assert lap_times == str(mine["lap_times"]) and len(mine["lap_times"]) == 2

    env = scope["env"]
    assert isinstance(env.unwrapped, RaceEnv)
    assert env.observation_space.contains(scope["obs"])
    assert len(scope["info"]["trajectory_hash"]) == 16
    env.close()


def test_the_first_sweep_runs_as_a_script_and_its_axes_change_the_result(tmp_path):
    script = tmp_path / "first_sweep.py"
    script.write_text(TOUR[1])
    out = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                         text=True, timeout=300, check=True).stdout.splitlines()
    assert len(out) == 4
    peaks = [line.rsplit(": peak yaw rate ", 1)[1] for line in out]
    assert len(set(peaks)) == 4, out


def test_links_lead_to_files():
    targets = re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", README)
    local = [t for t in targets if "://" not in t]
    assert "docs/getting_started.md" in local and "docs/performance.md" in local
    assert [t for t in local if not (ROOT / t).exists()] == []
