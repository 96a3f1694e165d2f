"""What the three environments share: options and their errors, rendering,
freeing, Ctrl-C, and an import of korvo that leaves the RL libraries out."""

import math
import os
import re
import signal
import subprocess
import sys
import weakref

import numpy as np
import pytest

pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")

from env_testing import BAD_PARAMS, FAST  # noqa: E402

from korvo.envs import RaceEnv, RaceParallelEnv, RaceVectorEnv  # noqa: E402


def test_importing_korvo_leaves_the_rl_libraries_out():
    code = "import sys, korvo; print(sorted({'gymnasium', 'pettingzoo'} & set(sys.modules)))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


@pytest.mark.parametrize(
    "options, error, message",
    [
        (dict(action_repeat=0), ValueError, "action_repeat must be at least 1, got 0"),
        (dict(action_repeat=2.5), TypeError, "action_repeat must be a whole number, got float"),
        (dict(dt=-0.001), ValueError, "dt must be positive, got -0.001"),
        (dict(dt=math.nan), ValueError, "dt must be a finite number, got nan"),
        (dict(time_limit=0.0), ValueError, "time_limit must be positive, got 0.0"),
        (dict(scan_beams=-1), ValueError, "scan_beams must be at least 0, got -1"),
        (dict(contact_penalty=-1.0), ValueError, "contact_penalty must be at least 0.0, got -1.0"),
        (dict(tier="L9"), ValueError, "tier must be a korvo.Tier or one of L0_Kinematic, "
         "L1_Bicycle, L2_DoubleTrack, L3_Extended, got 'L9'"),
        (dict(params={}), TypeError, "params must be a korvo.VehicleParams, got dict"),
        (dict(params=BAD_PARAMS), ValueError, "mass must be positive [kg]"),
        (dict(tier="L3_Extended"), ValueError, "Tier L3_Extended is not implemented yet"),
        (dict(track=3), TypeError,
         "track must be a korvo.Track, a shipped track's name or a CSV path, got int"),
        (dict(track="nowhere"), FileNotFoundError,
         "no track file or shipped track named 'nowhere'"),
        (dict(render_mode="human"), ValueError,
         "render_mode must be None or 'rgb_array', got 'human'"),
        (dict(log_inputs=1), TypeError, "log_inputs must be True or False, got int"),
        # Options the race itself would refuse only at the first reset or step.
        (dict(scan_fov=100.0), ValueError, "scan_fov must be at most 2 pi [rad], got 100.0"),
        (dict(scan_fov=0.0), ValueError, "scan_fov must be positive, got 0.0"),
        (dict(start_jitter=1.5), ValueError, "start_jitter must be below 1.0, got 1.5"),
        (dict(action_repeat=2**70), ValueError,
         f"action_repeat must be at most {2**63 - 1}, got {2**70}"),
        (dict(laps=2**40), ValueError, f"laps must be at most {2**32 - 1}, got {2**40}"),
        (dict(scan_beams=2**62), ValueError, f"scan_beams must be at most 65536, got {2**62}"),
        (dict(scan_range=math.inf), ValueError, "scan_range must be a finite number, got inf"),
        (dict(scan_noise="0.1"), TypeError, "scan_noise must be a number, got str '0.1'"),
        (dict(action_scale="raw"), ValueError,
         "action_scale must be 'normalised' or 'physical', got 'raw'"),
    ],
)
def test_bad_options_are_named(options, error, message):
    for make in (RaceEnv, RaceParallelEnv, RaceVectorEnv):
        with pytest.raises(error, match="^" + re.escape(message)):
            make(**options)


def test_bad_counts_are_named():
    with pytest.raises(ValueError, match="^n_cars must be at least 1, got 0$"):
        RaceParallelEnv(n_cars=0)
    with pytest.raises(ValueError, match="^num_envs must be at least 1, got 0$"):
        RaceVectorEnv(num_envs=0)
    with pytest.raises(ValueError, match="^threads must be at least 1, got 0$"):
        RaceVectorEnv(num_envs=2, threads=0)
    with pytest.raises(TypeError, match="^threads must be a whole number, got str 'all'$"):
        RaceVectorEnv(num_envs=2, threads="all")
    assert RaceVectorEnv(num_envs=2, threads=None).threads == len(os.sched_getaffinity(0))


def test_extreme_but_valid_options_make_a_working_env():
    # An episode longer than any step count is simply never truncated.
    env = RaceEnv(dt=1e-300, time_limit=1e300, scan_beams=0)
    assert env.options.max_env_steps == 2**63 - 1
    env.reset(seed=0)
    _, _, terminated, truncated, _ = env.step(env.action_space.sample())
    assert not (terminated or truncated)


def test_render_draws_the_track_and_the_car():
    env = RaceEnv(render_mode="rgb_array", **FAST)
    env.reset(seed=0)
    img = env.render()
    assert img.dtype == np.uint8 and img.ndim == 3 and img.shape[2] == 3
    renderer = env._renderer
    st = env.race.state(0)
    col, row = renderer.picture.px(np.array([st.pos.x, st.pos.y]))
    assert tuple(img[int(row), int(col)]) == (220, 40, 40)
    assert np.all(img[-1, -1] == (46, 102, 52))  # grass in the margin
    frames = RaceVectorEnv(num_envs=2, render_mode="rgb_array", **FAST)
    frames.reset(seed=0)
    assert [f.shape for f in frames.render()] == [img.shape] * 2
    par = RaceParallelEnv(n_cars=2, render_mode="rgb_array", **FAST)
    par.reset(seed=0)
    assert par.render().shape == img.shape


@pytest.mark.parametrize("make", [RaceEnv, RaceParallelEnv, RaceVectorEnv])
def test_envs_are_freed(make, collect):
    env = make(**FAST)
    env.reset(seed=0)
    if isinstance(env, RaceParallelEnv):
        env.action_space("car_0"), env.observation_space("car_1")
    ref = weakref.ref(env)
    del env
    collect()
    assert ref() is None


IN_USE = ("in use by a call running without the interpreter lock (korvo.run, korvo.record, "
          "korvo.step_races, Race.step, ...); wait for it to return")


@pytest.mark.parametrize(
    "make, action",
    [
        (lambda **o: RaceEnv(**o), np.zeros(2)),
        (lambda **o: RaceVectorEnv(num_envs=2, **o), np.zeros((2, 2))),
        (lambda **o: RaceVectorEnv(num_envs=3, threads=2, **o), np.zeros((3, 2))),
        (lambda **o: RaceParallelEnv(n_cars=2, **o), {"car_0": np.zeros(2), "car_1": np.zeros(2)}),
    ],
)
def test_ctrl_c_within_a_step_stops_the_episode(make, action):
    env = make(action_repeat=10**7, time_limit=1e9, scan_beams=0)
    env.reset(seed=0)
    races = env.races if isinstance(env, RaceVectorEnv) else [env.race]
    refused = {}

    def interrupt(signum, frame):
        # Runs inside the step, which lends the lock to the check for Ctrl-C:
        # the env's races and arrays are in use, so stepping the same env
        # again, or reading its arrays, is refused rather than racing the call.
        for name, attempt in [("step", lambda: env.step(action)),
                              ("arrays", lambda: env._episodes.arrays.rewards)]:
            try:
                attempt()
            except RuntimeError as e:
                refused[name] = str(e)
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(KeyboardInterrupt):
            env.step(action)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert refused == {"step": "korvo: this Race is " + IN_USE,
                       "arrays": "korvo: this EpisodeArrays is " + IN_USE}
    # Stopped at one physics step boundary, every race at the same one.
    counts = {race.step_count for race in races}
    assert len(counts) == 1 and 0 < counts.pop() < 10**7
    with pytest.raises(RuntimeError,
                       match=r"^the last step was interrupted: call reset\(\) before step\(\)$"):
        env.step(action)
    env.reset(seed=0)
    assert all(race.step_count == 0 for race in races)


def test_the_episode_call_refuses_what_does_not_fit_its_arrays():
    from korvo import _world

    env = RaceVectorEnv(num_envs=2, **FAST)
    env.reset(seed=0)
    ep = env._episodes
    cases = [
        (env.races, np.zeros(4), ValueError, "korvo_world: actions must have shape (rows, 2)"),
        (env.races, np.zeros((3, 2)), ValueError, "korvo_world: expected 2 actions, got 3"),
        (env.races[:1], np.zeros((2, 2)), ValueError, "korvo_world: expected 2 races, got 1"),
        ([env.races[0], None], np.zeros((2, 2)), ValueError, "korvo_world: races must not be None"),
        ([env.races[0], RaceEnv(scan_beams=3).race], np.zeros((2, 2)), ValueError,
         "korvo_world: race 1 has 1 cars and 3 beams, expected 1 and 16"),
        (env.races, np.zeros((2, 2)), ValueError, "threads must be from 1 to 256, got 0"),
        ([env.races[0], env.races[0]], np.zeros((2, 2)), ValueError,
         "korvo_world: a race appears more than once in races"),
        ([env.races[0], "race"], np.zeros((2, 2)), TypeError,
         "races must be korvo.Race objects, got str at index 1"),
    ]
    for races, actions, error, message in cases:
        threads = 0 if "threads" in message else 1
        with pytest.raises(error, match="^" + re.escape(message)):
            _world.step_episodes(races, actions, ep.rules, ep.arrays, threads=threads)
    assert [race.step_count for race in env.races] == [0, 0]
    # Races from a generator are held for the call.
    _world.step_episodes((race for race in env.races), np.zeros((2, 2)), ep.rules, ep.arrays)
    assert [race.step_count for race in env.races] == [10, 10]
    hashes = [race.trajectory_hash() for race in env.races]
    assert _world.trajectory_hashes(iter(env.races)) == hashes
    with pytest.raises(ValueError, match="^korvo_world: races must not be None$"):
        _world.trajectory_hashes([None])
