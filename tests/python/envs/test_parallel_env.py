"""The several-car environment under PettingZoo's parallel API: its own
tests, cars leaving the agents, and the errors users see."""

import math

import numpy as np
import pytest

pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")

from env_testing import FAST, PHYSICAL  # noqa: E402
from pettingzoo.test import parallel_api_test, parallel_seed_test  # noqa: E402

from korvo.envs import RaceParallelEnv  # noqa: E402


def test_parallel_env_passes_pettingzoo_api_test():
    parallel_api_test(RaceParallelEnv(n_cars=3, **FAST), num_cycles=200)


def test_parallel_env_passes_pettingzoo_seed_test():
    parallel_seed_test(lambda: RaceParallelEnv(n_cars=3, **FAST), num_cycles=100)


def test_a_car_out_leaves_the_agents_and_the_others_race_on():
    env = RaceParallelEnv(n_cars=2, time_limit=5.0, scan_beams=8, **PHYSICAL)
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
         "car 'car_1' at 0.000 s: action must be [steer, throttle], shape (2,), got shape (1,)"),
        ({"car_0": [math.nan, 0.0], "car_1": np.zeros(2)}, ValueError,
         "car 'car_0' at 0.000 s: action must be finite, got [nan, 0.0]"),
        ([np.zeros(2)] * 2, TypeError, "actions must be a dict from agent to action, got list"),
    ]
    for actions, error, message in cases:
        with pytest.raises(error) as e:
            env.step(actions)
        assert message in str(e.value)
    assert env.race.step_count == 0
    with pytest.raises(KeyError, match="no agent 'car_2'; the agents are car_0, car_1"):
        env.action_space("car_2")
