"""The vector environment: bit for bit what single environments give,
through autoresets; gymnasium.make_vec; the errors users see."""

import math

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")

from env_testing import FAST, obs_bytes  # noqa: E402
from korvo.envs import RaceEnv, RaceVectorEnv  # noqa: E402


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
