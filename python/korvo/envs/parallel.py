"""Several cars in one race as a PettingZoo parallel environment."""

from __future__ import annotations

from typing import Any

import gymnasium as gym
import numpy as np
from pettingzoo import ParallelEnv

from korvo.envs import _common, _episode
from korvo.envs._render import Renderer


class RaceParallelEnv(ParallelEnv):
    """n_cars cars racing each other on one track, all acting at once.

    env = korvo.envs.RaceParallelEnv(n_cars=4, track="technical")
    obs, infos = env.reset(seed=1)
    obs, rewards, terminations, truncations, infos = env.step(
        {a: env.action_space(a).sample() for a in env.agents})

    Agents are "car_0" ... "car_{n-1}", lined up on the grid in that order
    (slot i lies (i + 0.5) * 0.8 m behind the start line, 0.25 m left for
    even i and right for odd i). Every agent's action and observation are
    those of korvo.envs.RaceEnv (see its docstring for the units); the scan
    also sees the other cars' footprints. Rewards: each car's own progress
    along the centre line in the step [m], minus contact_penalty in the step
    it touches an edge or another car (both cars of a collision are out). A
    car out of the race (terminated) stays on the track as an obstacle; with
    laps > 0 a car that completes them is terminated and leaves the track.
    All cars are truncated together at time_limit [s]. An agent that is
    terminated or truncated leaves `agents`; the race keeps stepping the
    others.

    reset(seed=s) draws the race's master seed from the generator seeded by
    s; the start jitter and every car's random stream follow from it. info
    carries the race's trajectory hash ("trajectory_hash") and the car's own
    ("agent_trajectory_hash"). Options as for RaceEnv (action_scale
    "normalised" by default), plus n_cars (2).

    Version history: v1 normalised actions by default; v0 the physical ones
    (as korvo/Race-v0 and -v1).
    """

    metadata: dict[str, Any] = {"name": "korvo_race_v1", "render_modes": ["rgb_array"],
                                "is_parallelizable": True, "render_fps": 50}

    def __init__(self, n_cars: int = 2, render_mode: str | None = None, **options: Any):
        if render_mode is not None and render_mode not in self.metadata["render_modes"]:
            raise ValueError(f"render_mode must be None or 'rgb_array', got {render_mode!r}")
        n = _common._whole("n_cars", n_cars, 1)
        self.options = _common.make_options(**options)
        self.render_mode = render_mode
        self.metadata = dict(self.metadata, render_fps=round(1.0 / self.options.control_period))
        self.possible_agents = [f"car_{i}" for i in range(n)]
        self.agents: list[str] = []
        self._index = {a: i for i, a in enumerate(self.possible_agents)}
        self._action_spaces = {a: _common.action_space(self.options) for a in self.possible_agents}
        self._observation_spaces = {
            a: _common.observation_space(self.options) for a in self.possible_agents}
        # Built now, so that a set-up the race refuses (a grid too short for
        # the cars, say) fails here.
        self.race = _common.make_race(self.options, self.possible_agents)
        self.master_seed: int | None = None
        self._rng: np.random.Generator | None = None
        self._episodes = _episode.Episodes(self.options, 1, n)
        self._renderer: Renderer | None = None
        self._stop: str | None = _common.NOT_RESET

    # The same space object for an agent on every call, so that seeding it
    # sticks; each agent has its own.
    def observation_space(self, agent: str) -> gym.spaces.Dict:
        self._check_agent(agent)
        return self._observation_spaces[agent]

    def action_space(self, agent: str) -> gym.spaces.Box:
        self._check_agent(agent)
        return self._action_spaces[agent]

    def _check_agent(self, agent: str) -> None:
        if agent not in self._index:
            raise KeyError(f"no agent {agent!r}; the agents are {', '.join(self.possible_agents)}")

    def reset(self, seed: int | None = None, options: dict | None = None
              ) -> tuple[dict[str, dict[str, np.ndarray]], dict[str, dict[str, Any]]]:
        if seed is not None or self._rng is None:
            self._rng = np.random.default_rng(seed)
        self.master_seed = seed = _common.draw_master_seed(self._rng)
        self._episodes.reset([self.race], [self.master_seed])
        self.agents = list(self.possible_agents)
        self._stop = None
        race_hash = self.race.trajectory_hash()
        obs = {a: self._episodes.observation(i) for a, i in self._index.items()}
        infos = {a: self._episodes.info(self.race, i, i, seed, race_hash)
                 for a, i in self._index.items()}
        return obs, infos

    def step(self, actions: dict[str, Any]) -> tuple[
            dict[str, dict[str, np.ndarray]], dict[str, float], dict[str, bool],
            dict[str, bool], dict[str, dict[str, Any]]]:
        if self._stop is not None:
            raise RuntimeError(self._stop)
        if not self.agents:
            raise RuntimeError("every agent is done: call reset() before step()")
        if not isinstance(actions, dict):
            raise TypeError(
                f"actions must be a dict from agent to action, got {type(actions).__name__}")
        for agent in actions:
            if agent not in self.agents:
                raise KeyError(
                    f"action for {agent!r}, which is not among the live agents {self.agents}")
        missing = [a for a in self.agents if a not in actions]
        if missing:
            raise KeyError(f"no action for {', '.join(missing)}")
        # Cars that are done get zero commands; the race ignores them anyway.
        commands = np.zeros((len(self.possible_agents), 2))
        for agent, action in actions.items():
            i = self._index[agent]
            commands[i] = _common.check_action(action, self.race, i)
        try:
            self._episodes.step([self.race], commands)
        except BaseException:
            # Ctrl-C within the physics: the race is short of the env step.
            self.agents = []
            self._stop = _common.INTERRUPTED
            raise

        e = self._episodes
        race_hash = self.race.trajectory_hash()
        seed = self.master_seed
        assert seed is not None, "reset() draws the master seed"
        obs, rewards, terminations, truncations, infos = {}, {}, {}, {}, {}
        for agent in self.agents:
            i = self._index[agent]
            obs[agent] = self._episodes.observation(i)
            rewards[agent] = float(e.rewards[i])
            terminations[agent] = bool(e.terminated[i])
            truncations[agent] = bool(e.truncated[i])
            infos[agent] = self._episodes.info(self.race, i, i, seed, race_hash)
        self.agents = [a for a in self.agents if not (terminations[a] or truncations[a])]
        return obs, rewards, terminations, truncations, infos

    def render(self) -> np.ndarray | None:
        if self.render_mode is None:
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
