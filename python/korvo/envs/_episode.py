"""What a learner sees of a race: observations, rewards, episode ends, info.

One definition for every environment: RaceEnv (one race, one car),
RaceParallelEnv (one race, several cars) and RaceVectorEnv (many one-car
races) all step through `korvo._world.step_episodes`, which builds every
observation, reward, termination and truncation in C++ into the arrays of an
`Episodes`; this module only lends those arrays their Python shape.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from korvo import _world
from korvo.race import STATUS, Race

if TYPE_CHECKING:
    from korvo.envs._common import EnvOptions

# The observation's entries: name and width, in the order of a row of
# EpisodeArrays.observations after the scan.
_ENTRIES = (("velocity", 2), ("yaw_rate", 1), ("steer", 1), ("track", 3))

# Status codes to the info's texts, as an object array to index with codes.
_STATUS_TEXT = np.array(STATUS, dtype=object)


class Episodes:
    """The episodes of `races` races of `cars` cars each, and their arrays.

    `observations` maps each observation entry to a (rows, width) view of
    the batch's observation rows; rewards, terminated, truncated, progress,
    laps and status (one entry per car) and env_steps, time, master_seeds
    and done (one per race) are views of the batch's other arrays, taken
    once: every step writes into them.
    """

    def __init__(self, opts: EnvOptions, races: int, cars: int):
        self.rules = opts.rules()
        self.cars = cars
        self.arrays = arrays = _world.EpisodeArrays(races, cars, opts.scan_beams)
        self.rewards = arrays.rewards
        self.terminated = arrays.terminated
        self.truncated = arrays.truncated
        self.progress = arrays.progress
        self.laps = arrays.laps
        self.status = arrays.status
        self.env_steps = arrays.env_steps
        self.time = arrays.time
        self.master_seeds = arrays.master_seeds
        self.done = arrays.done
        rows = arrays.observations
        beams = opts.scan_beams
        self.observations = {"scan": rows[:, :beams]}
        start = beams
        for name, width in _ENTRIES:
            self.observations[name] = rows[:, start : start + width]
            start += width
        self._zeros = np.zeros((races * cars, 2))

    def reset(self, races: list[Race], master_seeds: Any, threads: int = 1) -> None:
        """Every race back to its grid with these master seeds; first observations
        (their scans spread over `threads`)."""
        self.master_seeds[:] = master_seeds
        self.done[:] = True
        _world.step_episodes(races, self._zeros, self.rules, self.arrays, threads=threads)

    def step(self, races: list[Race], actions: np.ndarray, threads: int = 1) -> None:
        """One env step of every race not marked done; those marked done are
        reset to arrays.master_seeds instead."""
        _world.step_episodes(races, actions, self.rules, self.arrays, threads=threads)

    def observation(self, row: int) -> dict[str, np.ndarray]:
        """Car `row`'s observation, as new arrays."""
        return {key: value[row].copy() for key, value in self.observations.items()}

    def batched_observations(self) -> dict[str, np.ndarray]:
        """Every car's observation stacked along a first axis, as new arrays."""
        return {key: value.copy() for key, value in self.observations.items()}

    def info(self, race: Race, car: int, row: int, master_seed: int,
             race_hash: str) -> dict[str, Any]:
        """What info carries for a car: the race's trajectory hash (every car's
        states since the start, as in the run manifest), the car's own, the
        master seed, race time [s], progress [m], laps and status."""
        return {
            "trajectory_hash": race_hash,
            "agent_trajectory_hash": race.agent_trajectory_hash(car),
            "master_seed": master_seed,
            "time": float(self.time[row // self.cars]),
            "progress": float(self.progress[row]),
            "laps": int(self.laps[row]),
            "status": STATUS[self.status[row]],
        }

    def status_texts(self) -> np.ndarray:
        """Every car's status as text, an object array."""
        return _STATUS_TEXT[self.status]
