"""The runs whose results must not depend on the process: the conformance
scenario and a mixed three-agent scenario, each run, reset and run again, and
replayed from its input log. Run as a script, it prints what it got as JSON,
under whatever locale and hash seed its environment sets."""

import json
import locale
import sys

import _korvo as k


def mixed_policy(gain):
    # Draws from the agent's stream and reads only its arguments.
    def policy(state, time, rng):
        steer = 0.15 * rng.uniform(-1.0, 1.0) if time > 0.2 else 0.0
        return k.DriveInput(steer, (6.0 - state.vel_body.x) * gain + rng.normal(0.0, 0.3))

    return policy


def mixed_run():
    config = k.SimulationConfig()
    config.master_seed = 977
    config.hash_stride = 3
    config.integrator = k.Integrator.SemiImplicitEuler
    config.schema_version = "korvo-car/1"
    sim = k.Simulation(config)
    for tier, name, policy in [
        (k.Tier.L0_Kinematic, "kinematic", mixed_policy(2.0)),
        (k.Tier.L1_Bicycle, "bicycle", k.step_steer()),
        (k.Tier.L2_DoubleTrack, "double \u00e9 track", mixed_policy(3.0)),
    ]:
        spec = k.AgentSpec()
        spec.name = name
        spec.tier = tier
        spec.params.layout = k.DriveLayout.AllWheelDrive
        spec.params.differential = k.Differential.Lsd
        spec.params.lsd_preload = 0.3
        spec.initial_state.vel_body.x = 4.0
        spec.policy = policy
        sim.add_agent(spec)
    return sim


def results(sim, seconds):
    sim.set_input_logging(True)
    sim.run_for(seconds)
    first = sim.manifest()
    log = sim.input_log()
    states = [repr(sim.state(i)) for i in range(sim.agent_count)]
    sim.reset()
    sim.run_for(seconds)
    after_reset = sim.trajectory_hash()
    sim.replay(log)
    return {
        "trajectory_hash": first.trajectory_hash,
        "agent_trajectory_hashes": first.agent_trajectory_hashes,
        "configuration_digest": first.configuration_digest(),
        "document": first.to_json(),
        "states": states,
        "after_reset": after_reset,
        "after_replay": sim.trajectory_hash(),
    }


def report():
    return {
        "conformance": results(k.make_conformance_run(), 5.0),
        "mixed": results(mixed_run(), 2.0),
    }


if __name__ == "__main__":
    # Takes the whole locale from the environment, numeric formatting included,
    # which a plain interpreter start does not.
    try:
        locale.setlocale(locale.LC_ALL, "")
    except locale.Error:
        json.dump({"missing_locale": True}, sys.stdout)
        sys.exit(0)
    out = report()
    out["decimal_point"] = locale.localeconv()["decimal_point"]
    out["module"] = k.__file__
    json.dump(out, sys.stdout)
