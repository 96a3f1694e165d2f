"""A parameter sweep in parallel worker processes, checked against the serial run.

The L2 car's step-steer response is swept over steering step and speed. Every point
runs once here, serially, and once more in a pool of freshly spawned worker
processes, each loading its own copy of the module. Determinism means every worker
reproduces the serial trajectory hash of every point digit for digit, so a sweep
can be split across processes or machines (with the same build and C library)
without changing a single result.

    python3 examples/parallel_sweep.py [--workers 2] [--duration 3] [--out results.json]
"""

import argparse
import concurrent.futures
import json
import math
import multiprocessing
import os

import _korvo as k

STEERS = [0.05, 0.10, 0.15, 0.20]  # steering step [rad]
SPEEDS = [3.0, 5.0, 7.0]  # held speed [m/s]


def run_point(point):
    """One sweep point; returns the process id, the trajectory hash and the yaw gain.

    The yaw gain is the settled yaw rate over the kinematic one, v tan(steer) / L:
    1 for a car that goes exactly where its wheels point, less when it understeers.
    """
    steer, speed, duration = point
    sim = k.Simulation(k.SimulationConfig())
    agent = k.AgentSpec()
    agent.name = f"steer {steer:g} rad, {speed:g} m/s"
    agent.tier = k.Tier.L2_DoubleTrack
    agent.initial_state.vel_body.x = speed
    manoeuvre = k.StepSteerSpec()
    manoeuvre.steer = steer
    manoeuvre.target_speed = speed
    agent.policy = k.step_steer(manoeuvre)
    sim.add_agent(agent)
    sim.run_for(duration)
    state = sim.state(0)
    kinematic = state.vx * math.tan(steer) / agent.params.wheelbase
    return os.getpid(), sim.trajectory_hash(), state.yaw_rate / kinematic


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=2, help="worker processes")
    parser.add_argument("--duration", type=float, default=3.0, help="seconds per point")
    parser.add_argument("--out", help="write the sweep's results to this JSON file")
    args = parser.parse_args(argv)

    points = [(steer, speed, args.duration) for speed in SPEEDS for steer in STEERS]
    serial = [run_point(point) for point in points]
    # Spawned, not forked: each worker starts a fresh interpreter and loads _korvo anew.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(args.workers, mp_context=context) as pool:
        parallel = list(pool.map(run_point, points))

    print(f"{'steer [rad]':>11} {'speed [m/s]':>11} {'yaw gain':>9}  {'serial hash':<17}"
          f"{'worker':>7}  worker hash")
    rows = []
    for (steer, speed, _), (_, serial_hash, gain), (pid, worker_hash, _) in zip(
            points, serial, parallel):
        same = worker_hash == serial_hash
        print(f"{steer:>11.2f} {speed:>11.1f} {gain:>9.3f}  {serial_hash:<17}{pid:>7}  "
              f"{worker_hash}{'' if same else '  MISMATCH'}")
        rows.append(dict(steer=steer, speed=speed, yaw_gain=gain, serial_hash=serial_hash,
                         worker=pid, worker_hash=worker_hash))
    workers = sorted({row["worker"] for row in rows})
    mismatches = sum(row["worker_hash"] != row["serial_hash"] for row in rows)
    print(f"{len(rows)} points on {len(workers)} worker processes: "
          f"{len(rows) - mismatches} of {len(rows)} trajectory hashes equal the serial run's")

    if args.out:
        with open(args.out, "w") as out:
            json.dump(dict(duration=args.duration, workers=workers, points=rows), out, indent=2)
    return 1 if mismatches else 0


if __name__ == "__main__":
    raise SystemExit(main())
