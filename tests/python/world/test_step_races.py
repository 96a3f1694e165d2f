"""korvo.step_races: many races in one call, over several threads, with the
same bits for every number of threads; any iterable of races; actions checked
for every race before any changes."""

import math
import threading

import numpy as np
import pytest

import korvo

RADIUS = 3.0


@pytest.fixture(scope="module")
def circle():
    a = 2.0 * np.pi * np.arange(64) / 64
    return korvo.Track.from_points(RADIUS * np.cos(a), RADIUS * np.sin(a), np.ones(64),
                                   np.ones(64), "circle")


def make_race(track, k, beams=91):
    """Four cars of every tier: car 0 holds the circle of its grid slot and
    laps it where nothing hits it; the others steer too much or too little, by
    the race, leave the track or hit each other. A noisy sensor draws from
    every car's stream."""
    cfg = korvo.RaceConfig()
    cfg.dt, cfg.laps, cfg.scan_beams, cfg.scan_noise, cfg.master_seed = 0.005, 2, beams, 0.01, k
    cfg.grid_spacing = 0.8  # close enough for the cars to meet
    race = korvo.Race(track, cfg)
    wheelbase = korvo.VehicleParams().wheelbase
    actions = []
    for i, tier in enumerate([korvo.Tier.L0_Kinematic, korvo.Tier.L1_Bicycle,
                              korvo.Tier.L2_DoubleTrack, korvo.Tier.L1_Bicycle]):
        race.add_car(f"c{i}", tier)
        steer = math.atan(wheelbase / (RADIUS - 0.25 if i % 2 == 0 else RADIUS + 0.25))
        factor = 1.0 if i == 0 else 1.0 + 0.3 * ((k + i) % 3 - 1)
        actions.append([steer * factor, 3.0 if i == 0 else 1.0 + 0.5 * i])
    return race, np.array(actions)


def seen(race):
    """What an environment reads of a race after a call, bit for bit."""
    obs = race.observe()
    return ([race.trajectory_hash(), race.input_log_digest()]
            + [obs[key].tobytes() for key in ("state", "s", "d", "progress", "scan", "laps",
                                              "status")]
            + [repr(race.car(i)) for i in range(race.car_count)])


def run(track, count, threads):
    made = [make_race(track, k) for k in range(count)]
    races, actions = [r for r, _ in made], [a for _, a in made]
    out = []
    for _ in range(16):
        korvo.step_races(races, actions, 90, threads=threads, scan=True)
        out += [item for race in races for item in seen(race)]
    return out


@pytest.fixture(scope="module")
def serial(circle):
    return {count: run(circle, count, 1) for count in (5, 1)}


@pytest.mark.parametrize("count", [5, 1])
@pytest.mark.parametrize("threads", [2, 3, None])
def test_the_same_bits_for_every_thread_count(circle, serial, count, threads):
    # Five races split over the threads, or one race whose cars are.
    assert run(circle, count, threads) == serial[count]


def test_the_same_bits_while_python_threads_run_other_simulations(circle, serial):
    def other():
        sim = korvo.Simulation()
        for _ in range(6):
            sim.add_agent(korvo.AgentSpec(tier=korvo.Tier.L2_DoubleTrack))
        korvo.run(sim, 3000, threads=2)
        results.append(sim.trajectory_hash())

    results = []
    others = [threading.Thread(target=other) for _ in range(2)]
    for t in others:
        t.start()
    got = run(circle, 5, 2)
    for t in others:
        t.join()
    assert got == serial[5]
    assert len(set(results)) == 1 and len(results) == 2


def test_the_scenario_has_laps_finishes_and_both_kinds_of_contact(circle):
    cars = []
    for k in range(5):
        race, actions = make_race(circle, k, beams=0)
        race.set_actions(actions)
        race.step(1440)
        cars += [race.car(i) for i in range(4)]
    assert any(c["laps"] > 0 for c in cars) and any(c["status"] == "finished" for c in cars)
    assert {c["contact"]["kind"] for c in cars if c["contact"]} == {"edge", "car"}


def test_any_iterable_of_races_will_do(circle):
    # A generator's races live only as long as the call holds them.
    korvo.step_races((make_race(circle, k)[0] for k in range(4)),
                     (np.zeros((4, 2)) for _ in range(4)), 100, threads=2)
    races = [make_race(circle, k)[0] for k in range(3)]
    korvo.step_races(iter(races), tuple(np.zeros((4, 2)) for _ in races), 7)
    assert [r.step_count for r in races] == [7, 7, 7]


@pytest.mark.parametrize("races, actions, error, message", [
    (lambda r: r, lambda a: a[:2], ValueError, "korvo_world: expected one action array per race"),
    (lambda r: [r[0], None, r[2]], lambda a: a, ValueError, "korvo_world: races must not be None"),
    (lambda r: [r[0], "race", r[2]], lambda a: a, TypeError,
     "races must be korvo.Race objects, got str at index 1"),
    (lambda r: [r[0], r[1], r[0]], lambda a: a, ValueError,
     "korvo_world: a race appears more than once in races"),
    (lambda r: r, lambda a: a[:2] + [a[2][:3]], ValueError,
     r"korvo_world: race 2: expected one action per car \(4\), got 3"),
    (lambda r: r, lambda a: a[:2] + [np.full((4, 2), np.nan)], ValueError,
     "korvo_world: race 2: car 'c0' at 0.025 s: actions must be finite"),
    (lambda r: r, lambda a: a[:2] + [np.zeros((4, 3))], ValueError,
     r"korvo_world: race 2: actions must be an array of \(steer_cmd, accel_cmd\) pairs"),
    (lambda r: r, lambda a: a[:2] + [object()], TypeError,
     "korvo_world: race 2: actions must be an array of numbers, got object"),
    (lambda r: 5, lambda a: a, TypeError, "races must be an iterable of korvo.Race, got int"),
    (lambda r: r, lambda a: None, TypeError,
     "actions must be an iterable of action arrays, got NoneType"),
])
def test_bad_races_or_actions_change_no_race(circle, races, actions, error, message):
    made = [make_race(circle, k) for k in range(3)]
    all_races = [r for r, _ in made]
    korvo.step_races(all_races, [a for _, a in made], 5)
    held = [r.actions() for r in all_races]
    with pytest.raises(error, match=message):
        korvo.step_races(races(all_races), actions([np.zeros((4, 2))] * 3), 10, threads=2)
    for race, before in zip(all_races, held):
        assert race.step_count == 5
        assert np.array_equal(race.actions(), before)
