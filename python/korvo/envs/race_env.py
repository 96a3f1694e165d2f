"""One car on a track as a Gymnasium environment."""

from __future__ import annotations

from typing import Any

import gymnasium as gym
import numpy as np

from korvo.envs import _common, _episode
from korvo.envs._render import Renderer


class RaceEnv(gym.Env):
    """One car racing alone on a track, driven by the physical commands.

    env = gymnasium.make("korvo/Race-v0", track="oval", tier=korvo.Tier.L2_DoubleTrack)
    obs, info = env.reset(seed=1)
    obs, reward, terminated, truncated, info = env.step(env.action_space.sample())

    Action: Box [steer_cmd, accel_cmd] of float64, steer_cmd [rad] in
    [-steer_max, steer_max] (road-wheel angle command, positive left),
    accel_cmd [m/s^2] in [-decel_max, accel_max], the bounds of the car's
    VehicleParams. The car saturates commands beyond them itself. The action
    is held for action_repeat physics steps of dt seconds.

    Observation: Dict of float64 arrays, copied bit for bit from the race:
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

    Reward: the progress along the centre line in the step [m] (negative when
    driving backwards), minus contact_penalty in the step the car touches an
    edge. Termination: a contact (the car is out of the race) or, with laps > 0,
    completing the laps. Truncation: time_limit [s] of race time.

    reset(seed=s) seeds the environment's generator; the race's master seed
    (the car's random stream and the start jitter) is drawn from it, so an
    episode is a pure function of the seed and the actions. info carries the
    trajectory hash of the race so far ("trajectory_hash", 16 hex digits),
    the master seed, race time [s], progress [m], laps and status.

    Options (keywords): track ("oval", a shipped name, a CSV path or a
    korvo.Track), tier (korvo.Tier or its name), params (korvo.VehicleParams),
    dt [s] 0.001, integrator RK4, action_repeat 10 (a 10 ms control period),
    time_limit [s] 30, laps 0 (none), scan_beams 108, scan_fov [rad] 3*pi/2,
    scan_range [m] 10, scan_noise [m] 0, start_jitter [m] 0.1,
    contact_penalty 10, log_inputs False (True keeps the race's input log),
    render_mode None or "rgb_array".
    """

    metadata = {"render_modes": ["rgb_array"], "render_fps": 50}

    def __init__(self, render_mode: str | None = None, **options: Any):
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode must be None or 'rgb_array', got {render_mode!r}")
        self.options = _common.make_options(**options)
        self.render_mode = render_mode
        self.metadata = dict(self.metadata, render_fps=round(1.0 / self.options.control_period))
        self.action_space = _common.action_space(self.options.params)
        self.observation_space = _common.observation_space(self.options)
        self.race = None
        self.master_seed: int | None = None
        self._renderer: Renderer | None = None
        self._steps = 0
        self._progress = np.zeros(1)
        # Why the env cannot step until reset(); None while it can.
        self._stop: str | None = "call reset() before step()"

    def reset(self, *, seed: int | None = None,
              options: dict | None = None) -> tuple[dict[str, np.ndarray], dict[str, Any]]:
        super().reset(seed=seed)
        self.master_seed = _common.draw_master_seed(self.np_random)
        self.race = _common.start_race(self.options, self.race, self.master_seed, ["car"])
        self._steps = 0
        self._stop = None
        world = self.race.observe()
        self._progress = world["progress"]
        return self._observe(world)

    def step(self, action: np.ndarray) -> tuple[dict[str, np.ndarray], float, bool, bool,
                                                 dict[str, Any]]:
        actions = self._begin_step(action)
        self.race.set_actions(actions)
        try:
            self.race.step(self.options.action_repeat)
        except BaseException:
            # Ctrl-C (or an error) within the physics: the race stopped at a
            # physics step boundary short of the env step; start again.
            self._stop = _common.INTERRUPTED
            raise
        return self._end_step()

    # The step in two halves around the physics, so that a vector of these
    # environments can step all its races in one call.
    def _begin_step(self, action) -> np.ndarray:
        """The checked action as the race's (1, 2) action array."""
        if self._stop is not None:
            raise RuntimeError(self._stop)
        return _common.check_action(action, "the car").reshape(1, 2)

    def _end_step(self):
        self._steps += 1
        world = self.race.observe()
        rewards, terminations, truncations = _episode.step_results(
            self.options, world["progress"], self._progress, world["status"], np.array([self._steps])
        )
        self._progress = world["progress"]
        reward, terminated, truncated = float(rewards[0]), bool(terminations[0]), bool(truncations[0])
        if terminated or truncated:
            self._stop = "the episode is over: call reset() before step()"
        obs, info = self._observe(world)
        return obs, reward, terminated, truncated, info

    def _observe(self, world: dict):
        obs = _episode.car_observation(world, 0, self.options)
        info = _common.car_info(world, 0, self.race, self.master_seed, self.race.trajectory_hash())
        return obs, info

    def render(self) -> np.ndarray | None:
        if self.render_mode is None:
            gym.logger.warn("render() needs render_mode='rgb_array' when the environment is made")
            return None
        if self.race is None:
            raise RuntimeError("call reset() before render()")
        if self._renderer is None:
            self._renderer = Renderer(self.options.track)
        return self._renderer.draw(self.race)

    def close(self) -> None:
        self.race = None
        self._renderer = None
        self._stop = "call reset() before step()"
