"""The vector environment: bit for bit what single environments give,
through autoresets; gymnasium.make_vec; the errors users see."""

import math
import threading

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")

from env_testing import FAST, PHYSICAL_ACTIONS, obs_bytes  # noqa: E402

import korvo  # noqa: E402
from korvo.envs import RaceEnv, RaceVectorEnv  # noqa: E402


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_vector_env_equals_single_envs_through_autoresets(threads):
    n, options = 3, dict(time_limit=0.6, scan_beams=12, scan_noise=0.02)
    vec = RaceVectorEnv(num_envs=n, threads=threads, **options)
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


@PHYSICAL_ACTIONS
@pytest.mark.parametrize("env_id, scale, threads",
                         [("korvo/Race-v1", "normalised", 1), ("korvo/Race-v1", "normalised", 2),
                          ("korvo/Race-v0", "physical", 3)])
def test_make_vec_uses_the_vector_env_and_keeps_to_its_spaces(env_id, scale, threads):
    envs = gym.make_vec(env_id, num_envs=4, vectorization_mode="vector_entry_point",
                        threads=threads, **FAST)
    assert isinstance(envs, RaceVectorEnv) and envs.threads == threads
    assert envs.options.action_scale.name == scale
    obs, info = envs.reset(seed=0)
    assert obs["scan"].shape == (4, 16)
    assert obs["track"].shape == (4, 3)
    assert len(set(info["master_seed"])) == 4
    # Random actions through episode ends and autoresets: every batch of
    # observations lies in the batched space, the rest has the batch's shape.
    envs.action_space.seed(1)
    ends = 0
    for _ in range(60):
        obs, rewards, terminated, truncated, info = envs.step(envs.action_space.sample())
        assert envs.observation_space.contains(obs)
        assert rewards.shape == terminated.shape == truncated.shape == (4,)
        assert rewards.dtype == np.float64 and terminated.dtype == truncated.dtype == np.bool_
        ends += int((terminated | truncated).sum())
    assert ends >= 4
    envs.close()


def circle(radius=2.5, width=0.8, points=96):
    a = np.linspace(0.0, 2.0 * np.pi, points, endpoint=False)
    w = np.full(points, width)
    return korvo.Track.from_points(radius * np.cos(a), radius * np.sin(a), w, w, "circle")


def test_threads_give_the_same_bits_through_laps_contacts_and_noisy_scans():
    # Five races on a 16 m circle: four follow the centre line from the
    # observation alone and finish a lap in about 5.5 s, the last steers off
    # into the edge (and is reset, again and again).
    options = dict(track=circle(), laps=1, time_limit=8.0, scan_beams=32, scan_noise=0.05)
    runs = []
    for threads in (1, 2, 3):
        envs = RaceVectorEnv(num_envs=5, threads=threads, **options)
        obs, _ = envs.reset(seed=4)
        trace, statuses = [], set()
        for _ in range(600):
            s, d, heading_error = obs["track"].T
            steer = np.clip(0.32 - 2.0 * heading_error - 1.5 * d, -1.0, 1.0)
            throttle = np.where(obs["velocity"][:, 0] < 3.0, 0.5, 0.0)
            actions = np.stack([steer, throttle], axis=1)
            actions[4] = [1.0, 1.0]
            obs, rewards, terminated, truncated, info = envs.step(actions)
            trace.append((obs_bytes(obs), rewards.tobytes(), terminated.tobytes(),
                          truncated.tobytes(), tuple(info["trajectory_hash"])))
            statuses.update(info["status"][terminated])
        runs.append(trace)
        envs.close()
    assert statuses == {"finished", "out"}
    assert runs[0] == runs[1] == runs[2]


def test_vector_envs_in_python_threads_give_the_bits_of_one_run_alone():
    # Each env steps without the interpreter lock, so two threads run at once;
    # neither changes what the other computes.
    options = dict(time_limit=0.3, scan_beams=32, scan_noise=0.02)

    def run(threads, out):
        envs = RaceVectorEnv(num_envs=4, threads=threads, **options)
        obs, _ = envs.reset(seed=8)
        trace = [obs_bytes(obs)]
        for k in range(60):
            actions = np.tile([[0.3 * np.sin(0.1 * k), 0.6]], (4, 1))
            obs, rewards, *_ = envs.step(actions)
            trace.append((obs_bytes(obs), rewards.tobytes()))
        out.append(trace)

    alone: list = []
    run(1, alone)
    together: list = []
    workers = [threading.Thread(target=run, args=(t, together)) for t in (2, 1)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert together == [alone[0], alone[0]]


def test_bad_vector_actions_are_named():
    envs = RaceVectorEnv(num_envs=2, **FAST)
    with pytest.raises(RuntimeError, match=r"^call reset\(\) before step\(\)$"):
        envs.step(np.zeros((2, 2)))
    envs.reset(seed=0)
    with pytest.raises(ValueError, match=r"^actions must have shape \(2, 2\), "
                                         r"one \[steer, throttle\] per env, got \(2,\)$"):
        envs.step(np.zeros(2))
    with pytest.raises(ValueError, match=r"^env 1: car 'car' at 0.000 s: "
                                         r"action must be finite, got \[nan, 0.0\]$"):
        envs.step(np.array([[0.0, 0.0], [math.nan, 0.0]]))
    with pytest.raises(ValueError, match="^expected 2 seeds, one per env, got 3$"):
        envs.reset(seed=[1, 2, 3])
    assert all(race.step_count == 0 for race in envs.races)
