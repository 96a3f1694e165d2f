"""Races from Python: observations, policies, external actions, several races
in one call, replay, interruption and the objects' lifetimes."""

import gc
import math
import os
import signal
import textwrap
import weakref

import numpy as np
import pytest

import korvo
from korvo.drivers import gap_follower, pure_pursuit


@pytest.fixture(scope="module")
def oval():
    return korvo.Track.load("oval")


def config(**fields):
    cfg = korvo.RaceConfig()
    for k, v in fields.items():
        setattr(cfg, k, v)
    return cfg


def test_observation_arrays_have_one_row_per_car(oval):
    race = korvo.Race(oval, config(scan_beams=181, grid_spacing=0.8))
    race.add_car("a")
    race.add_car("b", korvo.Tier.L2_DoubleTrack)
    obs = race.observe()
    assert obs["state"].shape == (2, 28)
    assert obs["scan"].shape == (2, 181)
    assert obs["s"].shape == obs["d"].shape == obs["progress"].shape == obs["laps"].shape == (2,)
    assert list(obs["status"]) == [0, 0]
    assert obs["time"] == 0.0 and obs["step"] == 0
    st = race.state(1)
    assert obs["state"][1, korvo.race.STATE_FIELDS.index("pos.x")] == st.pos.x
    assert obs["state"][1, korvo.race.STATE_FIELDS.index("pack_v")] == st.pack_v
    # Grid: behind the line, left then right, facing along the track.
    assert obs["progress"][0] == pytest.approx(-0.4) and obs["progress"][1] == pytest.approx(-1.2)
    assert obs["d"][0] == pytest.approx(0.25) and obs["d"][1] == pytest.approx(-0.25)
    # The other car is seen: 0.8 m ahead and 0.5 m left of car 1, about 32
    # degrees left, beam 111 of 181 over 270 degrees ends at its rear.
    assert obs["scan"][1, 111] < 1.0
    assert obs["scan"][1, 90] > 5.0


def test_policies_race_to_the_lap_target_and_replay_reproduces_the_results(oval):
    race = korvo.Race(oval, config(laps=1, time_limit=40.0))
    race.add_car("pp", policy=pure_pursuit.make_policy(oval))
    race.add_car("gap", policy=gap_follower.make_policy(oval))
    race.drive(control_period=10)
    results = race.results()
    assert [c["status"] for c in results["cars"]] == ["finished", "finished"]
    for c in results["cars"]:
        assert c["laps"] == 1 and c["best_lap"] == c["lap_times"][0] > 5.0
        assert c["lap_steps"][0] <= results["steps"]
    assert results["order"][0] == results["cars"][0]["name"]
    log = race.input_log()
    assert log.shape == (results["steps"], 2, 2)
    race.replay(log)
    assert race.results() == results


def test_external_actions_and_several_races_in_one_call(oval):
    races = [korvo.Race(oval, config(scan_beams=0)) for _ in range(3)]
    for r in races:
        r.add_car("a", korvo.Tier.L2_DoubleTrack)
        r.add_car("b")
    acts = [np.array([[0.0, 2.0], [0.01, 1.0]]), np.array([[0.0, 1.0], [0.0, 0.5]])]
    korvo.step_races(races[:2], acts, 300)
    races[2].set_actions(acts[1])
    assert races[2].step(300) == 300
    assert races[1].trajectory_hash() == races[2].trajectory_hash()
    assert races[0].trajectory_hash() != races[2].trajectory_hash()


@pytest.mark.parametrize(
    "actions, message",
    [
        (np.zeros((3, 2)), r"korvo_world: expected one action per car \(2\), got 3"),
        (np.zeros((2, 3)),
         r"korvo_world: actions must be an array of \(steer_cmd, accel_cmd\) pairs"),
        (np.array([[0.0, 0.0], [0.0, math.nan]]),
         "korvo_world: car 'b' at 0.000 s: actions must be finite"),
    ],
)
def test_bad_actions_are_refused(oval, actions, message):
    race = korvo.Race(oval)
    race.add_car("a")
    race.add_car("b")
    with pytest.raises(ValueError, match=message):
        race.set_actions(actions)


def test_policy_errors_and_cars_after_the_start(oval):
    race = korvo.Race(oval, config(laps=1))
    race.add_car("a", policy=lambda obs: None)
    with pytest.raises(TypeError, match="car 'a' at 0.000 s: policy must return"):
        race.drive()
    nan = korvo.Race(oval, config(laps=1, scan_beams=0))
    nan.add_car("b", policy=lambda obs: (0.0, 1.0) if obs.time < 0.5 else (math.nan, 0.0))
    with pytest.raises(ValueError,
                       match=r"^car 'b' at 0.500 s: actions must be finite, got \(nan, 0.0\)$"):
        nan.drive()
    with pytest.raises(TypeError, match="policy of car 'b' must be callable"):
        race.add_car("b", policy=3)
    race.step(1)
    with pytest.raises(ValueError, match="korvo_world: cars join before the first step"):
        race.add_car("c")
    with pytest.raises(IndexError, match="korvo_world: car index out of range"):
        race.car(5)
    endless = korvo.Race(oval)
    endless.add_car("a", policy=lambda obs: (0.0, 0.0))
    with pytest.raises(ValueError, match="no lap target and no time limit"):
        endless.drive()


def test_contact_puts_both_cars_out_and_they_stop(oval):
    race = korvo.Race(oval, config(grid_offset=0.0, scan_beams=0))
    race.add_car("ahead")
    race.add_car("behind")
    race.set_actions(np.array([[0.0, 0.0], [0.0, 3.0]]))
    race.step(5000)
    a, b = race.car(0), race.car(1)
    assert a["status"] == b["status"] == "out"
    assert a["contact"]["kind"] == "car" and a["contact"]["other"] == 1
    assert b["contact"]["other"] == 0 and a["contact"]["step"] == b["contact"]["step"]
    assert race.over and race.state(1).vel_body.x == 0.0
    assert race.results()["cars"][0]["contact"]["other"] in ("ahead", "behind")


@pytest.mark.parametrize(
    "tier, model_speed",
    [("L0_Kinematic", -6.0), ("L1_Bicycle", -5.63), ("L2_DoubleTrack", 0.0)],
)
def test_a_negative_command_brakes_to_rest_in_a_race_at_every_tier(oval, tier, model_speed):
    # The model alone reads accel_cmd as a signed acceleration at L0 and L1 ...
    model = korvo.VehicleModel.create(korvo.Tier.__members__[tier], korvo.VehicleParams())
    state, brake = korvo.VehicleState(), korvo.DriveInput()
    brake.accel_cmd = -3.0
    for _ in range(2000):
        model.step(state, brake, 0.001)
    assert state.vel_body.x == pytest.approx(model_speed, abs=0.01)
    # ... while in a race it brakes to rest and holds there.
    race = korvo.Race(oval, config(scan_beams=0))
    race.add_car("a", korvo.Tier.__members__[tier])
    race.set_actions(np.array([[0.0, -3.0]]))
    race.step(2000)
    assert race.state(0).vel_body.x == 0.0
    assert race.input_log()[-1].tolist() == [[0.0, -3.0]]  # the command as given
    digest = race.trajectory_hash()
    race.replay(race.input_log())
    assert race.trajectory_hash() == digest


def test_ctrl_c_stops_a_long_step_at_a_step_boundary(oval):
    race = korvo.Race(oval, config(scan_beams=0))
    race.add_car("a")

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(KeyboardInterrupt):
            race.step(10**12)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    steps = race.step_count
    assert steps > 0
    assert race.input_log().shape == (steps, 1, 2)
    assert race.step(1) == 1


def test_a_race_whose_policy_refers_to_it_is_freed(oval):
    race = korvo.Race(oval)
    # race is deleted below: the policy is the cycle under test.
    race.add_car("a", policy=lambda obs: (0.0, race.time))  # noqa: F821
    track = race.track  # keeps the race alive while held
    ref = weakref.ref(race)
    del race
    gc.collect()
    assert ref() is not None
    del track
    gc.collect()
    assert ref() is None


def test_cars_without_a_policy_keep_their_actions_while_others_drive(oval):
    race = korvo.Race(oval, config(scan_beams=0, time_limit=1.0))
    race.add_car("policy", policy=lambda obs: (0.0, 1.0))
    race.add_car("outside")
    race.set_actions(np.array([[0.0, 0.0], [0.0, 2.0]]))
    race.drive(control_period=10, max_steps=500)
    log = race.input_log()
    assert np.all(log[:, 0] == [0.0, 1.0])
    assert np.all(log[:, 1] == [0.0, 2.0])
    assert race.state(1).vel_body.x > 0.9


def test_reset_with_a_new_seed_moves_the_grid_and_the_streams(oval):
    race = korvo.Race(oval, config(start_jitter=0.1, scan_beams=0))
    race.add_car("a")
    first = race.state(0).pos.x
    race.step(5)
    race.reset(master_seed=9)
    assert race.step_count == 0 and race.manifest().master_seed == 9
    assert race.state(0).pos.x != first
    race.reset(master_seed=0)
    assert race.state(0).pos.x == first


@pytest.mark.skipif(bool(os.environ.get("KORVO_MODULE_DIR")),
                    reason="the package under test comes from a build tree, not an install")
def test_a_type_checker_reads_the_race_api(tmp_path, mypy_errors):
    source = tmp_path / "use_race.py"
    source.write_text(textwrap.dedent("""\
        import numpy as np
        import korvo
        track = korvo.Track.load("oval")
        s, d = track.project(1.0, 2.0)
        scan: np.ndarray = track.lidar(0.0, 0.0, 0.0, 1080, 4.7, 10.0)
        config = korvo.RaceConfig()
        config.laps = 2
        race = korvo.Race(track, config)
        index: int = race.add_car("a", korvo.Tier.L2_DoubleTrack, korvo.load_car("default"))
        taken: int = race.step(100)
        world = race.observe()
        results: dict = race.results()
        korvo.step_races([race], [np.zeros((1, 2))], n=10)
        length: str = track.length
        track.project(1.0)
        config.integrator = korvo.Tier.L1_Bicycle
    """))
    errors, output = mypy_errors(source)
    assert errors == ["use_race.py:14 assignment]", "use_race.py:15 call-arg]",
                      "use_race.py:16 assignment]"], output


@pytest.mark.parametrize("name, trajectory_hash",
                         [("oval", "c42f70bebe0b285c"), ("technical", "ee71c4120417e704")])
def test_races_on_the_shipped_tracks_are_pinned(name, trajectory_hash):
    # Projection, laps, an edge contact and the gap follower's scans all feed
    # this hash: a change to the track geometry that moves any of them shows.
    track = korvo.Track.load(name)
    race = korvo.Race(track, config(time_limit=12.0, grid_spacing=2.0))
    race.add_car("fast", policy=pure_pursuit.make_policy(track, speed=12.0, lateral_accel=14.0))
    race.add_car("pp", policy=pure_pursuit.make_policy(track))
    race.add_car("gap", korvo.Tier.L2_DoubleTrack, policy=gap_follower.make_policy(track))
    race.drive(10)
    assert race.car(0)["contact"]["kind"] == "edge"
    assert race.trajectory_hash() == trajectory_hash


@pytest.mark.parametrize("name", ["hairpins", "lab"])
def test_pure_pursuit_laps_trimmed_and_map_tracks_without_contact(name):
    # The circuit whose hairpins are tighter than its width, and the map
    # whose walls and centre line come from an image.
    track = korvo.Track.load(name)
    race = korvo.Race(track, config(laps=1, time_limit=150.0, scan_beams=0))
    race.add_car("pp", korvo.Tier.L1_Bicycle, policy=pure_pursuit.make_policy(track))
    race.drive(control_period=10)
    car = race.car(0)
    assert car["status"] == "finished" and car["contact"] is None
