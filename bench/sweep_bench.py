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
"""

import argparse
import os
import sys
import time

from korvo import sweep


def timed(scenarios, **options):
    start = time.perf_counter()
    results = sweep.run(scenarios, **options)
    return time.perf_counter() - start, results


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

    backends = [("serial", "serial", 1), ("local, 1 worker", "local", 1),
                ("local, 2 workers", "local", 2)]
    ray = None
    if not args.no_ray:
        try:
            ray = sweep._ray_module(None)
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
    return 0 if all(row[-1] for row in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
