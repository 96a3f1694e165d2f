"""Race directories from Python: Race.save, load, replay with a callback, and
verify as a library; policy failures in Race.drive."""

import json
import math
import sys

import numpy as np
import pytest

import korvo
from korvo import race_directory as rd
from korvo.drivers import pure_pursuit


@pytest.fixture(scope="module")
def oval():
    return korvo.Track.load("oval")


def config(**fields):
    cfg = korvo.RaceConfig()
    cfg.scan_beams = 0
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


def failing_at(t, value=None, exc=None):
    """pure pursuit until race time t, then `value` or raising `exc`."""

    def make(track):
        drive = pure_pursuit.make_policy(track)

        def policy(obs):
            if obs.time >= t:
                if exc is not None:
                    raise exc
                return value
            return drive(obs)
        return policy
    return make


def test_a_race_saved_from_python_verifies_and_loads_back(oval, tmp_path):
    race = korvo.Race(oval, config(laps=1, time_limit=30.0))
    race.add_car("pp", korvo.Tier.L2_DoubleTrack, korvo.load_car("touring_4wd"),
                 policy=pure_pursuit.make_policy(oval))
    race.add_car("out", policy=failing_at(0.5, exc=RuntimeError("lost the\nline"))(oval))
    race.drive(control_period=5, on_error="retire")
    written = race.save(tmp_path / "race", cars={"pp": "touring_4wd"}, run_by="a notebook")
    assert written == tmp_path / "race"
    verdict = rd.verify(written)
    assert verdict.ok, verdict.differences
    assert verdict.replayed_hash == verdict.recorded_hash == race.trajectory_hash()
    assert verdict.results == json.loads((written / "results.json").read_text())
    loaded = rd.load(written)
    assert loaded.setup["control_period"] == 5
    assert loaded.setup["extras"] == {"run_by": "a notebook"}
    pp, out = loaded.setup["cars"]
    assert pp["car"] == "touring_4wd" and pp["tier"] == "L2_DoubleTrack"
    assert pp["policy"] == "korvo.drivers.pure_pursuit.make_policy.<locals>.policy"
    assert loaded.retirements == [{"step": 500, "car": 1,
                                   "reason": "RuntimeError: lost the line"}]
    assert korvo.load_car("touring_4wd") == loaded.build().params(0)
    np.testing.assert_array_equal(loaded.inputs, race.input_log())


def test_replay_calls_back_at_the_start_every_few_steps_and_at_the_end(oval, tmp_path):
    race = korvo.Race(oval, config(time_limit=0.5))
    race.add_car("a", policy=failing_at(0.2, exc=ValueError("x"))(oval))
    race.add_car("b", policy=pure_pursuit.make_policy(oval))
    race.drive(on_error="retire")
    states = {}
    race_steps = race.step_count
    loaded = rd.load(race.save(tmp_path / "race"))
    seen = []

    def record(r):
        seen.append(r.step_count)
        states[r.step_count] = r.states()

    def status(r):
        seen.append((r.step_count, r.car(0)["status"]))

    replayed = loaded.replay(record, every=120)
    assert seen == [0, 120, 240, 360, 480, 500]
    assert replayed.step_count == race_steps
    assert replayed.trajectory_hash() == race.trajectory_hash()
    assert replayed.car(0)["retired"]["step"] == 200
    # The callback sees each step boundary with its retirements applied.
    seen.clear()
    loaded.replay(status, every=100)
    assert seen == [(0, "racing"), (100, "racing"), (200, "out"), (300, "out"), (400, "out"),
                    (500, "out")]
    np.testing.assert_array_equal(states[500], race.states())
    with pytest.raises(ValueError, match="every must be a whole number"):
        loaded.replay(record, every=0)


def test_a_race_driven_from_outside_has_no_control_period(oval, tmp_path):
    race = korvo.Race(oval, config(time_limit=0.2))
    race.add_car("a")
    race.set_actions(np.array([[0.0, 2.0]]))
    race.step(100)
    race.set_actions(np.array([[0.1, 1.0]]))
    race.step(1000)
    assert race.control_period is None
    d = race.save(tmp_path / "race")
    assert rd.load(d).setup["control_period"] is None
    assert rd.verify(d).ok


@pytest.mark.parametrize("steps, period", [
    ([("drive", 10, 50), ("drive", 10, None)], 10),
    ([("drive", 10, 55), ("drive", 10, None)], None),   # a period cut short
    ([("drive", 10, 50), ("drive", 5, None)], None),    # another period
    ([("step", 10), ("drive", 10, None)], None),        # a step taken outside
])
def test_the_control_period_is_known_only_when_drive_took_every_step(oval, steps, period):
    race = korvo.Race(oval, config(time_limit=0.2))
    race.add_car("a", policy=lambda obs: (0.0, 1.0))
    for how, *args in steps:
        if how == "drive":
            race.drive(control_period=args[0], max_steps=args[1])
        else:
            race.step(args[0])
    assert race.over and race.control_period == period


def test_save_refuses_what_is_not_a_race_to_appeal(oval, tmp_path):
    race = korvo.Race(oval, config(time_limit=1.0))
    race.add_car("a")
    race.add_car("a")
    race.step(10)
    with pytest.raises(ValueError, match="the race is not over at step 10: run it to its end"):
        race.save(tmp_path / "x")
    race.step(1000)
    with pytest.raises(ValueError, match="two cars share a name: a"):
        race.save(tmp_path / "x")
    quiet = korvo.Race(oval, config(time_limit=0.01, log_inputs=False))
    quiet.add_car("a")
    quiet.step(10)
    with pytest.raises(ValueError, match="kept no input log"):
        quiet.save(tmp_path / "x")
    single = korvo.Race(oval, config(time_limit=0.01))
    single.add_car("a")
    single.step(10)
    with pytest.raises(ValueError, match="policies names no car of the race: b"):
        single.save(tmp_path / "x", policies={"b": "x.py"})
    with pytest.raises(TypeError, match="not JSON serializable"):
        single.save(tmp_path / "x", note=object())
    (tmp_path / "x" / "mine").mkdir(parents=True)
    with pytest.raises(OSError, match="exists and is not a directory this writer may replace"):
        single.save(tmp_path / "x")
    assert not list(tmp_path.glob(".x.*"))


DRIVE_ERRORS = [
    (lambda obs: None, TypeError,
     "car 'a' at 0.000 s: policy must return (steer_cmd, accel_cmd) or a DriveInput, got "
     "NoneType", "TypeError: policy must return (steer_cmd, accel_cmd) or a DriveInput, got "
     "NoneType"),
    (lambda obs: (math.nan, 0.0), ValueError,
     "car 'a' at 0.000 s: actions must be finite, got (nan, 0.0)",
     "ValueError: actions must be finite, got (nan, 0.0)"),
    (lambda obs: (0.0, math.inf), ValueError, "car 'a' at 0.000 s: actions must be finite",
     "ValueError: actions must be finite, got (0.0, inf)"),
    (lambda obs: sys.exit("bye"), SystemExit, "bye", "SystemExit: bye"),
    (lambda obs: 1 / 0, ZeroDivisionError, "division by zero",
     "ZeroDivisionError: division by zero"),
]


@pytest.mark.parametrize("policy, kind, raised, reason", DRIVE_ERRORS)
def test_policy_errors_name_the_car_and_time_or_retire_it(oval, policy, kind, raised, reason):
    race = korvo.Race(oval, config(time_limit=0.1))
    race.add_car("a", policy=policy)
    race.add_car("b", policy=lambda obs: (0.0, 1.0))
    with pytest.raises(kind) as caught:
        race.drive()
    assert raised in str(caught.value)
    if kind in (SystemExit, ZeroDivisionError):  # the policy's own exception, with a note
        assert caught.value.__notes__ == ["raised by the policy of car 'a' at 0.000 s"]
    race.reset()
    race.drive(on_error="retire")
    assert race.over and race.step_count == 100
    a, b = race.car(0), race.car(1)
    assert a["status"] == "out" and b["status"] == "racing"
    assert a["retired"] == {"reason": reason[:300], "step": 0, "time": 0.0}
    with pytest.raises(ValueError, match="on_error must be 'raise' or 'retire'"):
        race.drive(on_error="ignore")


def test_a_long_reason_is_cut_to_one_short_line(oval):
    race = korvo.Race(oval, config(time_limit=0.1))
    race.add_car("a", policy=failing_at(0.0, exc=ValueError("x\n" * 1000))(oval))
    race.drive(on_error="retire")
    reason = race.car(0)["retired"]["reason"]
    assert len(reason) == 300 and reason.endswith("...") and "\n" not in reason
