"""What the environment tests share: short episodes, bit-pattern
comparisons and rollouts."""

import pytest

import korvo

# korvo/Race-v0's actions are the physical commands; the checker recommends
# normalised ones, and Gymnasium points at the newer version.
PHYSICAL_ACTIONS = pytest.mark.filterwarnings(
    "ignore:.*symmetric and normalized space:UserWarning",
    "ignore:.*is out of date:DeprecationWarning",
)

BAD_PARAMS = korvo.VehicleParams()
BAD_PARAMS.mass = -1.0

# Short episodes keep the checkers quick; the physics is the default.
FAST = dict(time_limit=0.5, scan_beams=16)
# Actions in the car's units, for tests that give commands in m/s^2.
PHYSICAL = dict(action_scale="physical")


def obs_bytes(obs):
    """Every observation entry's bit pattern, for bit-for-bit comparisons."""
    return {k: (v.dtype.str, v.shape, v.tobytes()) for k, v in obs.items()}


def rollout(env, seed, actions):
    obs, info = env.reset(seed=seed)
    trace = [obs_bytes(obs)]
    for a in actions:
        obs, reward, terminated, truncated, info = env.step(a)
        trace.append((obs_bytes(obs), reward, terminated, truncated))
        if terminated or truncated:
            break
    return trace, info


def random_actions(env, n, seed=7):
    space = env.action_space
    space.seed(seed)
    return [space.sample() for _ in range(n)]
