"""What the environments share: options, spaces, the race set-up, seeds and
action checks.

The environments keep no physics of their own: a `korvo.Race` steps the cars,
projects them onto the track, counts laps and detects contacts, and one call
into C++ (`_episode`) turns that into the observations and rewards a learner
sees.
"""

from __future__ import annotations

import functools
import math
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
from gymnasium import spaces

import _korvo
from korvo import _values
from korvo._world import ActionScale, EpisodeRules
from korvo.race import Race, RaceConfig, Track

# What step() says before the first reset() (and after close()), and after
# Ctrl-C stopped the physics short of an env step.
NOT_RESET = "call reset() before step()"
INTERRUPTED = "the last step was interrupted: call reset() before step()"

# Upper bounds of the counts: a whole number the race's 64-bit counters hold,
# a scan no sensor has, and the most threads one call of korvo may ask for.
MAX_COUNT = 2**63 - 1
MAX_BEAMS = 65536
MAX_THREADS = 256


@dataclass(frozen=True)
class EnvOptions:
    """The options every korvo environment takes, checked once.

    dt [s] is the physics step; action_repeat physics steps make one env
    step, so the control period is dt * action_repeat; time_limit [s] is the
    episode length at which an episode is truncated; laps > 0 ends the
    episode (terminated) when the car completes that many laps;
    action_scale says how an action maps onto the car's commands.
    """

    track: Track
    tier: Any
    params: Any
    dt: float
    integrator: Any
    action_repeat: int
    time_limit: float
    laps: int
    scan_beams: int
    scan_fov: float
    scan_range: float
    scan_noise: float
    start_jitter: float
    contact_penalty: float
    log_inputs: bool
    action_scale: ActionScale

    @property
    def control_period(self) -> float:
        """Simulated time of one env step [s]."""
        return self.dt * self.action_repeat

    @functools.cached_property
    def max_env_steps(self) -> int:
        """Env steps after which an episode is truncated."""
        steps = self.time_limit / self.control_period - 1e-9
        return max(1, math.ceil(steps)) if steps < MAX_COUNT else MAX_COUNT

    def rules(self) -> EpisodeRules:
        rules = EpisodeRules()
        rules.action_repeat = self.action_repeat
        rules.max_env_steps = self.max_env_steps
        rules.contact_penalty = self.contact_penalty
        rules.actions = self.action_scale
        return rules

    def race_config(self, master_seed: int) -> RaceConfig:
        cfg = RaceConfig()
        cfg.dt = self.dt
        cfg.integrator = self.integrator
        cfg.master_seed = master_seed
        cfg.laps = self.laps
        cfg.scan_beams = self.scan_beams
        cfg.scan_fov = self.scan_fov
        cfg.scan_range = self.scan_range
        cfg.scan_noise = self.scan_noise
        cfg.start_jitter = self.start_jitter
        cfg.log_inputs = self.log_inputs
        return cfg


def _number(name: str, value: Any, *, positive: bool = False, minimum: float | None = None,
            below: float | None = None) -> float:
    v = _values.number(name, value)
    if positive and not v > 0.0:
        raise ValueError(f"{name} must be positive, got {v}")
    if minimum is not None and v < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {v}")
    if below is not None and not v < below:
        raise ValueError(f"{name} must be below {below}, got {v}")
    return v


def _whole(name: str, value: Any, minimum: int, maximum: int = MAX_COUNT) -> int:
    v = _values.whole(name, value, minimum)
    if v > maximum:
        raise ValueError(f"{name} must be at most {maximum}, got {v}")
    return v


def threads(value: Any) -> int:
    """The threads option: a count of at least 1, or None for one per core this process may use."""
    if value is None:
        return min(len(os.sched_getaffinity(0)), MAX_THREADS)
    return _whole("threads", value, 1, MAX_THREADS)


def _tier(value: Any) -> Any:
    if isinstance(value, _korvo.Tier):
        return value
    tier = _values.tier_named(value) if isinstance(value, str) else None
    if tier is None:
        names = ", ".join(_korvo.Tier.__members__)
        raise ValueError(f"tier must be a korvo.Tier or one of {names}, got {value!r}")
    return tier


def _action_scale(value: Any) -> ActionScale:
    if isinstance(value, ActionScale):
        return value
    if isinstance(value, str) and value in ActionScale.__members__:
        return ActionScale.__members__[value]
    raise ValueError(f"action_scale must be 'normalised' or 'physical', got {value!r}")


def _track(value: Any) -> Track:
    if isinstance(value, Track):
        return value
    if isinstance(value, (str, Path)):
        return Track.load(value)
    raise TypeError("track must be a korvo.Track, a shipped track's name or a CSV path, got "
                    f"{type(value).__name__}")


def make_options(
    track: Any = "oval",
    tier: Any = _korvo.Tier.L1_Bicycle,
    params: Any = None,
    dt: float = 0.001,
    integrator: Any = _korvo.Integrator.RK4,
    action_repeat: int = 10,
    time_limit: float = 30.0,
    laps: int = 0,
    scan_beams: int = 108,
    scan_fov: float = 1.5 * math.pi,
    scan_range: float = 10.0,
    scan_noise: float = 0.0,
    start_jitter: float = 0.1,
    contact_penalty: float = 10.0,
    log_inputs: bool = False,
    action_scale: Any = "normalised",
) -> EnvOptions:
    """Checks the environment options; every error names the option."""
    if params is None:
        params = _korvo.VehicleParams()
    elif not isinstance(params, _korvo.VehicleParams):
        raise TypeError(f"params must be a korvo.VehicleParams, got {type(params).__name__}")
    if not isinstance(integrator, _korvo.Integrator):
        raise TypeError(f"integrator must be a korvo.Integrator, got {type(integrator).__name__}")
    if not isinstance(log_inputs, bool):
        raise TypeError(f"log_inputs must be True or False, got {type(log_inputs).__name__}")
    tier = _tier(tier)
    # A car the race could not build fails here rather than at the first reset.
    _korvo.VehicleModel.create(tier, params)
    # The start jitter must keep neighbouring grid slots apart.
    jitter_bound = RaceConfig().grid_spacing / 2.0
    return EnvOptions(
        track=_track(track),
        tier=tier,
        params=params,
        dt=_number("dt", dt, positive=True),
        integrator=integrator,
        action_repeat=_whole("action_repeat", action_repeat, 1),
        time_limit=_number("time_limit", time_limit, positive=True),
        laps=_whole("laps", laps, 0, 2**32 - 1),
        scan_beams=_whole("scan_beams", scan_beams, 0, MAX_BEAMS),
        scan_fov=_fov(scan_fov),
        scan_range=_number("scan_range", scan_range, positive=True),
        scan_noise=_number("scan_noise", scan_noise, minimum=0.0),
        start_jitter=_number("start_jitter", start_jitter, minimum=0.0, below=jitter_bound),
        contact_penalty=_number("contact_penalty", contact_penalty, minimum=0.0),
        log_inputs=log_inputs,
        action_scale=_action_scale(action_scale),
    )


def _fov(value: Any) -> float:
    v = _number("scan_fov", value, positive=True)
    if v > 2.0 * math.pi:
        raise ValueError(f"scan_fov must be at most 2 pi [rad], got {v}")
    return v


def action_space(opts: EnvOptions) -> spaces.Box:
    """[steer, throttle]: [-1, 1]^2 normalised, or [steer_cmd [rad], accel_cmd
    [m/s^2]] within the car's command bounds."""
    if opts.action_scale == ActionScale.normalised:
        return spaces.Box(-1.0, 1.0, (2,), dtype=np.float64)
    params = opts.params
    low = np.array([-params.steer_max, -params.decel_max], dtype=np.float64)
    high = np.array([params.steer_max, params.accel_max], dtype=np.float64)
    return spaces.Box(low, high, dtype=np.float64)


# Bounds of the observation entries without a natural limit: generous
# magnitudes no 1/10-scale car reaches on a track, so that every observation
# lies inside its space.
SPEED_BOUND = 100.0  # [m/s]
YAW_RATE_BOUND = 100.0  # [rad/s]
STEER_BOUND = 0.5 * math.pi  # [rad]
OFF_CENTRE_MARGIN = 2.0  # beyond the widest side of the track [m]


def observation_space(opts: EnvOptions) -> spaces.Dict:
    points = np.asarray(opts.track.points)
    d_max = float(points[:, 2:4].max()) + OFF_CENTRE_MARGIN
    return spaces.Dict({
        "scan": spaces.Box(0.0, opts.scan_range, (opts.scan_beams,), np.float64),
        "velocity": spaces.Box(-SPEED_BOUND, SPEED_BOUND, (2,), np.float64),
        "yaw_rate": spaces.Box(-YAW_RATE_BOUND, YAW_RATE_BOUND, (1,), np.float64),
        "steer": spaces.Box(-STEER_BOUND, STEER_BOUND, (1,), np.float64),
        "track": spaces.Box(
            np.array([0.0, -d_max, -math.pi]), np.array([opts.track.length, d_max, math.pi]),
            dtype=np.float64
        ),
    })  # fmt: skip


def make_race(opts: EnvOptions, names: list[str]) -> Race:
    """A race on the grid with these cars (master seed 0 until reset)."""
    race = Race(opts.track, opts.race_config(0))
    for name in names:
        race.add_car(name, opts.tier, opts.params)
    return race


def draw_master_seed(rng: np.random.Generator) -> int:
    """The race's master seed, one draw from the environment's generator.

    Drawn below 2^63 so that it is a plain int everywhere (JSON, numpy int64
    arrays of a vector environment's info).
    """
    return int(rng.integers(0, 2**63, dtype=np.int64))


def where(race: Race, i: int) -> str:
    """How an error names car i of the race: "car 'b' at 12.345 s"."""
    return f"car {race.car(i)['name']!r} at {race.time:.3f} s"


def check_action(value: Any, race: Race, i: int) -> np.ndarray:
    """Car i's action as a float64 array of shape (2,), or an error naming the car and the time."""
    try:
        a = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise TypeError(f"{where(race, i)}: action must be two numbers [steer, throttle], "
                        f"got {value!r}") from e
    if a.shape != (2,):
        raise ValueError(f"{where(race, i)}: action must be [steer, throttle], shape (2,), "
                         f"got shape {a.shape}")
    if not (math.isfinite(a[0]) and math.isfinite(a[1])):
        raise ValueError(f"{where(race, i)}: action must be finite, got {a.tolist()}")
    return a
