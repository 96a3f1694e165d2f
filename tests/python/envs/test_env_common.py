"""What the three environments share: options and their errors, rendering,
freeing, Ctrl-C, and an import of korvo that leaves the RL libraries out."""

import math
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
        (dict(tier="L9"), ValueError, "tier must be a korvo.Tier or one of L0_Kinematic, L1_Bicycle, L2_DoubleTrack, L3_Extended, got 'L9'"),
        (dict(params={}), TypeError, "params must be a korvo.VehicleParams, got dict"),
        (dict(params=BAD_PARAMS), ValueError, "mass must be positive [kg]"),
        (dict(tier="L3_Extended"), ValueError, "Tier L3_Extended is not implemented yet"),
        (dict(track=3), TypeError, "track must be a korvo.Track, a shipped track's name or a CSV path, got int"),
        (dict(track="nowhere"), FileNotFoundError, "no track file or shipped track named 'nowhere'"),
        (dict(render_mode="human"), ValueError, "render_mode must be None or 'rgb_array', got 'human'"),
        (dict(log_inputs=1), TypeError, "log_inputs must be True or False, got int"),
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


@pytest.mark.parametrize(
    "make, action",
    [
        (lambda **o: RaceEnv(**o), np.zeros(2)),
        (lambda **o: RaceVectorEnv(num_envs=2, **o), np.zeros((2, 2))),
        (lambda **o: RaceParallelEnv(n_cars=2, **o), {"car_0": np.zeros(2), "car_1": np.zeros(2)}),
    ],
)
def test_ctrl_c_within_a_step_stops_the_episode(make, action):
    env = make(action_repeat=10**7, time_limit=1e9, scan_beams=0)
    env.reset(seed=0)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(KeyboardInterrupt):
            env.step(action)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    races = env.races if isinstance(env, RaceVectorEnv) else [env.race]
    assert 0 < races[0].step_count < 10**7  # stopped at a physics step boundary
    with pytest.raises(RuntimeError, match=r"^the last step was interrupted: call reset\(\) before step\(\)$"):
        env.step(action)
    env.reset(seed=0)
    assert all(race.step_count == 0 for race in (env.races if isinstance(env, RaceVectorEnv) else [env.race]))
