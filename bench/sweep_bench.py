"""Throughput of korvo.sweep: serially, in 1 and 2 local worker processes and on a
local Ray instance with 2 CPUs, all in one run, and the cost each backend adds per
scenario.

    python3 bench/sweep_bench.py [--scenarios 300] [--duration 1.0] [--tier L2_DoubleTrack]

Every backend runs the same few hundred short step-steer scenarios. Throughput is
scenarios per second of wall time, including the start of the worker processes
(local; the "start" column times it alone) but not the start of the Ray instance,
which is timed on its own line.
Parallel efficiency is the serial time over (workers x the backend's time).

The per-task overhead comes from a second sweep of scenarios with no steps at all
(a simulation is built, its manifest taken, nothing is stepped): its time per
scenario on a backend without the start of the workers, times the workers sharing
it, minus its serial time per scenario, is what shipping a scenario and its result
costs on that backend. A
scenario pays for scaling out once its own run time is well above that figure.

First, serially, the cost of a scenario's summary figures (final speed, peak yaw
rate, peak lateral acceleration): the scenario as the sweep runs it (recorded in
C++ by korvo.record) against the same scenario stepped from Python with the
figures read after every step, for the conformance run and for the sweep's
scenarios; the results must be the same, hashes, manifests and figures. The
scenario run by run_for with no figures taken is the floor.
"""

import argparse
import math
import os
import sys
import time

import _korvo as k
from korvo import _native, sweep
from korvo.sweep import task
from korvo.sweep.backends.ray import ray_module


def timed(scenarios, **options):
    start = time.perf_counter()
    results = sweep.run(scenarios, **options)
    return time.perf_counter() - start, results


def simulation(s):
    """The scenario's simulation, built as the sweep builds it."""
    config = k.SimulationConfig()
    config.dt, config.master_seed = s["dt"], s["seed"]
    config.integrator = sweep.INTEGRATORS[s["integrator"]]
    sim = k.Simulation(config)
    agent = k.AgentSpec()
    agent.name, agent.tier = s["name"], k.Tier.__members__[s["tier"]]
    agent.params = task._vehicle_params(s["params"])
    agent.initial_state.vel_body.x = s["initial_speed"]
    agent.policy = task._policy(s["manoeuvre"])
    sim.add_agent(agent)
    return sim


def stepped_in_python(scenario):
    """A scenario's result with its figures read from Python after every step."""
    s = sweep.validate(scenario)
    sim = simulation(s)
    peak_r, peak_ay = abs(sim.state(0).yaw_rate), math.nan
    advance, state, diagnostics = sim.advance, sim.state, sim.diagnostics
    for _ in range(_native.steps_for(sim, s["duration"])):
        advance()
        r, ay = abs(state(0).yaw_rate), abs(diagnostics(0).ay)
        if r > peak_r:
            peak_r = r
        if ay > peak_ay or peak_ay != peak_ay:
            peak_ay = ay
    return (sim.trajectory_hash(), sim.manifest().to_json(), sim.state(0).speed().hex(),
            peak_r.hex(), peak_ay.hex())


def without_figures(scenario):
    """The floor: the scenario run by run_for in C++, no figures taken."""
    s = sweep.validate(scenario)
    sim = simulation(s)
    sim.run_for(s["duration"])
    return sim.trajectory_hash(), sim.manifest().to_json()


def as_swept(scenario):
    r = sweep.run_scenario(scenario)
    return (r["trajectory_hash"], r["manifest"], r["final_speed"].hex(),
            r["peak_yaw_rate"].hex(), r["peak_lateral_acceleration"].hex())


def figures_cost(label, scenarios):
    """Per-scenario time of both ways (and of the floor), best of three rounds, and
    whether the two agree."""
    times = {}
    for name, fn in (("python", stepped_in_python), ("record", as_swept),
                     ("floor", without_figures)):
        best = math.inf
        for _ in range(3):
            start = time.perf_counter()
            out = [fn(s) for s in scenarios]
            best = min(best, time.perf_counter() - start)
        times[name] = (best / len(scenarios), out)
    py, rec, floor = times["python"], times["record"], times["floor"]
    same = py[1] == rec[1]
    print(f"{label:<34}{py[0] * 1e3:>12.3f}{rec[0] * 1e3:>12.3f}{rec[0] / py[0]:>8.2f}"
          f"{floor[0] * 1e3:>12.3f}{rec[0] / floor[0]:>8.2f}  {'yes' if same else 'NO'}")
    return same


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenarios", type=int, default=300)
    parser.add_argument("--duration", type=float, default=1.0, help="seconds per scenario")
    parser.add_argument("--tier", default="L2_DoubleTrack")
    parser.add_argument("--no-ray", action="store_true", help="leave out the Ray backend")
    args = parser.parse_args(argv)

    n = args.scenarios
    base = {"tier": args.tier, "duration": args.duration, "manoeuvre": {"t_step": 0.2}}
    steers = [0.02 + 0.2 * i / n for i in range(n)]
    scenarios = sweep.grid(base, manoeuvre__steer=steers)
    empty = sweep.grid({"duration": 0.0}, seed=list(range(4 * n)))

    print("# summary figures, per scenario [ms], serially: stepped from Python (before), "
          "recorded in C++ (after, ratio after/before), and run_for without figures "
          "(floor, ratio after/floor)")
    print(f"{'scenarios':<34}{'Python':>12}{'record':>12}{'ratio':>8}{'run_for':>12}"
          f"{'ratio':>8}  same results")
    same_figures = figures_cost("conformance run (L1, 5 s) x 5", [{}] * 5)
    same_figures &= figures_cost(f"sweep scenarios x {min(n, 50)}", scenarios[:50])

    backends = [("serial", "serial", 1), ("local, 1 worker", "local", 1),
                ("local, 2 workers", "local", 2)]
    ray = None
    if not args.no_ray:
        try:
            ray = ray_module(None)
        except ImportError:
            print("ray is not installed: the Ray backend is left out", file=sys.stderr)
    ray_startup = None
    if ray is not None:
        start = time.perf_counter()
        ray.init(num_cpus=2, include_dashboard=False, address="local",
                 _node_ip_address="127.0.0.1", log_to_driver=False)
        ray_startup = time.perf_counter() - start
        # The first tasks start Ray's worker processes, which then stay.
        sweep.run(empty[:8], backend="ray")
        backends.append(("ray, 2 CPUs", "ray", 2))

    rows = []
    reference = None
    for label, backend, workers in backends:
        options = dict(backend=backend, workers=None if backend == "ray" else workers)
        wall, results = timed(scenarios, **options)
        # The per-task cost, without the start of the worker processes.
        startup, _ = timed(empty[:workers], **options)
        empty_wall, _ = timed(empty, **options)
        hashes = [r["trajectory_hash"] for r in results]
        if reference is None:
            reference = hashes
        rows.append((label, workers, wall, max(empty_wall - startup, 0.0), startup,
                     hashes == reference))
    if ray is not None:
        ray.shutdown()

    serial_wall, serial_empty = rows[0][2], rows[0][3]
    print(f"# {n} scenarios: {args.tier}, {args.duration:g} s step steer each; "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f} at the end")
    print(f"# serial run time per scenario: {serial_wall / n * 1e3:.2f} ms; per scenario "
          f"without steps: {serial_empty / len(empty) * 1e3:.3f} ms")
    print(f"{'backend':<18}{'wall [s]':>9}{'scen./s':>9}{'speed-up':>9}{'efficiency':>11}"
          f"{'overhead/task [ms]':>20}{'start [s]':>10}  same hashes")
    for label, workers, wall, empty_wall, startup, same in rows:
        overhead = (empty_wall * workers - serial_empty) / len(empty)
        print(f"{label:<18}{wall:>9.2f}{n / wall:>9.1f}{serial_wall / wall:>9.2f}"
              f"{serial_wall / (wall * workers):>11.2f}{overhead * 1e3:>20.3f}"
              f"{startup:>10.2f}  {'yes' if same else 'NO'}")
    if ray_startup is not None:
        print(f"# start of the local Ray instance (ray.init), not in the table: "
              f"{ray_startup:.2f} s")
    return 0 if same_figures and all(row[-1] for row in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
