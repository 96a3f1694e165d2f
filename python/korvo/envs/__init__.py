"""Reinforcement-learning environments over korvo's races.

    import gymnasium, korvo.envs
    env = gymnasium.make("korvo/Race-v1", track="oval")
    obs, info = env.reset(seed=0)

RaceEnv: one car, a Gymnasium environment (registered as "korvo/Race-v1",
actions normalised to [-1, 1]; "korvo/Race-v0" takes the physical commands).
RaceVectorEnv: many one-car races stepped in one call, a Gymnasium vector
environment (also gymnasium.make_vec("korvo/Race-v1", num_envs=16,
vectorization_mode="vector_entry_point")).
RaceParallelEnv: several cars in one race, a PettingZoo parallel environment.

Needs the optional dependencies: pip install "korvo[rl]".
"""

try:
    import gymnasium
    import pettingzoo  # noqa: F401
except ImportError as e:  # pragma: no cover - exercised without the extra
    raise ImportError(
        f"korvo.envs needs gymnasium and pettingzoo ({e.name} is missing): pip install 'korvo[rl]'"
    ) from e

from korvo.envs.parallel import RaceParallelEnv
from korvo.envs.race_env import RaceEnv
from korvo.envs.vector import RaceVectorEnv

# The newest version; korvo/Race-v0 keeps the physical actions (see RaceEnv's
# version history).
ENV_ID = "korvo/Race-v1"

for _id, _scale in (("korvo/Race-v0", "physical"), (ENV_ID, "normalised")):
    if _id not in gymnasium.registry:
        gymnasium.register(
            id=_id,
            entry_point="korvo.envs.race_env:RaceEnv",
            vector_entry_point="korvo.envs.vector:RaceVectorEnv",
            kwargs={"action_scale": _scale},
        )

__all__ = ["ENV_ID", "RaceEnv", "RaceParallelEnv", "RaceVectorEnv"]
