"""Deciding a time-attack submission: every way a run is refused, with its reason."""

from __future__ import annotations

import json
import shutil

import numpy as np
import pytest
from league_runs import POLICY, event_text

import _korvo as k
from korvo import Race, RaceConfig, Track, load_car, race_directory, save_car
from korvo.league.classes import load_class
from korvo.league.events import load_event, parse_event
from korvo.league.practice import run_event
from korvo.league.verification import decide_time_attack


@pytest.fixture(scope="module")
def event():
    return parse_event(event_text())


@pytest.fixture(scope="module")
def touring():
    return load_class("touring_4wd")


def race_config(event):
    cfg = RaceConfig()
    for key in race_directory.CONFIG_FIELDS:
        setattr(cfg, key, event.config[key])
    return cfg


def decide(event, touring, directory, car=None):
    car = (directory / "car.toml").read_bytes() if car is None else car
    return decide_time_attack(event, touring, car, directory)


def test_a_genuine_run_is_published_with_its_times(event, touring, runs):
    d = decide(event, touring, runs["medium"])
    results = json.loads((runs["medium"] / "results.json").read_text())
    assert d.published and d.reasons == []
    assert d.finish_time == results["cars"][0]["finish_time"]
    assert d.steps == results["steps"] and d.trajectory_hash == results["trajectory_hash"]
    assert d.lap_times == results["cars"][0]["lap_times"]


def edit_json(name, edit):
    def apply(d):
        doc = json.loads((d / name).read_text())
        edit(doc)
        (d / name).write_text(json.dumps(doc))
    return apply


def set_input(d):
    log = np.load(d / "inputs.npy")
    log[100, 0, 0] += 0.01
    np.save(d / "inputs.npy", log)


def forge_faster(d):
    # Results and manifest rewritten together to claim a faster time.
    for name in ("results.json",):
        doc = json.loads((d / name).read_text())
        doc["cars"][0]["finish_time"] -= 1.0
        (d / name).write_text(json.dumps(doc))


def npz_as_npy(d):
    log = np.load(d / "inputs.npy")
    with open(d / "inputs.npy", "wb") as f:
        np.savez(f, log=log)


def pickled_inputs(d):
    log = np.load(d / "inputs.npy").astype(object)
    np.save(d / "inputs.npy", log, allow_pickle=True)


# The appeal's tampering, each refused with what differs or what is wrong.
@pytest.mark.parametrize("tamper,reason", [
    (set_input, "does not verify: trajectory hash of car"),
    (forge_faster, "does not verify: results differ at cars[0].finish_time"),
    (edit_json("manifest.json", lambda m: m.update(trajectory_hash="0" * 16)),
     "does not verify: trajectory hash differs: recorded 0000000000000000"),
    (edit_json("race.json", lambda s: s["config"].update(laps=2)), "does not verify"),
    (edit_json("race.json", lambda s: s["cars"][0]["params"].update(mass=1.6)), "does not verify"),
    (lambda d: (d / "inputs.npy").unlink(), "cannot be read: missing inputs.npy"),
    (npz_as_npy, "cannot be read"),
    (pickled_inputs, "cannot be read"),
    (lambda d: (d / "track.csv").write_text("x,y\n1,2\n"), "cannot be read"),
    (lambda d: (d / "manifest.json").write_text("[1, 2]"), "cannot be read"),
    (lambda d: (d / "race.json").write_text("{"), "cannot be read: race.json: not valid JSON"),
])  # fmt: skip
def test_tampered_and_forged_directories_are_refused(event, touring, runs, tmp_path, tamper,
                                                     reason):
    d = tmp_path / "run"
    shutil.copytree(runs["medium"], d)
    tamper(d)
    decision = decide(event, touring, d)
    assert not decision.published
    assert any(reason in r for r in decision.reasons), decision.reasons


@pytest.fixture(scope="module")
def other_runs(tmp_path_factory):
    """Genuine runs of events set up otherwise than the one entered."""
    root = tmp_path_factory.mktemp("other")
    policy = root / "driver.py"
    policy.write_text(POLICY.format(speed=5.0, lat=4.0))
    out = {}
    for name, edit in {
        "dt": lambda t: t.replace("dt = 0.001", "dt = 0.002"),
        "tier": lambda t: t.replace('"L1_Bicycle"', '"L0_Kinematic"'),
        "track": lambda t: t.replace('"oval"', '"technical"'),
        "short_limit": lambda t: t.replace("time_limit = 30.0", "time_limit = 5.0"),
        "beams": lambda t: t.replace("scan_beams = 0", "scan_beams = 8"),
    }.items():
        f = root / f"{name}.toml"
        f.write_text(edit(event_text()))
        out[name] = root / name
        run_event(f, str(policy), "touring_4wd", out[name])
    return out


@pytest.mark.parametrize("run,reason", [
    ("dt", "set-up: dt is 0.002, the event's is 0.001"),
    ("tier", "set-up: car 'driver' runs tier L0_Kinematic, the event's is L1_Bicycle"),
    ("track", "set-up: the track (digest"),
    ("beams", "set-up: scan_beams is 8, the event's is 0"),
    ("short_limit", "set-up: time_limit is 5.0, the event's is 30.0"),
    ("short_limit", "the car did not complete 1 laps within 30 s (status racing, 0 laps)"),
])
def test_a_run_under_another_set_up_is_refused(event, touring, other_runs, run, reason):
    decision = decide(event, touring, other_runs[run])
    assert not decision.published
    assert any(r.startswith(reason) for r in decision.reasons), decision.reasons


def test_the_car_file_must_be_legal_and_the_car_that_raced(event, touring, runs, tmp_path):
    # Every broken rule of an illegal car is named, with the others' reasons.
    d = decide(event, touring, runs["illegal"])
    broken = [r for r in d.reasons if "not legal in class" in r]
    assert len(broken) == len(touring.check(load_car("default"))) == 8
    # A legal car that is not the one in the race.
    heavier = load_car("touring_4wd")
    heavier.mass = 1.6
    save_car(heavier, tmp_path / "car.toml")
    d = decide(event, touring, runs["medium"], (tmp_path / "car.toml").read_bytes())
    assert d.reasons == ["the car file is not the car that raced (their parameters differ)"]
    d = decide(event, touring, runs["medium"], b"schema_version = 1\n[chassis\n")
    assert not d.published and d.reasons[0].startswith("car file: not valid TOML")


def test_a_run_with_contact_is_refused(event, touring, runs):
    d = decide(event, touring, runs["crash"])
    assert not d.published
    assert [r for r in d.reasons if r.startswith("the car made contact (edge) at")]


def test_a_run_whose_driver_failed_is_refused_with_the_retirement(event, touring, tmp_path):
    from korvo.drivers import pure_pursuit

    race = Race(event.track(), race_config(event))
    params = load_car("touring_4wd")
    drive = pure_pursuit.make_policy(race.track, speed=5.0, wheelbase=0.257)
    calls = []

    def flaky(obs):
        calls.append(obs.time)
        if len(calls) > 50:
            raise RuntimeError("lost the radio link")
        return drive(obs)

    race.add_car("flaky", k.Tier.L1_Bicycle, params, policy=flaky)
    race.drive(control_period=10, on_error="retire")
    race.save(tmp_path / "run", policies={"flaky": "flaky"})
    save_car(params, tmp_path / "run" / "car.toml")
    d = decide(event, touring, tmp_path / "run")
    assert not d.published
    assert d.reasons == ["the car retired at 0.500 s: RuntimeError: lost the radio link"]


@pytest.fixture(scope="module")
def map_event_and_run(tmp_path_factory):
    """An event on the shipped map track and a genuine run of it."""
    root = tmp_path_factory.mktemp("map")
    (root / "lab.toml").write_text(event_text(name="lab", time_limit=60.0).replace(
        'track = "oval"', 'track = "lab"'))
    (root / "driver.py").write_text(POLICY.format(speed=2.0, lat=3.0))
    run_event(root / "lab.toml", str(root / "driver.py"), "touring_4wd", root / "run")
    return load_event(root / "lab.toml"), root / "run"


def test_a_run_on_a_map_track_is_published_and_its_map_checked(map_event_and_run, touring,
                                                                tmp_path):
    event, run = map_event_and_run
    assert event.track_csv == "" and event.track().digest == Track.load("lab").digest
    assert decide(event, touring, run).published
    d = tmp_path / "run"
    shutil.copytree(run, d)
    image = bytearray((d / "track.pgm").read_bytes())
    image[-1] ^= 0xFF  # one cell of the map's grid flipped
    (d / "track.pgm").write_bytes(bytes(image))
    decision = decide(event, touring, d)
    assert not decision.published
    assert "the race directory does not verify: track.pgm is not the track as korvo writes it" \
        in decision.reasons
