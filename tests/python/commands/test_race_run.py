"""korvo-race run: options, policies, cars per entry, failing drivers and the
output directory."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import korvo
from korvo.commands import race as command

PARKED = """
def make_policy(track):
    def policy(obs):
        return 0.0, 0.0
    return policy
"""


@pytest.fixture
def parked(tmp_path):
    path = tmp_path / "parked.py"
    path.write_text(PARKED)
    return path


def run(capsys, *argv):
    capsys.readouterr()  # what the fixtures printed
    rc = command.main(["run", *map(str, argv)])
    out = capsys.readouterr()
    return rc, out.out, out.err


def test_the_directory_holds_setup_track_log_events_manifest_and_results(genuine):
    names = sorted(p.name for p in genuine.iterdir())
    assert names == ["events.json", "inputs.npy", "manifest.json", "race.json", "results.json",
                     "results.txt", "track.csv"]
    results = json.loads((genuine / "results.json").read_text())
    assert [c["name"] for c in results["cars"]] == results["order"]
    assert {c["name"] for c in results["cars"]} == {"pure_pursuit", "gap"}
    assert all(c["status"] == "finished" for c in results["cars"])
    manifest = json.loads((genuine / "manifest.json").read_text())
    assert manifest["trajectory_hash"] == results["trajectory_hash"]
    assert manifest["schema_version"].startswith("korvo-race/1 setup ")
    assert " files " in manifest["schema_version"]
    setup = json.loads((genuine / "race.json").read_text())
    assert setup["control_period"] == 10
    assert [c["policy"] for c in setup["cars"]] == ["korvo.drivers.pure_pursuit",
                                                     "korvo.drivers.gap_follower"]
    assert setup["config"]["grid_spacing"] == korvo.RaceConfig().grid_spacing
    assert np.load(genuine / "inputs.npy").shape == (results["steps"], 2, 2)
    assert json.loads((genuine / "events.json").read_text()) == {"retirements": []}
    assert "pos  car" in (genuine / "results.txt").read_text()


@pytest.mark.parametrize("sub, option", [("run", "--grid-spacing"), ("verify", "directory")])
def test_each_subcommand_prints_its_own_help(capsys, sub, option):
    assert command.main([sub, "--help"]) == 0
    out = capsys.readouterr().out
    assert out.startswith(f"usage: korvo-race {sub}") and option in out
    assert command.main([]) == 2
    assert "required: COMMAND" in capsys.readouterr().err


def test_is_a_console_command(tmp_path, parked):
    done = subprocess.run([sys.executable, "-m", "korvo.commands.race", "run", "--time", "0.1",
                           "--beams", "0", "--out", str(tmp_path / "out"), str(parked)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "written to" in done.stdout


def test_cars_take_their_own_car_file_and_tier(failing):
    setup = json.loads((failing / "race.json").read_text())
    cars = {c["name"]: c for c in setup["cars"]}
    assert {n: c["tier"] for n, c in cars.items()} == {
        "good": "L2_DoubleTrack", "raises": "L2_DoubleTrack", "nan": "L0_Kinematic",
        "exits": "L2_DoubleTrack"}
    assert {n: c["car"] for n, c in cars.items()} == {
        "good": "touring_4wd", "raises": "buggy_2wd", "nan": "touring_4wd",
        "exits": "touring_4wd"}
    buggy = korvo.load_car("buggy_2wd")
    assert cars["raises"]["params"]["mass"] == buggy.mass
    assert cars["good"]["params"]["mass"] == korvo.load_car("touring_4wd").mass != buggy.mass


def test_a_failing_driver_is_out_with_its_reason_and_the_race_goes_on(failing):
    results = json.loads((failing / "results.json").read_text())
    cars = {c["name"]: c for c in results["cars"]}
    assert cars["good"]["status"] == "finished"
    reasons = {
        "raises": (1.0, "ZeroDivisionError: division by zero"),
        "nan": (1.5, "ValueError: actions must be finite, got (nan, 0.0)"),
        "exits": (2.0, "SystemExit: 3"),
    }
    for name, (time, reason) in reasons.items():
        car = cars[name]
        assert car["status"] == "out" and car["contact"] is None
        assert car["retired"] == {"reason": reason, "step": round(time * 1000), "time": time}
    events = json.loads((failing / "events.json").read_text())["retirements"]
    assert [(e["step"], e["car"]) for e in events] == [(1000, 1), (1500, 2), (2000, 3)]
    log = np.load(failing / "inputs.npy")
    assert not log[1000:, 1].any() and log[:1000, 1].any()
    assert "retired at 1.000 s: ZeroDivisionError: division by zero" in (
        failing / "results.txt").read_text()


BROKEN = [
    ("syntax.py", "def make_policy(track):\n    return (", "SyntaxError"),
    ("imports.py", "import no_such_module_here\n", "No module named 'no_such_module_here'"),
    ("exits.py", "import sys\nsys.exit(4)\n", "SystemExit: 4"),
    ("nothing.py", "x = 1\n", "exposes neither make_policy(track) nor policy"),
    ("maker.py", "def make_policy(track):\n    return 5\n", "returned int, not a callable"),
    ("raising.py", "def make_policy(track):\n    raise RuntimeError('no map')\n",
     "RuntimeError: no map"),
]


@pytest.mark.parametrize("name, text, reason", BROKEN, ids=[b[0] for b in BROKEN])
def test_a_policy_that_cannot_be_loaded_is_a_usage_error(capsys, tmp_path, name, text, reason):
    path = tmp_path / name
    path.write_text(text)
    rc, _, err = run(capsys, "--out", tmp_path / "out", path)
    assert rc == 2 and str(path) in err and reason in err
    assert err.count("\n") == 1 and not (tmp_path / "out").exists()


@pytest.mark.parametrize("argv, message", [
    (["json"], "exposes neither make_policy(track) nor policy"),
    (["no_such.module"], "cannot import policy module 'no_such.module'"),
    (["missing.py"], "policy file not found: missing.py"),
    (["--track", "nowhere", "PARKED"], "no track file or shipped track named 'nowhere'"),
    ([str(korvo.car_path("default").parent)], "a car directory, not a policy; give it to a car"),
    (["--car", "x=default", "PARKED"], "no car is named 'x' (cars: parked)"),
    (["--car", "nowhere_car", "PARKED"], "--car nowhere_car: nowhere_car/car.toml: no car file"),
    (["--tier", "L9", "PARKED"], "unknown tier 'L9'"),
    (["--tier", "parked=L1", "--tier", "parked=L2", "PARKED"], "given twice"),
    (["--tier", "L3_Extended", "PARKED"], "car 'parked':"),
    (["--time", "0", "PARKED"], "--time: must be in (0, 3600], got '0'"),
    (["--time", "-1", "PARKED"], "--time: must be in (0, 3600]"),
    (["--time", "nan", "PARKED"], "--time: must be in (0, 3600]"),
    (["--time", "inf", "PARKED"], "--time: must be in (0, 3600]"),
    (["--time", "1e300", "PARKED"], "--time: must be in (0, 3600]"),
    (["--laps", "0", "PARKED"], "--laps: must be in [1, 1000]"),
    (["--laps", "-2", "PARKED"], "--laps: must be in [1, 1000]"),
    (["--laps", "1e9", "PARKED"], "--laps: not a whole number: '1e9'"),
    (["--laps", "99999999999", "PARKED"], "--laps: must be in [1, 1000]"),
    (["--control-period", "0", "PARKED"], "--control-period: must be in [1, 1e+06]"),
    (["--control-period", "nan", "PARKED"], "--control-period: not a whole number"),
    (["--control-period", "10000000", "PARKED"], "--control-period: must be in [1, 1e+06]"),
    (["--grid-spacing", "0", "PARKED"], "--grid-spacing: must be in (0, 1000]"),
    (["--dt", "1e-9", "--time", "100", "PARKED"], "is 1e+11 steps; at most 1e+07"),
    (["--grid-spacing", "30", "PARKED", "PARKED"],
     "car 'parked_2': korvo_world: the start grid holds 1 car on this track"),
])
def test_usage_errors_exit_2_before_the_race(capsys, tmp_path, parked, argv, message):
    argv = [str(parked) if a == "PARKED" else a for a in argv]
    rc, _, err = run(capsys, "--out", tmp_path / "out", *argv)
    assert rc == 2, err
    assert message in err
    assert not (tmp_path / "out").exists()


def test_more_cars_than_the_grid_holds_are_refused(capsys, tmp_path, parked):
    rc, _, err = run(capsys, "--out", tmp_path / "out", *[parked] * 30)
    assert rc == 2
    assert "the start grid holds 21 cars on this track (grid_spacing 2 m" in err
    assert "car 'parked_22' does not fit" in err


def _unwritable(tmp_path):
    return "/proc/korvo_race_out"


def _file(tmp_path):
    (tmp_path / "file").write_text("keep me")
    return tmp_path / "file"


def _under_file(tmp_path):
    return _file(tmp_path) / "out"


def _loop(tmp_path):
    os.symlink(tmp_path / "b", tmp_path / "a")
    os.symlink(tmp_path / "a", tmp_path / "b")
    return tmp_path / "a"


def _occupied(tmp_path):
    (tmp_path / "mine").mkdir()
    (tmp_path / "mine" / "thesis.tex").write_text("keep me")
    return tmp_path / "mine"


@pytest.mark.parametrize("place, message", [
    (_unwritable, "--out /proc/korvo_race_out:"),
    (_file, "exists and is not a directory"),
    (_under_file, "Not a directory"),
    (_loop, "Too many levels of symbolic links"),
    (_occupied, "exists and is not a directory this writer may replace"),
])
def test_a_bad_output_place_is_found_before_racing(capsys, tmp_path, place, message):
    # A driver that would take an hour: the error comes before it runs.
    slow = tmp_path / "slow.py"
    slow.write_text("import time\ndef policy(obs):\n    time.sleep(3600)\n")
    out = place(tmp_path)
    rc, _, err = run(capsys, "--time", "1", "--out", out, slow)
    assert rc == 2 and message in err, err
    if place in (_file, _occupied):
        assert "keep me" in (_file(tmp_path) if place is _file else out / "thesis.tex").read_text()


def test_a_race_directory_is_replaced_as_a_whole(capsys, tmp_path, parked):
    out = tmp_path / "out"
    assert run(capsys, "--time", "0.2", "--beams", "0", "--out", out, parked)[0] == 0
    (out / "race.html").write_text("a view of the old race")
    assert run(capsys, "--time", "0.3", "--beams", "0", "--out", out, parked, parked)[0] == 0
    assert json.loads((out / "results.json").read_text())["steps"] == 300
    assert not (out / "race.html").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "parked.py"]
    assert command.main(["verify", str(out)]) == 0


def test_time_races_and_the_safeguard_time_limit(capsys, tmp_path, parked):
    out = tmp_path / "out"
    assert run(capsys, "--time", "0.5", "--beams", "0", "--out", out, parked, parked)[0] == 0
    results = json.loads((out / "results.json").read_text())
    assert sorted(results["order"]) == ["parked", "parked_2"]
    assert results["steps"] == 500 and results["laps"] == 0
    # A race no car finishes ends at the safeguard's time limit.
    assert run(capsys, "--laps", "1", "--beams", "0", "--dt", "0.01", "--out", out, parked)[0] == 0
    assert json.loads((out / "results.json").read_text())["steps"] == 6000


def test_a_race_on_a_map_round_trips_through_its_directory(capsys, tmp_path):
    out = tmp_path / "lab"
    rc, _, err = run(capsys, "--track", "lab", "--laps", "1", "--beams", "0", "--out", out,
                     "korvo.drivers.pure_pursuit")
    assert rc == 0 and "korvo-race: track lab: centre line taken from the map" in err
    assert {"track.yaml", "track.pgm", "track.csv"} <= {p.name for p in out.iterdir()}
    assert command.main(["verify", str(out)]) == 0
    # A wall cell of the grid made free: another track, another race.
    data = bytearray((out / "track.pgm").read_bytes())
    data[data.index(b"255\n") + 4] = 254
    (out / "track.pgm").write_bytes(bytes(data))
    capsys.readouterr()
    assert command.main(["verify", str(out)]) == 1
    # The map's image is the directory's own, whatever its YAML says.
    yaml = (out / "track.yaml").read_text().replace("image: track.pgm", "image: ../x.pgm")
    (out / "track.yaml").write_text(yaml)
    capsys.readouterr()
    assert command.main(["verify", str(out)]) == 2
    assert ("track.yaml: not a map track: track.yaml: image must be track.pgm, got '../x.pgm'"
            in capsys.readouterr().err)


def test_run_says_what_loading_the_track_did(capsys, tmp_path, parked):
    rc, _, err = run(capsys, "--track", "hairpins", "--time", "0.2", "--beams", "0",
                     "--out", tmp_path / "out", parked)
    assert rc == 0
    assert "korvo-race: track hairpins: edges trimmed where a bend is tighter than the width" in err
