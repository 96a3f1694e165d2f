"""Throughput over threads: korvo.step_races at 1 and 2 threads, one simulation's
models spread over 2 threads, and two Python threads each running a simulation
against the same two runs one after the other.

    python3 bench/parallel_bench.py [--seconds 1] [--repeats 5] [--threads 2]

step_races steps 16 races of one L1 car, 10 steps per call as an environment
with an action repeat of 10 would, without a sensor and with a 1080-beam scan
of every car after each call (scan=True). korvo.run(threads=2) steps one
simulation of 64 L2 agents under step steer, its models split over two threads
within every step. The Python-threads case runs two simulations of 8 L2 agents
with korvo.run, once in two threading.Threads at the same time and once one
after the other.

Every figure is a ratio of two throughputs measured in this one run, the
cases interleaved and repeated; the median of the repeats is reported with its
range, and the load average before and after, since other processes on the
machine take cores from the threads.
"""

import argparse
import os
import statistics
import threading
import time

import numpy as np

import korvo


def make_races(track, beams, count=16):
    races = []
    for k in range(count):
        cfg = korvo.RaceConfig()
        cfg.scan_beams = beams
        cfg.master_seed = k
        race = korvo.Race(track, cfg)
        race.add_car("car", korvo.Tier.L1_Bicycle)
        races.append(race)
    return races


def steps_per_second(races, actions, steps, threads, scan, seconds):
    """Car-steps per second of step_races(races, actions, steps). The races are
    alike and none ends within 3000 steps; they are reset together before."""
    calls, start = 0, time.perf_counter()
    while True:
        if races[0].step_count + steps > 3000:
            for r in races:
                r.reset()
        korvo.step_races(races, actions, steps, threads=threads, scan=scan)
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return calls * steps * len(races) / elapsed


def fleet(agents=8):
    sim = korvo.Simulation()
    for i in range(agents):
        state = korvo.VehicleState()
        state.vel_body.x = 3.0 + 0.1 * i
        sim.add_agent(korvo.AgentSpec(tier=korvo.Tier.L2_DoubleTrack, initial_state=state,
                                      policy=korvo.step_steer(korvo.StepSteerSpec())))
    return sim


def one_run(steps, threads):
    """Seconds for one simulation of 64 agents, its models over `threads` threads."""
    sim = fleet(64)
    start = time.perf_counter()
    korvo.run(sim, steps, threads=threads)
    return time.perf_counter() - start


def two_runs(steps, together):
    """Seconds for two simulations of `steps` steps each, in two Python
    threads at once or one after the other."""
    sims = [fleet(), fleet()]
    start = time.perf_counter()
    if together:
        workers = [threading.Thread(target=korvo.run, args=(s, steps)) for s in sims]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    else:
        for s in sims:
            korvo.run(s, steps)
    elapsed = time.perf_counter() - start
    assert sims[0].trajectory_hash() == sims[1].trajectory_hash()
    return elapsed


def summary(name, ratios):
    ratios = sorted(ratios)
    print(f"{name:<66} {statistics.median(ratios):5.2f}x  "
          f"(range {ratios[0]:.2f} to {ratios[-1]:.2f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0, help="per case and repeat")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=2, help="threads against one")
    parser.add_argument("--steps", type=int, nargs="+", default=[10, 100],
                        help="steps per step_races call")
    args = parser.parse_args()
    n = args.threads
    print(f"load average {os.getloadavg()[0]:.2f}, {len(os.sched_getaffinity(0))} cores "
          f"available, {n} threads against 1")
    track = korvo.Track.load("oval")
    actions = [np.array([[0.0, 0.3]])] * 16
    cases = {f"{name}, {k} steps a call": (beams, scan, k)
             for name, beams, scan in (("no sensor", 0, False), ("1080-beam scan", 1080, True))
             for k in args.steps}
    ratios = {name: [] for name in cases}
    rates = {name: [] for name in cases}
    steps = 20000  # 8 L2 agents: about a quarter of a second a run
    two_runs(200, True)  # the pool and the caches warm
    threads_ratio, fleet_ratio = [], []
    for _ in range(args.repeats):
        fleet_ratio.append(one_run(steps // 4, 1) / one_run(steps // 4, n))
        for name, (beams, scan, k) in cases.items():
            races = make_races(track, beams)
            one = steps_per_second(races, actions, k, 1, scan, args.seconds)
            many = steps_per_second(races, actions, k, n, scan, args.seconds)
            ratios[name].append(many / one)
            rates[name].append((one, many))
        threads_ratio.append(two_runs(steps, False) / two_runs(steps, True))
    for name in cases:
        one = statistics.median(r[0] for r in rates[name])
        many = statistics.median(r[1] for r in rates[name])
        print(f"step_races, 16 races of 1 car, {name:<30} 1 thread {one / 1e6:6.3f}, "
              f"{n} threads {many / 1e6:6.3f} M car-steps/s")
    for name in cases:
        summary(f"step_races {name}: {n} threads against 1", ratios[name])
    summary(f"korvo.run, 64 L2 agents: {n} threads against 1", fleet_ratio)
    summary("two Python threads against the same two runs in turn", threads_ratio)
    print(f"load average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
