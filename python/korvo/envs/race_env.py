"""One car on a track as a Gymnasium environment."""

from __future__ import annotations

from typing import Any

import gymnasium as gym
import numpy as np

from korvo.envs import _common, _episode
from korvo.envs._render import Renderer


class RaceEnv(gym.Env):
    """One car racing alone on a track.

    env = gymnasium.make("korvo/Race-v1", track="oval", tier=korvo.Tier.L2_DoubleTrack)
    obs, info = env.reset(seed=1)
    obs, reward, terminated, truncated, info = env.step(env.action_space.sample())

    ## Action Space

    Box of two float64 values [steer, throttle], held for action_repeat
    physics steps of dt seconds. With action_scale "normalised" (the
    default, korvo/Race-v1) both lie in [-1, 1]: steer_cmd = steer *
    steer_max [rad] (positive left); accel_cmd = throttle * accel_max
    [m/s^2] for throttle >= 0 and throttle * decel_max below, so the zero
    action is straight wheels and coasting. With action_scale "physical"
    (korvo/Race-v0) the action is [steer_cmd [rad], accel_cmd [m/s^2]] in
    [-steer_max, steer_max] x [-decel_max, accel_max], the bounds of the
    car's VehicleParams. The car saturates commands beyond its bounds. A
    negative accel_cmd brakes towards rest and holds the car there; at no
    tier does it reverse.

    ## Observation Space

    Dict of float64 arrays, bit for bit the race's:
      scan      (scan_beams,) ranges [m] in [0, scan_range], beam 0 on the right,
                beams spread evenly over scan_fov [rad] counter-clockwise
      velocity  (2,) body-frame velocity [m/s]: forward, left; space +-100
      yaw_rate  (1,) [rad/s], positive counter-clockwise; space +-100
      steer     (1,) road-wheel steer angle [rad], positive left; space +-pi/2
      track     (3,) s [m], arc length along the centre line from the start
                line in [0, length); d [m], lateral offset from the centre
                line, positive left, space up to the widest side + 2 m;
                heading error [rad] in [-pi, pi], the car's yaw minus the
                centre line's heading at s

    ## Rewards

    The progress along the centre line in the step [m], minus
    contact_penalty in the step the car touches an edge.

    ## Episode End

    Terminated: a contact (the car is out of the race) or, with laps > 0,
    completing the laps. Truncated: time_limit [s] of race time.

    ## Seeds and info

    reset(seed=s) seeds the environment's generator; the race's master seed
    (the car's random stream and the start jitter) is drawn from it, so an
    episode is a pure function of the seed and the actions. info carries the
    trajectory hash of the race so far ("trajectory_hash", 16 hex digits),
    the master seed, race time [s], progress [m], laps and status.

    ## Options

    Keywords: track ("oval", a shipped name, a CSV path or a korvo.Track),
    tier (korvo.Tier or its name), params (korvo.VehicleParams), dt [s]
    0.001, integrator RK4, action_repeat 10 (a 10 ms control period),
    time_limit [s] 30, laps 0 (none), scan_beams 108, scan_fov [rad] 3*pi/2,
    scan_range [m] 10, scan_noise [m] 0, start_jitter [m] 0.1,
    contact_penalty 10, log_inputs False (True keeps the race's input log),
    action_scale "normalised" or "physical", render_mode None or
    "rgb_array". Every option is checked here, when the environment is made.

    ## Version History

    - v1: actions normalised to [-1, 1]^2, zero meaning straight wheels and
      coasting (action_scale="normalised").
    - v0: actions in the car's physical units and bounds
      (action_scale="physical"); the box is not symmetric, so its midpoint,
      where gymnasium.wrappers.RescaleAction puts a policy's zero action,
      brakes.
    """

    metadata = {"render_modes": ["rgb_array"], "render_fps": 50}

    def __init__(self, render_mode: str | None = None, **options: Any):
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode must be None or 'rgb_array', got {render_mode!r}")
        self.options = _common.make_options(**options)
        self.render_mode = render_mode
        self.metadata = dict(self.metadata, render_fps=round(1.0 / self.options.control_period))
        self.action_space = _common.action_space(self.options)
        self.observation_space = _common.observation_space(self.options)
        # Built now, so that a set-up the race refuses fails here.
        self.race = _common.make_race(self.options, ["car"])
        self.master_seed: int | None = None
        self._episodes = _episode.Episodes(self.options, 1, 1)
        self._renderer: Renderer | None = None
        # Why the env cannot step until reset(); None while it can.
        self._stop: str | None = _common.NOT_RESET

    def reset(self, *, seed: int | None = None,
              options: dict | None = None) -> tuple[dict[str, np.ndarray], dict[str, Any]]:
        super().reset(seed=seed)
        self.master_seed = _common.draw_master_seed(self.np_random)
        self._episodes.reset([self.race], [self.master_seed])
        self._stop = None
        return self._episodes.observation(0), self._info()

    def step(self, action: np.ndarray) -> tuple[dict[str, np.ndarray], float, bool, bool,
                                                 dict[str, Any]]:
        if self._stop is not None:
            raise RuntimeError(self._stop)
        action = _common.check_action(action, self.race, 0)
        try:
            self._episodes.step([self.race], action.reshape(1, 2))
        except BaseException:
            # Ctrl-C (or an error) within the physics: the race stopped at a
            # physics step boundary short of the env step; start again.
            self._stop = _common.INTERRUPTED
            raise
        e = self._episodes
        reward = float(e.rewards[0])
        terminated, truncated = bool(e.terminated[0]), bool(e.truncated[0])
        if terminated or truncated:
            self._stop = "the episode is over: call reset() before step()"
        return self._episodes.observation(0), reward, terminated, truncated, self._info()

    def _info(self) -> dict[str, Any]:
        seed = self.master_seed
        assert seed is not None, "reset() draws the master seed"
        return self._episodes.info(self.race, 0, 0, seed, self.race.trajectory_hash())

    def render(self) -> np.ndarray | None:
        if self.render_mode is None:
            gym.logger.warn("render() needs render_mode='rgb_array' when the environment is made")
            return None
        if self._stop == _common.NOT_RESET:
            raise RuntimeError("call reset() before render()")
        if self._renderer is None:
            self._renderer = Renderer(self.options.track)
        return self._renderer.draw(self.race)

    def close(self) -> None:
        # The race stays, back on its grid with its input log let go.
        self.race.reset()
        self._renderer = None
        self._stop = _common.NOT_RESET
