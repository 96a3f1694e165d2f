"""korvo-race: a race directory, and the appeal that replays it."""

import json
import shutil
import subprocess
import sys

import numpy as np
import pytest

from korvo import race_cli

DRIVER = """
def make_policy(track):
    def policy(obs):
        return 0.0, 0.0
    return policy
"""


@pytest.fixture(scope="module")
def race_dir(tmp_path_factory):
    out = tmp_path_factory.mktemp("race") / "run"
    rc = race_cli.main(["run", "--laps", "1", "--out", str(out),
                        "korvo.drivers.pure_pursuit", "gap=korvo.drivers.gap_follower"])
    assert rc == 0
    return out


def copy_of(race_dir, tmp_path):
    target = tmp_path / "copy"
    shutil.copytree(race_dir, target)
    return target


def test_the_directory_holds_setup_track_log_manifest_and_results(race_dir):
    names = sorted(p.name for p in race_dir.iterdir())
    assert names == ["inputs.npy", "manifest.json", "race.json", "results.json", "results.txt", "track.csv"]
    results = json.loads((race_dir / "results.json").read_text())
    assert [c["name"] for c in results["cars"]] == results["order"]
    assert {c["name"] for c in results["cars"]} == {"pure_pursuit", "gap"}
    assert all(c["status"] == "finished" for c in results["cars"])
    manifest = json.loads((race_dir / "manifest.json").read_text())
    assert manifest["trajectory_hash"] == results["trajectory_hash"]
    assert manifest["schema_version"].startswith("korvo-race/1 setup ")
    log = np.load(race_dir / "inputs.npy")
    assert log.shape == (results["steps"], 2, 2)
    assert "pos  car" in (race_dir / "results.txt").read_text()


def test_verify_accepts_a_genuine_race(race_dir, capsys):
    assert race_cli.main(["verify", str(race_dir)]) == 0
    assert "verified: 2 cars" in capsys.readouterr().out


def test_verify_is_a_console_command(race_dir):
    done = subprocess.run([sys.executable, "-m", "korvo.race_cli", "verify", str(race_dir)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def change_log(step, car, value):
    def apply(d):
        log = np.load(d / "inputs.npy")
        log[step, car] = value
        np.save(d / "inputs.npy", log)
    return apply


def more_throttle_beyond_the_limit(d):
    # A command already beyond accel_max saturates either way: the trajectory
    # stays the same, only the inputs differ.
    log = np.load(d / "inputs.npy")
    k = int(np.argmax(log[:, 1, 1] > 9.0))
    assert log[k, 1, 1] > 9.0
    log[k, 1, 1] += 5.0
    np.save(d / "inputs.npy", log)


def change_json(name, edit):
    def apply(d):
        doc = json.loads((d / name).read_text())
        edit(doc)
        (d / name).write_text(json.dumps(doc, indent=2) + "\n")
    return apply


@pytest.mark.parametrize(
    "tamper, message",
    [
        (change_log(100, 1, [0.3, -2.0]), "trajectory hash of car 'gap' differs"),
        (more_throttle_beyond_the_limit, "results differ at input_digest"),
        (change_json("results.json", lambda r: r["cars"][0]["lap_times"].__setitem__(0, 1.0)),
         "results differ at cars[0].lap_times[0]"),
        (change_json("results.json", lambda r: r["order"].reverse()), "results differ at order[0]"),
        (change_json("manifest.json", lambda m: m["run"].__setitem__("master_seed", 1)),
         "manifest differs at run.master_seed"),
        (change_json("manifest.json", lambda m: m["agents"][1].__setitem__("trajectory_hash", "0" * 16)),
         "trajectory hash of car 'gap' differs"),
    ],
)
def test_verify_names_what_differs(race_dir, tmp_path, capsys, tamper, message):
    d = copy_of(race_dir, tmp_path)
    tamper(d)
    assert race_cli.main(["verify", str(d)]) == 1
    assert message in capsys.readouterr().err


def remove(name):
    return lambda d: (d / name).unlink()


def write(name, content):
    return lambda d: (d / name).write_text(content)


def reshape_log(d):
    np.save(d / "inputs.npy", np.zeros((10, 3, 2)))


@pytest.mark.parametrize(
    "damage, message",
    [
        (remove("inputs.npy"), "missing inputs.npy"),
        (remove("race.json"), "missing race.json"),
        (write("race.json", "{not json"), "unreadable JSON"),
        (write("race.json", "{}"), "race.json: not a korvo-race/1 set-up"),
        (write("inputs.npy", "garbage"), "inputs.npy: unreadable"),
        (reshape_log, "expected float64 inputs of shape (steps, 2, 2), got float64 (10, 3, 2)"),
        (write("track.csv", "0,0,1,1\n"), "the set-up cannot be rebuilt: korvo_world:"),
        (change_json("race.json", lambda s: s["cars"][0].__setitem__("tier", "L9")),
         "the set-up cannot be rebuilt"),
    ],
)
def test_verify_rejects_a_bad_directory(race_dir, tmp_path, capsys, damage, message):
    d = copy_of(race_dir, tmp_path)
    damage(d)
    assert race_cli.main(["verify", str(d)]) == 2
    assert message in capsys.readouterr().err


def test_verify_of_a_missing_directory(tmp_path, capsys):
    assert race_cli.main(["verify", str(tmp_path / "none")]) == 2
    assert "not a directory" in capsys.readouterr().err


def test_policies_from_files_and_bad_policy_specs(tmp_path, capsys):
    driver = tmp_path / "parked.py"
    driver.write_text(DRIVER)
    out = tmp_path / "out"
    assert race_cli.main(["run", "--time", "0.5", "--beams", "0", "--out", str(out), str(driver), str(driver)]) == 0
    results = json.loads((out / "results.json").read_text())
    assert sorted(results["order"]) == ["parked", "parked_2"]
    assert results["steps"] == 500
    assert race_cli.main(["verify", str(out)]) == 0
    capsys.readouterr()
    # A race no car finishes ends at the safeguard's time limit.
    assert race_cli.main(["run", "--laps", "1", "--beams", "0", "--out", str(out), str(driver)]) == 0
    assert json.loads((out / "results.json").read_text())["steps"] == 60000
    capsys.readouterr()
    assert race_cli.main(["run", "--out", str(out), "json"]) == 2
    assert "exposes neither make_policy(track) nor policy" in capsys.readouterr().err
    assert race_cli.main(["run", "--out", str(out), str(tmp_path / "missing.py")]) == 2
    assert "policy file not found" in capsys.readouterr().err
    assert race_cli.main(["run", "--track", "nowhere", "--out", str(out), str(driver)]) == 2
    assert "no track file or shipped track named 'nowhere'" in capsys.readouterr().err


def test_run_says_what_loading_the_track_did(tmp_path, capsys):
    out = tmp_path / "out"
    driver = "korvo.drivers.pure_pursuit"
    common = ["--time", "0.2", "--beams", "0", "--out", str(out), driver]
    assert race_cli.main(["run", "--track", "hairpins", *common]) == 0
    err = capsys.readouterr().err
    assert "korvo-race: track hairpins: edges trimmed where a bend is tighter than the width" in err
    assert race_cli.main(["verify", str(out)]) == 0
    capsys.readouterr()
    assert race_cli.main(["run", "--track", "lab", *common]) == 2
    err = capsys.readouterr().err
    assert "lab: a race on a map cannot be written to a race directory yet" in err
