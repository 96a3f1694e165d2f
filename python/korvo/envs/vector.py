"""Many independent one-car races stepped together, as a Gymnasium vector environment."""

from __future__ import annotations

from typing import Any

import gymnasium as gym
import numpy as np
from gymnasium.vector import AutoresetMode
from gymnasium.vector.utils import batch_space, concatenate, create_empty_array

from korvo.envs import _setup
from korvo.envs.race_env import RaceEnv
from korvo.race import step_races


class RaceVectorEnv(gym.vector.VectorEnv):
    """num_envs copies of RaceEnv, whose races step in one call into C++.

    envs = gymnasium.make_vec("korvo/Race-v0", num_envs=16, vectorization_mode="vector_entry_point")
    envs = korvo.envs.RaceVectorEnv(num_envs=16, track="oval")

    Each env step sets every race's action and runs all the races'
    action_repeat physics steps (cars, projections, laps, contacts, scans)
    in korvo.step_races, without returning to Python between physics steps
    or races. Observations are RaceEnv's, stacked along a first axis of
    length num_envs; actions have shape (num_envs, 2); infos are batched as
    Gymnasium's vector environments batch them.

    The results equal those of gymnasium.vector.SyncVectorEnv over RaceEnv
    with the same options, bit for bit: reset(seed=s) seeds env i with s + i
    (or with seed[i] for a list), and an env whose episode ended is reset,
    without a seed, by the next step (autoreset mode NEXT_STEP), which
    ignores its action and reports reward 0.
    """

    metadata = {"render_modes": ["rgb_array"], "autoreset_mode": AutoresetMode.NEXT_STEP}

    def __init__(self, num_envs: int = 16, render_mode: str | None = None, **options: Any):
        n = _setup._whole("num_envs", num_envs, 1)
        opts = _setup.make_options(**options)
        # The track is read once and shared; every race keeps its own copy.
        options = dict(options, track=opts.track)
        self.envs = [RaceEnv(render_mode=render_mode, **options) for _ in range(n)]
        self.num_envs = n
        self.render_mode = render_mode
        self.options = opts
        self.metadata = dict(self.metadata, render_fps=self.envs[0].metadata["render_fps"])
        self.single_observation_space = self.envs[0].observation_space
        self.single_action_space = self.envs[0].action_space
        self.observation_space = batch_space(self.single_observation_space, n)
        self.action_space = batch_space(self.single_action_space, n)
        self._obs = create_empty_array(self.single_observation_space, n)
        self._autoreset = np.zeros(n, dtype=np.bool_)
        self._started = False

    def reset(self, *, seed: int | list[int | None] | None = None, options: dict | None = None):
        if seed is None:
            seeds = [None] * self.num_envs
        elif isinstance(seed, (int, np.integer)) and not isinstance(seed, bool):
            seeds = [int(seed) + i for i in range(self.num_envs)]
        else:
            seeds = list(seed)
            if len(seeds) != self.num_envs:
                raise ValueError(f"expected {self.num_envs} seeds, one per env, got {len(seeds)}")
        infos: dict[str, Any] = {}
        observations = []
        for i, env in enumerate(self.envs):
            obs, info = env.reset(seed=seeds[i], options=options)
            observations.append(obs)
            infos = self._add_info(infos, info, i)
        self._autoreset[:] = False
        self._started = True
        return concatenate(self.single_observation_space, observations, self._obs), infos

    def step(self, actions):
        if not self._started:
            raise RuntimeError("call reset() before step()")
        a = np.asarray(actions, dtype=np.float64)
        if a.shape != (self.num_envs, 2):
            raise ValueError(f"actions must have shape ({self.num_envs}, 2), one [steer_cmd, accel_cmd] per env, got {a.shape}")
        if not np.all(np.isfinite(a)):
            bad = int(np.flatnonzero(~np.all(np.isfinite(a), axis=1))[0])
            raise ValueError(f"actions must be finite, got {a[bad].tolist()} for env {bad}")

        live = np.flatnonzero(~self._autoreset)
        races = [self.envs[i].race for i in live]
        step_races(races, [self.envs[i]._begin_step(a[i]) for i in live], self.options.action_repeat)

        rewards = np.zeros(self.num_envs)
        terminations = np.zeros(self.num_envs, dtype=np.bool_)
        truncations = np.zeros(self.num_envs, dtype=np.bool_)
        infos: dict[str, Any] = {}
        observations = []
        for i, env in enumerate(self.envs):
            if self._autoreset[i]:
                obs, info = env.reset()
            else:
                obs, rewards[i], terminations[i], truncations[i], info = env._end_step()
            observations.append(obs)
            infos = self._add_info(infos, info, i)
        self._autoreset = terminations | truncations
        obs = concatenate(self.single_observation_space, observations, self._obs)
        return obs, rewards, terminations, truncations, infos

    def render(self):
        return tuple(env.render() for env in self.envs)

    def close_extras(self, **kwargs: Any):
        for env in self.envs:
            env.close()
