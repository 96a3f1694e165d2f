"""Two drivers through the reinforcement-learning environment: a random policy
and the pure-pursuit driver, with the return of each episode printed.

The pure-pursuit driver is written for korvo races (it takes a
korvo.race.Observation); here it sees only what a learner sees, the env's
observation, from which its inputs are rebuilt: the car's position from its
track position (s, d), its yaw from the centre line's heading plus the
heading error, its forward speed from the body velocity.

    python3 examples/env_drivers.py [--episodes 3] [--track oval] [--time-limit 20]

Needs the rl extra: pip install "korvo[rl]".
"""

import argparse
from types import SimpleNamespace

import gymnasium as gym
import numpy as np

import korvo
import korvo.envs  # noqa: F401 (registers "korvo/Race-v1")
from korvo.drivers import pure_pursuit


def race_observation(obs, track):
    """The parts of a korvo.race.Observation pure pursuit reads, from an env observation."""
    s, d, heading_error = (float(v) for v in obs["track"])
    x, y = track.point_at(s, d)
    yaw = track.heading_at(s) + heading_error
    state = SimpleNamespace(pos=SimpleNamespace(x=x, y=y), yaw=yaw,
                            vel_body=SimpleNamespace(x=float(obs["velocity"][0])))
    return SimpleNamespace(state=state, s=s, d=d, scan=obs["scan"])


def normalised(action, params):
    """Physical commands (steer_cmd [rad], accel_cmd [m/s^2]) as the env's
    normalised action: steer by steer_max, throttle by accel_max or decel_max."""
    steer, accel = action
    throttle = accel / params.accel_max if accel >= 0.0 else accel / params.decel_max
    return np.clip([steer / params.steer_max, throttle], -1.0, 1.0)


def run_episode(env, act, seed):
    obs, info = env.reset(seed=seed)
    total, steps = 0.0, 0
    terminated = truncated = False
    while not (terminated or truncated):
        obs, reward, terminated, truncated, info = env.step(act(obs))
        total += reward
        steps += 1
    return total, steps, info


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--episodes", type=int, default=3)
    parser.add_argument("--track", default="oval", help="a shipped track or a CSV file")
    parser.add_argument("--time-limit", type=float, default=20.0, help="episode length [s]")
    args = parser.parse_args(argv)

    env = gym.make("korvo/Race-v1", track=args.track, time_limit=args.time_limit)
    track, params = env.unwrapped.options.track, env.unwrapped.options.params
    rng = np.random.default_rng(0)
    driver = pure_pursuit.make_policy(track)

    drivers = {
        "random": lambda obs: rng.uniform(-1.0, 1.0, 2),
        "pure pursuit": lambda obs: normalised(driver(race_observation(obs, track)), params),
    }
    print(f"track {track.name} ({track.length:.1f} m), control period "
          f"{env.unwrapped.options.control_period * 1000:.0f} ms, {args.time_limit:g} s episodes")
    for name, act in drivers.items():
        for episode in range(args.episodes):
            total, steps, info = run_episode(env, act, seed=episode)
            print(f"{name:>12}  seed {episode}: return {total:8.2f} in {steps:5d} steps "
                  f"({info['status']}, {info['laps']} laps, hash {info['trajectory_hash']})")
    env.close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
