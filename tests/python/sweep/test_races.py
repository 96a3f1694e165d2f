"""Race scenarios: cars driven by policies on a track, run as korvo-race runs them, on
every backend, each writing a race directory that verifies when asked."""

import json
import os

import pytest
from sweep_cases import RACE

import korvo
from korvo import race_directory, sweep
from korvo.drivers import pure_pursuit


def race_by_hand(seed=0, jitter=0.0):
    """RACE built and driven directly."""
    cfg = korvo.RaceConfig()
    cfg.laps, cfg.time_limit, cfg.scan_beams = 1, 60.0, 0
    cfg.master_seed, cfg.start_jitter, cfg.log_inputs = seed, jitter, False
    race = korvo.Race(korvo.Track.load("oval"), cfg)
    track = race.track
    race.add_car("pure_pursuit", korvo.Tier.L1_Bicycle, policy=pure_pursuit.make_policy(track))
    heavy = korvo.VehicleParams()
    heavy.mass = 4.5
    race.add_car("heavy", korvo.Tier.L1_Bicycle, heavy, policy=pure_pursuit.make_policy(track))
    race.drive(control_period=10, on_error="retire")
    return race


def test_a_race_scenario_is_the_race_korvo_runs():
    result = sweep.run([RACE], backend="serial")[0]
    assert result["ok"], result["error"]
    race = race_by_hand()
    assert result["manifest"] == race.manifest().to_json()
    assert (result["trajectory_hash"], result["steps"]) == (race.trajectory_hash(),
                                                           race.step_count)
    results = race.results()
    assert result["race"] == {car["name"]: {key: car[key] for key in
                                            ("position", "status", "laps", "finish_time",
                                             "best_lap")} for car in results["cars"]}
    assert [result["race"][name]["status"] for name in results["order"]] == ["finished"] * 2
    # The defaults a race scenario is completed with.
    assert result["scenario"]["time_limit"] == 60.0
    assert result["scenario"]["cars"][1] == {
        "name": "heavy", "policy": "korvo.drivers.pure_pursuit", "tier": "L1_Bicycle",
        "params": {"mass": 4.5}}


def test_seeds_change_a_race_only_through_what_they_draw():
    # Without start jitter or scan noise a race draws nothing: the seed is in the
    # manifest alone. With jitter, each seed starts the cars elsewhere.
    still = sweep.run(sweep.grid(RACE, seed=[1, 2]), backend="serial")
    assert still[0]["trajectory_hash"] == still[1]["trajectory_hash"]
    jittered = sweep.run(sweep.grid({**RACE, "start_jitter": 0.05}, seed=[1, 2]),
                         backend="serial")
    assert jittered[0]["trajectory_hash"] != jittered[1]["trajectory_hash"]
    assert jittered[1]["manifest"] == race_by_hand(seed=2, jitter=0.05).manifest().to_json()


def test_a_failing_driver_is_out_and_the_race_goes_on(tmp_path):
    driver = tmp_path / "crash.py"
    driver.write_text("def policy(observation):\n    raise RuntimeError('lost the plot')\n")
    scenario = {**RACE, "cars": [RACE["cars"][0], {"policy": str(driver)}]}
    result = sweep.run([scenario], backend="serial", race_directories=tmp_path / "races")[0]
    assert result["ok"], result["error"]
    assert result["race"]["crash"]["status"] == "out"
    assert result["race"]["pure_pursuit"]["status"] == "finished"
    assert race_directory.verify(result["race_directory"]).ok


@pytest.mark.parametrize("car, error", [
    ({"policy": "korvo.drivers.nowhere"},
     "PolicyLoadError: cannot import policy module 'korvo.drivers.nowhere'"),
    ({"policy": "korvo.drivers"},
     "PolicyLoadError: policy 'korvo.drivers' exposes neither make_policy(track) nor policy"),
    ({"policy": "korvo.drivers.pure_pursuit", "params": "no_such_car"},
     "FileNotFoundError: no_such_car/car.toml: no car file here"),
])
def test_a_race_that_cannot_start_comes_back_with_its_error(car, error):
    result = sweep.run([{**RACE, "cars": [car]}], backend="serial")[0]
    assert not result["ok"]
    assert result["error"].startswith(error)
    assert result["trajectory_hash"] is result["race"] is None


@pytest.fixture(params=["serial", "local", "ray"])
def backend(request):
    if request.param == "ray":
        request.getfixturevalue("ray_instance")
    return request.param


def test_race_directories_from_every_backend_verify(backend, tmp_path):
    scenarios = [{**RACE, "start_jitter": 0.05, "seed": 3},
                 {"duration": 0.1},
                 {**RACE, "scan_beams": 108,
                  "cars": [{"policy": "korvo.drivers.gap_follower", "tier": "L2_DoubleTrack"}]}]
    serial = sweep.run(scenarios, backend="serial")
    results = sweep.run(scenarios, backend=backend, workers=2,
                        race_directories=tmp_path / "races", verify=3)
    assert [r["trajectory_hash"] for r in results] == [r["trajectory_hash"] for r in serial]
    assert [r["race_directory"] for r in results] == [
        os.fspath(tmp_path / "races" / "0000"), None, os.fspath(tmp_path / "races" / "0002")]
    assert sorted(os.listdir(tmp_path / "races")) == ["0000", "0002"]
    for result in (results[0], results[2]):
        verdict = race_directory.verify(result["race_directory"])
        assert verdict.ok, verdict.differences
        assert verdict.replayed_hash == result["trajectory_hash"]
        # The set-up names each car's policy as the scenario gave it.
        setup = json.loads((tmp_path / "races" / os.path.basename(result["race_directory"])
                            / "race.json").read_text())
        assert [car["policy"] for car in setup["cars"]] == [
            car["policy"] for car in result["scenario"]["cars"]]


def test_race_directories_are_checked_before_anything_runs(tmp_path):
    (tmp_path / "races" / "0001").mkdir(parents=True)
    (tmp_path / "races" / "0001" / "mine.txt").write_text("not a race")
    with pytest.raises(ValueError, match=r"^race_directories: cannot write the race "
                       r"directories: .*0001: exists and is not a directory this writer may "
                       r"replace$"):
        sweep.run([RACE, RACE], backend="serial", race_directories=tmp_path / "races")
    assert os.listdir(tmp_path / "races" / "0001") == ["mine.txt"]
