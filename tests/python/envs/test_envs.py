"""The reinforcement-learning environments: the interfaces' own checkers,
seeds, options, rewards, the vector form against single environments, and
the errors users see."""

import math
import re
import signal
import subprocess
import sys
import weakref
from pathlib import Path

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")

import korvo  # noqa: E402
import korvo.drivers.pure_pursuit  # noqa: E402
import korvo.envs  # noqa: E402
from gymnasium.utils.env_checker import check_env  # noqa: E402
from korvo.envs import RaceEnv, RaceParallelEnv, RaceVectorEnv  # noqa: E402
from pettingzoo.test import parallel_api_test, parallel_seed_test  # noqa: E402

# The actions are the physical commands by design; the checker recommends
# normalised ones (gymnasium.wrappers.RescaleAction gives them).
PHYSICAL_ACTIONS = pytest.mark.filterwarnings("ignore:.*symmetric and normalized space:UserWarning")

BAD_PARAMS = korvo.VehicleParams()
BAD_PARAMS.mass = -1.0

# Short episodes keep the checkers quick; the physics is the default.
FAST = dict(time_limit=0.5, scan_beams=16)


def obs_bytes(obs):
    """Every observation entry's bit pattern, for bit-for-bit comparisons."""
    return {k: (v.dtype.str, v.shape, v.tobytes()) for k, v in obs.items()}


def rollout(env, seed, actions):
    obs, info = env.reset(seed=seed)
    trace = [obs_bytes(obs)]
    for a in actions:
        obs, reward, terminated, truncated, info = env.step(a)
        trace.append((obs_bytes(obs), reward, terminated, truncated))
        if terminated or truncated:
            break
    return trace, info


def random_actions(env, n, seed=7):
    space = env.action_space
    space.seed(seed)
    return [space.sample() for _ in range(n)]


# --- The interfaces' own checkers -------------------------------------------------------


@PHYSICAL_ACTIONS
@pytest.mark.parametrize(
    "render_mode, options",
    [(None, dict(FAST)), ("rgb_array", dict(FAST, track="technical", tier="L2_DoubleTrack"))],
)
def test_race_env_passes_gymnasium_checker(render_mode, options):
    # Made through the registered id, so that the checker can also try the
    # other render modes the environment declares in its metadata.
    env = gym.make("korvo/Race-v0", render_mode=render_mode, **options)
    assert isinstance(env.unwrapped, RaceEnv)
    assert env.unwrapped.options.tier == korvo.Tier.__members__[options.get("tier", "L1_Bicycle")]
    check_env(env.unwrapped, skip_render_check=False)


def test_parallel_env_passes_pettingzoo_api_test():
    parallel_api_test(RaceParallelEnv(n_cars=3, **FAST), num_cycles=200)


def test_parallel_env_passes_pettingzoo_seed_test():
    parallel_seed_test(lambda: RaceParallelEnv(n_cars=3, **FAST), num_cycles=100)


def test_importing_korvo_leaves_the_rl_libraries_out():
    code = "import sys, korvo; print(sorted({'gymnasium', 'pettingzoo'} & set(sys.modules)))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


# --- Seeds -------------------------------------------------------------------------------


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
    env = RaceEnv(**FAST)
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


# --- Options ------------------------------------------------------------------------------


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
    with pytest.raises(RuntimeError, match=r"^the episode is over: call reset\(\) before step\(\)$"):
        env.step(np.zeros(2))


def test_scan_options_shape_the_observation():
    env = RaceEnv(scan_beams=5, scan_range=3.0, **{k: v for k, v in FAST.items() if k != "scan_beams"})
    obs, _ = env.reset(seed=0)
    assert obs["scan"].shape == (5,)
    assert env.observation_space["scan"].high.tolist() == [3.0] * 5
    assert np.all(obs["scan"] <= 3.0)
    obs, _ = RaceEnv(scan_beams=0, time_limit=1.0).reset(seed=0)
    assert obs["scan"].shape == (0,)


def test_action_space_is_the_cars_command_bounds():
    params = korvo.VehicleParams()
    params.steer_max, params.accel_max, params.decel_max = 0.3, 5.0, 9.0
    space = RaceEnv(params=params, **FAST).action_space
    assert space.low.tolist() == [-0.3, -9.0]
    assert space.high.tolist() == [0.3, 5.0]


# --- Rewards and termination --------------------------------------------------------------


def test_driving_forward_earns_the_progress():
    env = RaceEnv(time_limit=2.0, scan_beams=0)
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
    env = RaceEnv(time_limit=10.0, scan_beams=0, contact_penalty=7.5)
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
    env = RaceEnv(track=track, laps=1, time_limit=60.0, scan_beams=0, action_repeat=20)
    policy = korvo.drivers.pure_pursuit.make_policy(track)
    env.reset(seed=0)
    for _ in range(5000):
        action = policy(env.race.observation(0))
        _, reward, terminated, truncated, info = env.step(np.clip(action, env.action_space.low, env.action_space.high))
        if terminated or truncated:
            break
    assert terminated and not truncated
    assert info["status"] == "finished" and info["laps"] == 1
    assert reward > -1.0


# --- Several cars --------------------------------------------------------------------------


def test_a_car_out_leaves_the_agents_and_the_others_race_on():
    env = RaceParallelEnv(n_cars=2, time_limit=5.0, scan_beams=8)
    obs, infos = env.reset(seed=1)
    assert env.agents == ["car_0", "car_1"]
    for _ in range(500):
        actions = {"car_0": np.array([0.4, 8.0]), "car_1": np.array([0.0, 0.0])}
        obs, rewards, terms, truncs, infos = env.step({a: actions[a] for a in env.agents})
        if terms.get("car_0"):
            break
    assert terms == {"car_0": True, "car_1": False}
    assert rewards["car_0"] < -9.0
    assert env.agents == ["car_1"]
    obs, rewards, terms, truncs, infos = env.step({"car_1": np.zeros(2)})
    assert set(obs) == {"car_1"}
    assert infos["car_1"]["status"] == "racing"


# --- The vector form -----------------------------------------------------------------------


def test_vector_env_equals_single_envs_through_autoresets():
    n, options = 3, dict(time_limit=0.6, scan_beams=12)
    vec = RaceVectorEnv(num_envs=n, **options)
    sync = gym.vector.SyncVectorEnv([lambda: RaceEnv(**options) for _ in range(n)])
    rng = np.random.default_rng(0)
    low, high = vec.single_action_space.low, vec.single_action_space.high
    obs_v, info_v = vec.reset(seed=21)
    obs_s, info_s = sync.reset(seed=21)
    ends = {"terminated": 0, "truncated": 0}
    for _ in range(150):
        assert obs_bytes(obs_v) == obs_bytes(obs_s)
        assert info_v.keys() == info_s.keys()
        for key in info_v:
            assert info_v[key].dtype == info_s[key].dtype, key
            np.testing.assert_array_equal(info_v[key], info_s[key])
        # env 0 drives at random, env 1 turns hard into the edge, env 2 stands
        actions = np.array([rng.uniform(low, high), high, [0.0, 0.0]])
        obs_v, r_v, te_v, tr_v, info_v = vec.step(actions)
        obs_s, r_s, te_s, tr_s, info_s = sync.step(actions)
        assert r_v.tobytes() == r_s.tobytes()
        assert te_v.tolist() == te_s.tolist() and tr_v.tolist() == tr_s.tolist()
        ends["terminated"] += int(te_v.sum())
        ends["truncated"] += int(tr_v.sum())
    # both ways an episode ends went through the autoreset
    assert ends["terminated"] >= 2 and ends["truncated"] >= 2, ends


def test_make_vec_uses_the_vector_env():
    envs = gym.make_vec("korvo/Race-v0", num_envs=4, vectorization_mode="vector_entry_point", **FAST)
    assert isinstance(envs, RaceVectorEnv)
    obs, info = envs.reset(seed=0)
    assert obs["scan"].shape == (4, 16)
    assert obs["track"].shape == (4, 3)
    assert len(set(info["master_seed"])) == 4
    envs.close()


# --- Rendering ------------------------------------------------------------------------------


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


def test_render_without_a_render_mode_warns():
    env = RaceEnv(**FAST)
    env.reset(seed=0)
    with pytest.warns(UserWarning, match="render_mode='rgb_array'"):
        assert env.render() is None


# --- Errors ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "options, error, message",
    [
        (dict(action_repeat=0), ValueError, "action_repeat must be at least 1, got 0"),
        (dict(action_repeat=2.5), TypeError, "action_repeat must be a whole number, got float"),
        (dict(dt=-0.001), ValueError, "dt must be positive, got -0.001"),
        (dict(dt=math.nan), ValueError, "dt must be finite, got nan"),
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


@pytest.mark.parametrize(
    "action, message",
    [
        (np.zeros(3), r"action of the car must be \[steer_cmd, accel_cmd\], shape \(2,\), got shape \(3,\)"),
        ([0.0, math.inf], r"action of the car must be finite, got \[0.0, inf\]"),
    ],
)
def test_bad_actions_are_named(action, message):
    env = RaceEnv(**FAST)
    with pytest.raises(RuntimeError, match=r"^call reset\(\) before step\(\)$"):
        env.step(np.zeros(2))
    env.reset(seed=0)
    with pytest.raises(ValueError, match="^" + message + "$"):
        env.step(action)
    env.step(np.zeros(2))  # the env is still usable


def test_bad_parallel_actions_are_named():
    env = RaceParallelEnv(n_cars=2, **FAST)
    with pytest.raises(RuntimeError, match=r"^call reset\(\) before step\(\)$"):
        env.step({})
    env.reset(seed=0)
    cases = [
        ({"car_0": np.zeros(2)}, KeyError, "no action for car_1"),
        ({"car_0": np.zeros(2), "car_1": np.zeros(2), "car_7": np.zeros(2)}, KeyError,
         "action for 'car_7', which is not among the live agents ['car_0', 'car_1']"),
        ({"car_0": np.zeros(2), "car_1": [1.0]}, ValueError,
         "action of car_1 must be [steer_cmd, accel_cmd], shape (2,), got shape (1,)"),
        ([np.zeros(2)] * 2, TypeError, "actions must be a dict from agent to action, got list"),
    ]
    for actions, error, message in cases:
        with pytest.raises(error) as e:
            env.step(actions)
        assert message in str(e.value)
    assert env.race.step_count == 0
    with pytest.raises(KeyError, match="no agent 'car_2'; the agents are car_0, car_1"):
        env.action_space("car_2")


def test_bad_vector_actions_are_named():
    envs = RaceVectorEnv(num_envs=2, **FAST)
    with pytest.raises(RuntimeError, match=r"^call reset\(\) before step\(\)$"):
        envs.step(np.zeros((2, 2)))
    envs.reset(seed=0)
    with pytest.raises(ValueError, match=r"^actions must have shape \(2, 2\), one \[steer_cmd, accel_cmd\] per env, got \(2,\)$"):
        envs.step(np.zeros(2))
    with pytest.raises(ValueError, match=r"^actions must be finite, got \[nan, 0.0\] for env 1$"):
        envs.step(np.array([[0.0, 0.0], [math.nan, 0.0]]))
    with pytest.raises(ValueError, match="^expected 2 seeds, one per env, got 3$"):
        envs.reset(seed=[1, 2, 3])
    assert all(race.step_count == 0 for race in envs.races)


# --- The example -----------------------------------------------------------------------------


def test_example_prints_the_returns_of_both_drivers():
    example = Path(__file__).resolve().parents[3] / "examples" / "env_drivers.py"
    out = subprocess.run([sys.executable, str(example), "--episodes", "1", "--time-limit", "3"],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    returns = dict(re.findall(r"^\s*(random|pure pursuit)  seed 0: return\s+(-?[\d.]+)", out.stdout, re.M))
    assert set(returns) == {"random", "pure pursuit"}
    assert float(returns["pure pursuit"]) > 5.0  # it drives on along the track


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


def test_the_readmes_three_lines_start_an_env():
    readme = (Path(__file__).resolve().parents[3] / "README.md").read_text()
    block = re.search(r"Three lines start one:\n\n```python\n(.*?)```", readme, re.S).group(1)
    assert len(block.strip().splitlines()) == 3
    scope: dict = {}
    exec(block, scope)
    assert isinstance(scope["env"].unwrapped, RaceEnv)
    assert scope["env"].observation_space.contains(scope["obs"])
    assert len(scope["info"]["trajectory_hash"]) == 16
