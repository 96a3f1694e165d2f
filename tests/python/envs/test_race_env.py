"""The one-car environment: Gymnasium's checker, seeds, options, rewards,
the errors users see and the example."""

import math
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")

from env_testing import FAST, PHYSICAL, PHYSICAL_ACTIONS, obs_bytes, random_actions, rollout  # noqa: E402
from gymnasium.utils.env_checker import check_env  # noqa: E402

import korvo  # noqa: E402
import korvo.drivers.pure_pursuit  # noqa: E402
import korvo.envs  # noqa: E402
from korvo.envs import RaceEnv  # noqa: E402


@PHYSICAL_ACTIONS
@pytest.mark.parametrize(
    "env_id, render_mode, options, scale",
    [
        ("korvo/Race-v1", None, dict(FAST), "normalised"),
        ("korvo/Race-v1", "rgb_array", dict(FAST, track="technical", tier="L2_DoubleTrack"),
         "normalised"),
        ("korvo/Race-v0", None, dict(FAST), "physical"),
    ],
)
def test_race_env_passes_gymnasium_checker(env_id, render_mode, options, scale):
    # Made through the registered id, so that the checker can also try the
    # other render modes the environment declares in its metadata.
    env = gym.make(env_id, render_mode=render_mode, **options)
    assert isinstance(env.unwrapped, RaceEnv)
    assert env.unwrapped.options.tier == korvo.Tier.__members__[options.get("tier", "L1_Bicycle")]
    assert env.unwrapped.options.action_scale.name == scale
    check_env(env.unwrapped, skip_render_check=False)


def test_same_seed_and_actions_give_the_same_episode_bit_for_bit():
    env_a, env_b = RaceEnv(**FAST), RaceEnv(**FAST)
    actions = random_actions(env_a, 60)
    trace_a, info_a = rollout(env_a, 11, actions)
    # The second env runs another episode first: the seed alone decides.
    env_b.reset(seed=3)
    env_b.step(actions[0])
    trace_b, info_b = rollout(env_b, 11, actions)
    assert trace_a == trace_b
    assert info_a["trajectory_hash"] == info_b["trajectory_hash"]
    assert info_a["master_seed"] == info_b["master_seed"]
    assert len(info_a["trajectory_hash"]) == 16


def test_the_seed_decides_the_master_seed_and_the_start():
    env = RaceEnv(**FAST)
    starts = {}
    for seed in (0, 1, 2):
        obs, info = env.reset(seed=seed)
        starts[seed] = (info["master_seed"], obs["track"].tobytes())
    assert len({m for m, _ in starts.values()}) == 3
    assert len({t for _, t in starts.values()}) == 3  # the start jitter moved the car
    # Unseeded resets continue the seeded generator's sequence.
    a, b = RaceEnv(**FAST), RaceEnv(**FAST)
    a.reset(seed=5)
    b.reset(seed=5)
    assert a.reset()[1]["master_seed"] == b.reset()[1]["master_seed"]


def test_the_master_seed_rebuilds_the_episode_as_a_plain_race():
    env = RaceEnv(**FAST, **PHYSICAL)
    actions = random_actions(env, 20)
    rollout(env, 9, actions[:5])  # the episode below starts from a used race
    _, info = rollout(env, 4, actions)
    cfg = env.options.race_config(info["master_seed"])
    race = korvo.Race(env.options.track, cfg)
    race.add_car("car", env.options.tier)
    for a in actions[: env.race.step_count // env.options.action_repeat]:
        race.set_actions(np.asarray(a).reshape(1, 2))
        race.step(env.options.action_repeat)
    assert race.trajectory_hash() == info["trajectory_hash"]


def test_action_repeat_equals_as_many_single_steps():
    actions = random_actions(RaceEnv(**FAST), 12)
    coarse = RaceEnv(action_repeat=10, **FAST)
    fine = RaceEnv(action_repeat=1, **FAST)
    coarse.reset(seed=2)
    fine.reset(seed=2)
    for a in actions:
        obs_c, r_c, *_, info_c = coarse.step(a)
        reward = 0.0
        for _ in range(10):
            obs_f, r_f, *_, info_f = fine.step(a)
            reward += r_f
        assert obs_bytes(obs_c) == obs_bytes(obs_f)
        assert info_c["trajectory_hash"] == info_f["trajectory_hash"]
        assert r_c == pytest.approx(reward, abs=1e-12)


@pytest.mark.parametrize(
    "dt, repeat, time_limit, steps",
    [(0.001, 10, 0.05, 5), (0.002, 5, 0.05, 5), (0.0005, 20, 0.1, 10), (0.001, 1, 0.0105, 11)],
)
def test_step_size_and_repeat_set_the_clock_and_the_time_limit(dt, repeat, time_limit, steps):
    env = RaceEnv(dt=dt, action_repeat=repeat, time_limit=time_limit, scan_beams=0)
    env.reset(seed=0)
    for k in range(1, steps + 1):
        _, _, terminated, truncated, info = env.step(np.zeros(2))
        assert env.race.step_count == k * repeat
        assert info["time"] == pytest.approx(k * repeat * dt)
        assert not terminated
        assert truncated == (k == steps)
    with pytest.raises(RuntimeError,
                       match=r"^the episode is over: call reset\(\) before step\(\)$"):
        env.step(np.zeros(2))


def test_scan_options_shape_the_observation():
    env = RaceEnv(scan_beams=5, scan_range=3.0,
                  **{k: v for k, v in FAST.items() if k != "scan_beams"})
    obs, _ = env.reset(seed=0)
    assert obs["scan"].shape == (5,)
    assert env.observation_space["scan"].high.tolist() == [3.0] * 5
    assert np.all(obs["scan"] <= 3.0)
    obs, _ = RaceEnv(scan_beams=0, time_limit=1.0).reset(seed=0)
    assert obs["scan"].shape == (0,)


def test_action_space_is_the_cars_command_bounds_or_normalised():
    params = korvo.VehicleParams()
    params.steer_max, params.accel_max, params.decel_max = 0.3, 5.0, 9.0
    space = RaceEnv(params=params, **FAST, **PHYSICAL).action_space
    assert space.low.tolist() == [-0.3, -9.0]
    assert space.high.tolist() == [0.3, 5.0]
    space = RaceEnv(params=params, **FAST).action_space
    assert space.low.tolist() == [-1.0, -1.0]
    assert space.high.tolist() == [1.0, 1.0]


# steer_max 0.3 rad, accel_max 5, decel_max 9 m/s^2: the normalised action
# and the physical commands it stands for drive the same episode, bit for bit.
@pytest.mark.parametrize(
    "normalised, physical",
    [
        ([0.0, 0.0], [0.0, 0.0]),  # straight wheels, coasting
        ([0.5, 0.5], [0.15, 2.5]),
        ([-1.0, 1.0], [-0.3, 5.0]),
        ([1.0, -1.0], [0.3, -9.0]),  # full brake, by decel_max
        ([0.25, -0.5], [0.075, -4.5]),
        ([2.0, 3.0], [0.6, 15.0]),  # beyond the bounds: the car saturates
    ],
)
def test_normalised_actions_scale_by_the_cars_bounds(normalised, physical):
    params = korvo.VehicleParams()
    params.steer_max, params.accel_max, params.decel_max = 0.3, 5.0, 9.0
    options = dict(FAST, params=params, log_inputs=True)
    traces = []
    for env, actions in ((RaceEnv(**options), [[1.0, 1.0], normalised]),
                         (RaceEnv(**options, **PHYSICAL), [[0.3, 5.0], physical])):
        env.reset(seed=3)
        # Up to speed first, so that braking has something to take off.
        trace = [obs_bytes(env.step(np.array(actions[0]))[0]) for _ in range(20)]
        trace += [obs_bytes(env.step(np.array(actions[1]))[0]) for _ in range(10)]
        traces.append((trace, env.race.trajectory_hash(), env.race.input_log()[-1].tolist()))
    assert traces[0] == traces[1]
    assert traces[1][2] == [physical]  # the race logs the physical commands


@pytest.mark.parametrize("tier", ["L0_Kinematic", "L1_Bicycle", "L2_DoubleTrack"])
def test_braking_from_rest_holds_the_car(tier):
    # accel_cmd -3 m/s^2 for 2 s: at rest, whatever the tier (the L0 and L1
    # models alone would reverse to -6.0 and -5.63 m/s).
    for options, action in ((PHYSICAL, [0.0, -3.0]), ({}, [0.0, -0.25])):
        env = RaceEnv(tier=tier, scan_beams=0, **options)
        env.reset(seed=0)
        for _ in range(200):
            obs, *_ = env.step(np.array(action))
        assert obs["velocity"].tolist() == [0.0, 0.0]
        assert env.race.time == pytest.approx(2.0)


def test_driving_forward_earns_the_progress():
    env = RaceEnv(time_limit=2.0, scan_beams=0, **PHYSICAL)
    _, info = env.reset(seed=0)
    start = info["progress"]
    total = 0.0
    for _ in range(100):
        _, reward, terminated, truncated, info = env.step(np.array([0.0, 2.0]))
        total += reward
        assert not terminated
    assert info["progress"] > start + 0.5
    assert total == pytest.approx(info["progress"] - start, abs=1e-9)


def test_a_contact_ends_the_episode_with_the_penalty():
    env = RaceEnv(time_limit=10.0, scan_beams=0, contact_penalty=7.5, **PHYSICAL)
    _, info = env.reset(seed=0)
    for _ in range(1000):
        progress = info["progress"]
        _, reward, terminated, truncated, info = env.step(np.array([0.4, 8.0]))
        if terminated:
            break
    assert terminated and not truncated
    assert info["status"] == "out"
    assert reward == pytest.approx(info["progress"] - progress - 7.5, abs=1e-12)
    assert env.race.car(0)["contact"]["kind"] == "edge"


def test_completing_the_laps_terminates_without_penalty():
    track = korvo.Track.load("oval")
    env = RaceEnv(track=track, laps=1, time_limit=60.0, scan_beams=0, action_repeat=20, **PHYSICAL)
    policy = korvo.drivers.pure_pursuit.make_policy(track)
    env.reset(seed=0)
    for _ in range(5000):
        action = policy(env.race.observation(0))
        _, reward, terminated, truncated, info = env.step(
            np.clip(action, env.action_space.low, env.action_space.high))
        if terminated or truncated:
            break
    assert terminated and not truncated
    assert info["status"] == "finished" and info["laps"] == 1
    assert reward > -1.0


def test_render_without_a_render_mode_warns():
    env = RaceEnv(**FAST)
    env.reset(seed=0)
    with pytest.warns(UserWarning, match="render_mode='rgb_array'"):
        assert env.render() is None


@pytest.mark.parametrize(
    "action, message",
    [
        (np.zeros(3), r"car 'car' at 0.000 s: action must be \[steer, throttle\], "
                      r"shape \(2,\), got shape \(3,\)"),
        ([0.0, math.inf], r"car 'car' at 0.010 s: action must be finite, got \[0.0, inf\]"),
        ("ab", r"car 'car' at 0.010 s: action must be two numbers \[steer, throttle\], got 'ab'"),
    ],
)
def test_bad_actions_are_named(action, message):
    env = RaceEnv(**FAST)
    with pytest.raises(RuntimeError, match=r"^call reset\(\) before step\(\)$"):
        env.step(np.zeros(2))
    env.reset(seed=0)
    if "0.010 s" in message:
        env.step(np.zeros(2))
    with pytest.raises((ValueError, TypeError), match="^" + message + "$"):
        env.step(action)
    env.step(np.zeros(2))  # the env is still usable


def test_example_prints_the_returns_of_both_drivers():
    example = Path(__file__).resolve().parents[3] / "examples" / "env_drivers.py"
    out = subprocess.run([sys.executable, str(example), "--episodes", "1", "--time-limit", "3"],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    returns = dict(re.findall(r"^\s*(random|pure pursuit)  seed 0: return\s+(-?[\d.]+)",
                              out.stdout, re.M))
    assert set(returns) == {"random", "pure pursuit"}
    assert float(returns["pure pursuit"]) > 5.0  # it drives on along the track

