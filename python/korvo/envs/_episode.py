"""What a learner sees of a race: observations, rewards, episode ends.

One definition for every environment: RaceEnv, RaceParallelEnv and
RaceVectorEnv all build their observations and step results here, from
the arrays of Race.observe().
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING

import numpy as np

from korvo.race import STATE_FIELDS, STATUS, Track

if TYPE_CHECKING:
    from korvo.envs._common import EnvOptions

# Columns of Race.observe()["state"] the observation uses.
_YAW = STATE_FIELDS.index("yaw")
_VX = STATE_FIELDS.index("vel_body.x")
_VY = STATE_FIELDS.index("vel_body.y")
_YAW_RATE = STATE_FIELDS.index("rates.z")
_STEER = STATE_FIELDS.index("steer")

STATUS_RACING, STATUS_FINISHED, STATUS_OUT = (STATUS.index(s) for s in ("racing", "finished", "out"))


def empty_observations(opts: EnvOptions, n: int) -> dict[str, np.ndarray]:
    """Room for n observations, one row each."""
    return {
        "scan": np.empty((n, opts.scan_beams)),
        "velocity": np.empty((n, 2)),
        "yaw_rate": np.empty((n, 1)),
        "steer": np.empty((n, 1)),
        "track": np.empty((n, 3)),
    }


def write_observation(world: dict, i: int, track: Track, out: dict[str, np.ndarray], row: int) -> None:
    """Car i's observation from Race.observe() into row `row` of `out`, bit for bit."""
    state = world["state"][i]
    s = float(world["s"][i])
    out["scan"][row] = world["scan"][i]
    out["velocity"][row] = state[_VX : _VY + 1]
    out["yaw_rate"][row, 0] = state[_YAW_RATE]
    out["steer"][row, 0] = state[_STEER]
    track_row = out["track"][row]
    track_row[0] = s
    track_row[1] = world["d"][i]
    track_row[2] = math.remainder(float(state[_YAW]) - track.heading_at(s), 2.0 * math.pi)


def car_observation(world: dict, i: int, opts: EnvOptions) -> dict[str, np.ndarray]:
    """Car i's observation from Race.observe(), as a dict of new arrays."""
    out = empty_observations(opts, 1)
    write_observation(world, i, opts.track, out, 0)
    return {key: value[0] for key, value in out.items()}


def step_results(
    opts: EnvOptions, progress: np.ndarray, before: np.ndarray, status: np.ndarray, env_steps: np.ndarray
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Rewards, terminations and truncations of cars after an env step.

    Arrays with one entry per car: progress [m] now and `before` the step,
    the race status codes, and the env steps of each car's episode so far.
    Reward: the progress in the step [m], minus contact_penalty in the step
    the car went out. Terminated: the car is out or finished. Truncated: the
    episode reached max_env_steps without ending otherwise.
    """
    rewards = progress - before
    rewards[status == STATUS_OUT] -= opts.contact_penalty
    terminations = status != STATUS_RACING
    truncations = ~terminations & (env_steps >= opts.max_env_steps)
    return rewards, terminations, truncations
