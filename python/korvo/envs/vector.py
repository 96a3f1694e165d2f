"""Many independent one-car races stepped together, as a Gymnasium vector environment."""

from __future__ import annotations

from typing import Any

import gymnasium as gym
import numpy as np
from gymnasium.utils import seeding
from gymnasium.vector import AutoresetMode
from gymnasium.vector.utils import batch_space

from korvo._values import whole
from korvo.envs import _common, _episode
from korvo.envs._render import Renderer
from korvo.race import STATUS, step_races

# The info entries in the order RaceEnv gives them, with the dtype of their
# batched arrays (as Gymnasium batches a Python str, int and float).
_INFO_DTYPES = {
    "trajectory_hash": object,
    "agent_trajectory_hash": object,
    "master_seed": np.int64,
    "time": np.float64,
    "progress": np.float64,
    "laps": np.int64,
    "status": object,
}


class RaceVectorEnv(gym.vector.VectorEnv):
    """num_envs independent one-car races, stepped in one call into C++.

    envs = gymnasium.make_vec("korvo/Race-v0", num_envs=16, vectorization_mode="vector_entry_point")
    envs = korvo.envs.RaceVectorEnv(num_envs=16, track="oval")

    Each env step sets every race's action and runs all the races'
    action_repeat physics steps (cars, projections, laps, contacts) in one
    korvo.step_races call, never returning to Python between physics steps or
    races; Python then fills the batched observation row by row. Each race
    is the episode of a korvo.envs.RaceEnv with the same options:
    observations are RaceEnv's stacked along a first axis of length
    num_envs, actions have shape (num_envs, 2), rewards, terminations and
    truncations are arrays, and the info entries are arrays with a "_key"
    mask each, as Gymnasium batches them.

    The results equal those of gymnasium.vector.SyncVectorEnv over RaceEnv
    with the same options, bit for bit: reset(seed=s) seeds env i with s + i
    (or with seed[i] for a list), and an env whose episode ended is reset,
    without a seed, by the next step (autoreset mode NEXT_STEP), which
    ignores its action and reports reward 0.
    """

    metadata = {"render_modes": ["rgb_array"], "autoreset_mode": AutoresetMode.NEXT_STEP}

    def __init__(self, num_envs: int = 16, render_mode: str | None = None, **options: Any):
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode must be None or 'rgb_array', got {render_mode!r}")
        n = whole("num_envs", num_envs, 1)
        self.options = opts = _common.make_options(**options)
        self.num_envs = n
        self.render_mode = render_mode
        self.metadata = dict(self.metadata, render_fps=round(1.0 / opts.control_period))
        self.single_observation_space = _common.observation_space(opts)
        self.single_action_space = _common.action_space(opts.params)
        self.observation_space = batch_space(self.single_observation_space, n)
        self.action_space = batch_space(self.single_action_space, n)
        self.races: list[Any] = [None] * n
        self.master_seeds = np.zeros(n, dtype=np.int64)
        self._rngs: list[np.random.Generator | None] = [None] * n
        self._obs = _episode.empty_observations(opts, n)
        self._progress = np.zeros(n)
        self._steps = np.zeros(n, dtype=np.int64)
        self._autoreset = np.zeros(n, dtype=np.bool_)
        self._renderer: Renderer | None = None
        self._stop: str | None = "call reset() before step()"

    def reset(self, *, seed: int | list[int | None] | None = None,
              options: dict | None = None) -> tuple[dict[str, np.ndarray], dict[str, Any]]:
        if seed is None:
            seeds = [None] * self.num_envs
        elif isinstance(seed, (int, np.integer)) and not isinstance(seed, bool):
            seeds = [int(seed) + i for i in range(self.num_envs)]
        else:
            seeds = list(seed)
            if len(seeds) != self.num_envs:
                raise ValueError(f"expected {self.num_envs} seeds, one per env, got {len(seeds)}")
        worlds = [self._reset_race(i, seeds[i]) for i in range(self.num_envs)]
        self._autoreset[:] = False
        self._stop = None
        return self._observations(), self._infos(worlds)

    def _reset_race(self, i: int, seed: int | None) -> dict:
        """A new episode in race i; the seeding of RaceEnv.reset."""
        if seed is not None or self._rngs[i] is None:
            self._rngs[i], _ = seeding.np_random(seed)
        self.master_seeds[i] = _common.draw_master_seed(self._rngs[i])
        self.races[i] = race = _common.start_race(self.options, self.races[i], int(self.master_seeds[i]), ["car"])
        self._steps[i] = 0
        world = race.observe()
        self._progress[i] = world["progress"][0]
        _episode.write_observation(world, 0, self.options.track, self._obs, i)
        return world

    def step(self, actions: np.ndarray) -> tuple[dict[str, np.ndarray], np.ndarray, np.ndarray,
                                                  np.ndarray, dict[str, Any]]:
        if self._stop is not None:
            raise RuntimeError(self._stop)
        a = np.ascontiguousarray(actions, dtype=np.float64)
        if a.shape != (self.num_envs, 2):
            raise ValueError(
                f"actions must have shape ({self.num_envs}, 2), one [steer_cmd, accel_cmd] per env, got {a.shape}"
            )
        finite = np.all(np.isfinite(a), axis=1)
        if not np.all(finite):
            bad = int(np.flatnonzero(~finite)[0])
            raise ValueError(f"actions must be finite, got {a[bad].tolist()} for env {bad}")

        opts = self.options
        live = ~self._autoreset
        races = [race for race, racing in zip(self.races, live) if racing]
        try:
            step_races(races, list(a[live].reshape(-1, 1, 2)), opts.action_repeat)
        except BaseException:
            # Ctrl-C within the physics: some races are short of the env step.
            self._stop = _common.INTERRUPTED
            raise

        worlds = []
        for i, race in enumerate(self.races):
            if live[i]:
                world = race.observe()
                _episode.write_observation(world, 0, opts.track, self._obs, i)
                worlds.append(world)
            else:
                worlds.append(self._reset_race(i, None))
        # The step results of every race at once; races just reset report
        # reward 0 and go on.
        progress = np.array([world["progress"][0] for world in worlds])
        status = np.array([world["status"][0] for world in worlds])
        self._steps += live
        rewards, terminations, truncations = _episode.step_results(opts, progress, self._progress, status, self._steps)
        rewards = np.where(live, rewards, 0.0)
        terminations &= live
        truncations &= live
        self._progress = progress
        self._autoreset = terminations | truncations
        return self._observations(), rewards, terminations, truncations, self._infos(worlds)

    def _observations(self) -> dict[str, np.ndarray]:
        return {key: value.copy() for key, value in self._obs.items()}

    def _infos(self, worlds: list[dict]) -> dict[str, np.ndarray]:
        """RaceEnv's info of every race, batched with every mask set."""
        n = self.num_envs
        columns = {key: np.empty(n, dtype=dtype) for key, dtype in _INFO_DTYPES.items()}
        for i, (race, world) in enumerate(zip(self.races, worlds)):
            race_hash = race.trajectory_hash()
            columns["trajectory_hash"][i] = race_hash
            columns["agent_trajectory_hash"][i] = race.agent_trajectory_hash(0)
            columns["time"][i] = world["time"]
            columns["progress"][i] = world["progress"][0]
            columns["laps"][i] = world["laps"][0]
            columns["status"][i] = STATUS[int(world["status"][0])]
        columns["master_seed"][:] = self.master_seeds
        infos: dict[str, np.ndarray] = {}
        for key, column in columns.items():
            infos[key] = column
            infos["_" + key] = np.ones(n, dtype=np.bool_)
        return infos

    def render(self) -> tuple[np.ndarray, ...] | None:
        if self.render_mode is None:
            gym.logger.warn("render() needs render_mode='rgb_array' when the environment is made")
            return None
        if self.races[0] is None:
            raise RuntimeError("call reset() before render()")
        if self._renderer is None:
            self._renderer = Renderer(self.options.track)
        return tuple(self._renderer.draw(race) for race in self.races)

    def close_extras(self, **kwargs: Any) -> None:
        self.races = [None] * self.num_envs
        self._renderer = None
        self._stop = "call reset() before step()"
