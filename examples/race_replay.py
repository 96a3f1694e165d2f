"""A race, its input log, and the replay that settles the appeal.

Four cars lap a circular track under Python policies: each holds its own speed and
steers for its own lane, with a driver's unsteadiness drawn from the random stream
the simulation hands it. The run records every input. The replay then rebuilds
the same field without any policy, as a race steward would once the drivers'
code is gone, and feeds it the log; the two run manifests are compared field by
field. A log with a single altered input shows the trajectory hash catching it.

    python3 examples/race_replay.py [--duration 20] [--out-dir DIR]
"""

import argparse
import json
import math
import pathlib

import _korvo as k

TRACK_RADIUS = 6.0  # centre line of the circular track [m]
SEED = 2026

# name, tier, lane offset from the centre line [m], target speed [m/s],
# steering unsteadiness (standard deviation) [rad]
FIELD = [
    ("Ada", k.Tier.L2_DoubleTrack, -0.6, 6.2, 0.010),
    ("Brook", k.Tier.L1_Bicycle, -0.2, 6.0, 0.004),
    ("Cy", k.Tier.L1_Bicycle, 0.2, 6.4, 0.020),
    ("Dee", k.Tier.L0_Kinematic, 0.6, 5.8, 0.002),
]


def wrap(angle):
    return math.atan2(math.sin(angle), math.cos(angle))


def driver(lane_radius, target_speed, unsteadiness, wheelbase):
    """A policy that laps the track counter-clockwise on its lane.

    Steering: the lane's curvature as feed-forward, plus corrections for the heading
    error and the distance from the lane, plus noise drawn from the car's own
    stream. Throttle: the library's proportional speed hold.
    """
    feed_forward = math.atan(wheelbase / lane_radius)

    def policy(state, time, rng):
        radius = math.hypot(state.pos.x, state.pos.y)
        tangent = math.atan2(state.pos.y, state.pos.x) + math.pi / 2
        heading_error = wrap(tangent - state.yaw)
        steer = (feed_forward + 1.5 * heading_error + 0.4 * (radius - lane_radius)
                 + rng.normal(0.0, unsteadiness))
        return k.DriveInput(steer_cmd=steer, accel_cmd=k.hold_speed(state, target_speed))

    return policy


def build(with_policies):
    """The field on the start line; with_policies=False gives the steward's copy."""
    config = k.SimulationConfig()
    config.master_seed = SEED
    config.schema_version = "race-example-1"
    sim = k.Simulation(config)
    for name, tier, lane, speed, unsteadiness in FIELD:
        spec = k.AgentSpec()
        spec.name = name
        spec.tier = tier
        lane_radius = TRACK_RADIUS + lane
        # On the x axis, facing counter-clockwise round the track, rolling at speed.
        spec.initial_state.pos.x = lane_radius
        spec.initial_state.yaw = math.pi / 2
        spec.initial_state.vel_body.x = speed
        if with_policies:
            spec.policy = driver(lane_radius, speed, unsteadiness, spec.params.wheelbase)
        sim.add_agent(spec)
    return sim


def race(duration):
    """Runs the race with input logging; returns the simulation and laps per car."""
    sim = build(with_policies=True)
    sim.set_input_logging(True)
    angles = [0.0] * sim.agent_count
    travelled = [0.0] * sim.agent_count
    for _ in range(round(duration / sim.dt)):
        sim.advance()
        for i in range(sim.agent_count):
            state = sim.state(i)
            angle = math.atan2(state.pos.y, state.pos.x)
            travelled[i] += wrap(angle - angles[i])
            angles[i] = angle
    return sim, [t / (2 * math.pi) for t in travelled]


def flatten(document, prefix=""):
    """A JSON document as {dotted.path: value}."""
    if isinstance(document, dict):
        items = document.items()
    elif isinstance(document, list):
        items = ((str(i), v) for i, v in enumerate(document))
    else:
        return {prefix: document}
    flat = {}
    for key, value in items:
        flat.update(flatten(value, f"{prefix}.{key}" if prefix else key))
    return flat


def compare(first, second):
    """Paths whose values differ between two manifest documents."""
    a, b = flatten(json.loads(first)), flatten(json.loads(second))
    return sorted(path for path in a.keys() | b.keys() if a.get(path) != b.get(path))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=float, default=20.0, help="race length [s]")
    parser.add_argument("--out-dir", type=pathlib.Path,
                        help="write the manifests of the race and the replay here")
    args = parser.parse_args(argv)

    sim, laps = race(args.duration)
    log = sim.input_log()
    print(f"{args.duration:g} s race, {sim.agent_count} cars, {len(log)} inputs logged")
    standings = sorted(zip(laps, FIELD), key=lambda entry: entry[0], reverse=True)
    for place, (lap_count, (name, tier, *_)) in enumerate(standings, start=1):
        print(f"  {place}. {name:<6} {lap_count:6.3f} laps  {tier.name}")
    race_manifest = sim.manifest()

    # The appeal: the same field without its drivers, fed the log.
    steward = build(with_policies=False)
    steward.replay(log)
    replay_manifest = steward.manifest()
    differences = compare(race_manifest.to_json(), replay_manifest.to_json())
    print(f"race:   configuration digest {race_manifest.configuration_digest()}, "
          f"trajectory hash {race_manifest.trajectory_hash}")
    print(f"replay: configuration digest {replay_manifest.configuration_digest()}, "
          f"trajectory hash {replay_manifest.trajectory_hash}")
    if differences:
        print(f"the manifests DIFFER in {', '.join(differences)}")
    else:
        fields = len(flatten(json.loads(race_manifest.to_json())))
        print(f"the manifests agree in all {fields} fields")

    # A log with one input altered: the third car's steering half-way through the
    # race, nudged by a ten-thousandth of a radian.
    tampered = list(log)
    index = (len(log) // sim.agent_count // 2) * sim.agent_count + 2
    tampered[index] = k.DriveInput(tampered[index].steer_cmd + 1e-4, tampered[index].accel_cmd)
    steward.replay(tampered)
    caught = steward.trajectory_hash() != replay_manifest.trajectory_hash
    print(f"a log with one altered input replays to {steward.trajectory_hash()}: "
          f"{'caught' if caught else 'NOT caught'}")

    if args.out_dir is not None:
        args.out_dir.mkdir(parents=True, exist_ok=True)
        for name, manifest in (("race.json", race_manifest), ("replay.json", replay_manifest)):
            if not manifest.write(str(args.out_dir / name)):
                print(f"could not write {args.out_dir / name}")
                return 1
        print(f"wrote race.json and replay.json to {args.out_dir}")
    return 0 if not differences and caught else 1


if __name__ == "__main__":
    raise SystemExit(main())
