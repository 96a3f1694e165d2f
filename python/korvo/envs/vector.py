"""Many independent one-car races stepped together, as a Gymnasium vector environment."""

from __future__ import annotations

from typing import Any

import gymnasium as gym
import numpy as np
from gymnasium.utils import seeding
from gymnasium.vector import AutoresetMode
from gymnasium.vector.utils import batch_space

from korvo import _world
from korvo.envs import _common, _episode
from korvo.envs._render import Renderer


class RaceVectorEnv(gym.vector.VectorEnv):
    """num_envs independent one-car races, stepped in one call into C++.

    envs = gymnasium.make_vec("korvo/Race-v1", num_envs=16, vectorization_mode="vector_entry_point")
    envs = korvo.envs.RaceVectorEnv(num_envs=16, track="oval", threads=2)

    Each env step is one call into C++ (korvo._world.step_episodes): it sets
    every race's action, runs all the races' action_repeat physics steps
    (cars, projections, laps, contacts), writes the observations, rewards,
    terminations and truncations of all races into preallocated arrays, and
    resets the races whose episode ended in the step before, never returning
    to Python between physics steps or races. `threads` (default 1; None:
    one per core this process may use) splits the races over that many
    threads; the results are bit for bit the same for every count.

    Each race is the episode of a korvo.envs.RaceEnv with the same options:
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

    def __init__(self, num_envs: int = 16, render_mode: str | None = None,
                 threads: int | None = 1, **options: Any):
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode must be None or 'rgb_array', got {render_mode!r}")
        n = _common._whole("num_envs", num_envs, 1)
        self.threads = _common.threads(threads)
        self.options = opts = _common.make_options(**options)
        self.num_envs = n
        self.render_mode = render_mode
        self.metadata = dict(self.metadata, render_fps=round(1.0 / opts.control_period))
        self.single_observation_space = _common.observation_space(opts)
        self.single_action_space = _common.action_space(opts)
        self.observation_space = batch_space(self.single_observation_space, n)
        self.action_space = batch_space(self.single_action_space, n)
        # Built now, so that a set-up the race refuses fails here.
        self.races = [_common.make_race(opts, ["car"]) for _ in range(n)]
        self.master_seeds = np.zeros(n, dtype=np.int64)
        self._rngs: list[np.random.Generator | None] = [None] * n
        self._episodes = _episode.Episodes(opts, n, 1)
        self._renderer: Renderer | None = None
        self._stop: str | None = _common.NOT_RESET

    def reset(self, *, seed: int | list[int | None] | None = None,
              options: dict | None = None) -> tuple[dict[str, np.ndarray], dict[str, Any]]:
        seeds: list[int | None]
        if seed is None:
            seeds = [None] * self.num_envs
        elif isinstance(seed, (int, np.integer)) and not isinstance(seed, bool):
            seeds = [int(seed) + i for i in range(self.num_envs)]
        else:
            seeds = list(seed)  # type: ignore[arg-type]
            if len(seeds) != self.num_envs:
                raise ValueError(f"expected {self.num_envs} seeds, one per env, got {len(seeds)}")
        for i, s in enumerate(seeds):
            self._draw_master_seed(i, s)
        self._episodes.reset(self.races, self.master_seeds, self.threads)
        self._stop = None
        return self._episodes.batched_observations(), self._infos()

    def _draw_master_seed(self, i: int, seed: int | None) -> None:
        """Race i's next master seed; the seeding of RaceEnv.reset."""
        rng = self._rngs[i]
        if seed is not None or rng is None:
            rng, _ = seeding.np_random(seed)
            self._rngs[i] = rng
        self.master_seeds[i] = _common.draw_master_seed(rng)

    def step(self, actions: np.ndarray) -> tuple[dict[str, np.ndarray], np.ndarray, np.ndarray,
                                                  np.ndarray, dict[str, Any]]:
        if self._stop is not None:
            raise RuntimeError(self._stop)
        a = np.ascontiguousarray(actions, dtype=np.float64)
        if a.shape != (self.num_envs, 2):
            raise ValueError(
                f"actions must have shape ({self.num_envs}, 2), one [steer, throttle] per env, "
                f"got {a.shape}"
            )
        if not np.isfinite(a).all():
            bad = int(np.flatnonzero(~np.isfinite(a).all(axis=1))[0])
            raise ValueError(f"env {bad}: {_common.where(self.races[bad], 0)}: "
                             f"action must be finite, got {a[bad].tolist()}")

        # Races whose episode ended in the last step start their next one in
        # this call, with a master seed drawn as RaceEnv.reset would.
        e = self._episodes
        if e.done.any():
            for i in np.flatnonzero(e.done):
                self._draw_master_seed(int(i), None)
                e.master_seeds[i] = self.master_seeds[i]
        try:
            e.step(self.races, a, self.threads)
        except BaseException:
            # Ctrl-C within the physics: some races are short of the env step.
            self._stop = _common.INTERRUPTED
            raise
        return (e.batched_observations(), e.rewards.copy(), e.terminated.copy(),
                e.truncated.copy(), self._infos())

    def _infos(self) -> dict[str, np.ndarray]:
        """RaceEnv's info of every race, batched with every mask set."""
        n = self.num_envs
        e = self._episodes
        race_hashes = np.empty(n, dtype=object)
        race_hashes[:] = _world.trajectory_hashes(self.races)
        car_hashes = np.empty(n, dtype=object)
        car_hashes[:] = _world.trajectory_hashes(self.races, 0)
        columns = {
            "trajectory_hash": race_hashes,
            "agent_trajectory_hash": car_hashes,
            "master_seed": self.master_seeds.copy(),
            "time": e.time.copy(),
            "progress": e.progress.copy(),
            "laps": e.laps.copy(),
            "status": e.status_texts(),
        }
        # Every mask set, each a row of one allocation (rows share no element).
        masks = np.ones((len(columns), n), dtype=np.bool_)
        infos: dict[str, np.ndarray] = {}
        for (key, column), mask in zip(columns.items(), masks):
            infos[key] = column
            infos["_" + key] = mask
        return infos

    def render(self) -> tuple[np.ndarray, ...] | None:
        if self.render_mode is None:
            gym.logger.warn("render() needs render_mode='rgb_array' when the environment is made")
            return None
        if self._stop == _common.NOT_RESET:
            raise RuntimeError("call reset() before render()")
        if self._renderer is None:
            self._renderer = Renderer(self.options.track)
        return tuple(self._renderer.draw(race) for race in self.races)

    def close_extras(self, **kwargs: Any) -> None:
        # The races stay, back on their grids with their input logs let go.
        for race in self.races:
            race.reset()
        self._renderer = None
        self._stop = _common.NOT_RESET
