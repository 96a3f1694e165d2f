"""The replayed, thinned states the viewer draws."""

import json
import math
import shutil

import numpy as np
import pytest

from korvo import race_directory
from korvo.viewer import ReplayMismatch, ViewerError, record


@pytest.fixture(scope="module")
def rec(race_dir):
    return record(race_dir, frame_interval=0.05)


@pytest.fixture(scope="module")
def replay(race_dir):
    """The race replayed afresh up to any step, for the states to compare with."""
    loaded = race_directory.load(race_dir)
    race, log = loaded.build(), loaded.inputs

    def at(step):
        race.replay(log[:step])
        return race

    return at


def test_frames_are_the_thinned_steps_and_every_lap_and_contact(rec, race_dir):
    results = json.loads((race_dir / "results.json").read_text())
    events = {s for c in results["cars"] for s in c["lap_steps"]}
    events |= {c["contact"]["step"] for c in results["cars"] if c["contact"] is not None}
    assert len(events) == 3 and not any(s % 50 == 0 for s in events)  # off the regular frames
    expected = sorted(set(range(0, results["steps"] + 1, 50)) | events | {results["steps"]})
    assert rec.steps.tolist() == expected
    assert rec.duration == results["time"]


def test_each_frame_holds_the_state_after_its_steps(rec, replay):
    for f in (0, 1, 7, len(rec.steps) // 2, len(rec.steps) - 1):
        race = replay(int(rec.steps[f]))
        states = race.states()
        assert rec.x[f].tolist() == states[:, 0].tolist()
        assert rec.y[f].tolist() == states[:, 1].tolist()
        assert rec.yaw[f].tolist() == states[:, 3].tolist()
        assert rec.speed[f].tolist() == np.hypot(states[:, 6], states[:, 7]).tolist()
        assert rec.progress[f].tolist() == [race.car(i)["progress"] for i in range(race.car_count)]


def test_laps_and_status_change_at_the_recorded_times(rec, race_dir):
    results = {c["name"]: c for c in json.loads((race_dir / "results.json").read_text())["cars"]}
    for i, name in enumerate(rec.names):
        c = results[name]
        if c["status"] == "finished":
            t = c["finish_time"]  # the interpolated crossing of the start line
            assert rec.lap_times_at[i] == [t]
        else:
            t = c["contact"]["time"]  # the end of the step of the contact
            assert c["status"] == "out" and rec.lap_times_at[i] == []
        before, at = rec.at(math.nextafter(t, 0.0))[i], rec.at(t)[i]
        assert (before["status"], at["status"]) == ("racing", c["status"])
        assert at["laps"] - before["laps"] == c["laps"]


def test_a_contact_is_kept_where_the_car_stopped(rec, replay, race_dir):
    i = rec.names.index("crash")
    contact = rec.contacts[i]
    assert contact["kind"] == "edge" and contact["other"] is None
    race = replay(contact["step"])
    assert race.car(i)["status"] == "out"
    assert (contact["x"], contact["y"]) == (race.state(i).pos.x, race.state(i).pos.y)
    later = rec.at(rec.duration)[i]
    assert (later["x"], later["y"], later["speed"]) == (contact["x"], contact["y"], 0.0)


def test_between_frames_the_state_is_interpolated(rec):
    t0, t1 = rec.time[3], rec.time[4]
    a, b, mid = rec.at(t0)[0], rec.at(t1)[0], rec.at(0.5 * (t0 + t1))[0]
    for key in ("x", "y", "speed"):
        assert mid[key] == pytest.approx(0.5 * (a[key] + b[key]), abs=1e-12)
    # Heading the short way round, also across +-pi.
    rec2 = type(rec)(**{**rec.__dict__, "yaw": rec.yaw.copy()})
    rec2.yaw[3, 0], rec2.yaw[4, 0] = math.pi - 0.1, -math.pi + 0.1
    assert abs(math.remainder(rec2.at(0.5 * (t0 + t1))[0]["yaw"] - math.pi, math.tau)) < 1e-12


def tamper_results(d):
    r = json.loads((d / "results.json").read_text())
    r["cars"][0]["lap_times"][0] = 1.0
    (d / "results.json").write_text(json.dumps(r))


@pytest.mark.parametrize(
    "damage, error, message",
    [
        (tamper_results, ReplayMismatch, "the replay does not reproduce the recorded race (results "
                                         "differ at cars[0].lap_times[0])"),
        (lambda d: (d / "inputs.npy").unlink(), ViewerError, "missing inputs.npy"),
        (lambda d: np.save(d / "inputs.npy", np.zeros((5, 3, 1))), ViewerError,
         "expected float64 inputs of shape (steps, 3, 2)"),
    ],
)
def test_a_directory_that_does_not_verify_is_refused(race_dir, tmp_path, damage, error, message):
    d = tmp_path / "copy"
    shutil.copytree(race_dir, d)
    damage(d)
    with pytest.raises(error) as info:
        record(d)
    assert message in str(info.value)


@pytest.mark.parametrize("interval", [0.0, -1.0, math.nan, math.inf, "0.1"])
def test_the_frame_interval_must_be_a_positive_time(race_dir, interval):
    with pytest.raises(ValueError, match="frame_interval must be a positive number of seconds"):
        record(race_dir, frame_interval=interval)
