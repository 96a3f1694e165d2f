"""What the reinforcement-learning environments cost on top of the races they wrap.

One car (RaceEnv), with the default scan (108 beams) and without one:

  physics  the race's own loop: every physics step in one call into C++
           (race.step with all the steps at once); no observations
  race     the race driven the way an env drives it, from Python, once per
           env step: set the action, step action_repeat physics steps, observe()
  env      RaceEnv.step

A vector of 16 one-car races (RaceVectorEnv), with a 1080-beam scan and
without one, at 1 and 2 threads:

  bare     the same work without the env: per env step one korvo.step_races
           call over the 16 races (action_repeat physics steps each, with the
           same thread count, and scan=True when there is a scan)
  env      RaceVectorEnv.step: the same physics and scans, plus observations,
           rewards, terminations, truncations, autoresets and info
  sync     gymnasium.vector.SyncVectorEnv over 16 RaceEnv (1 thread only): the
           same results with one call into C++ per race

An env step is action_repeat (10) physics steps of 1 ms, the default. The
cars stand on the grid under zero commands, so no episode ends and every
contender does the same physics. Times are wall-clock times of the whole
process (the threads' work included), the median of several rounds in which
the contenders take turns, so a busy machine slows them alike; compare the
ratios. The load average before and after is printed: the 2-thread figures
mean little when other processes keep both cores busy.

    python3 bench/env_bench.py [--rounds 5] [--steps 1000] [--json out.json]
"""

import argparse
import json
import os
import statistics
import threading
import time

import gymnasium as gym
import numpy as np

import korvo
from korvo.envs import RaceEnv, RaceVectorEnv, _common

REPEAT = 10
VECTOR = 16


def seconds(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def env_steps(env, action, steps):
    """`steps` env steps, each result let go as a training loop lets it go
    (a list of them all would hold every observation, and the allocator would
    fetch fresh pages from the kernel for each one)."""
    for _ in range(steps):
        env.step(action)


def races(n, beams):
    opts = _common.make_options(scan_beams=beams, time_limit=1e6)
    out = [_common.make_race(opts, ["car"]) for _ in range(n)]
    for seed, race in enumerate(out):
        race.reset(master_seed=seed)
    return out


def cores_in_use(steps=3000):
    """How many cores this run really gets: the throughput of two Python
    threads each stepping 16 races of its own (without the interpreter lock)
    over that of the same two calls one after the other. Near 1 when other
    processes keep the second core busy; the 2-thread figures then show the
    pool's cost, not its gain."""
    sets = [races(VECTOR, 0), races(VECTOR, 0)]
    acts = [np.zeros((1, 2))] * VECTOR

    def call(rs):
        korvo.step_races(rs, acts, steps)

    def together():
        workers = [threading.Thread(target=call, args=(rs,)) for rs in sets]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    in_turn = statistics.median(seconds(lambda: [call(rs) for rs in sets]) for _ in range(3))
    at_once = statistics.median(seconds(together) for _ in range(3))
    return in_turn / at_once


def single_contenders(beams, steps):
    """name -> a function that sets up and returns `steps` env steps of one car."""
    zero = np.zeros((1, 2))
    options = dict(scan_beams=beams, time_limit=1e6, action_repeat=REPEAT)

    def physics():
        (race,) = races(1, beams)
        race.set_actions(zero)
        return lambda: race.step(steps * REPEAT)

    def race_loop():
        (race,) = races(1, beams)

        def run():
            for _ in range(steps):
                race.set_actions(zero)
                race.step(REPEAT)
                race.observe()

        return run

    def env():
        e = RaceEnv(**options)
        e.reset(seed=0)
        a = np.zeros(2)
        return lambda: env_steps(e, a, steps)

    return {"physics": physics, "race": race_loop, "env": env}


def vector_contenders(beams, steps, threads):
    """name -> a function that sets up and returns `steps` env steps of 16 races."""
    n = VECTOR
    options = dict(scan_beams=beams, time_limit=1e6, action_repeat=REPEAT)
    zero = np.zeros((1, 2))

    def bare():
        rs = races(n, beams)
        acts = [zero] * n
        scan = beams > 0

        def run():
            for _ in range(steps):
                korvo.step_races(rs, acts, REPEAT, threads=threads, scan=scan)

        return run

    def env():
        e = RaceVectorEnv(num_envs=n, threads=threads, **options)
        e.reset(seed=0)
        a = np.zeros((n, 2))
        return lambda: env_steps(e, a, steps)

    def sync():
        e = gym.vector.SyncVectorEnv([lambda: RaceEnv(**options) for _ in range(n)])
        e.reset(seed=0)
        a = np.zeros((n, 2))
        return lambda: env_steps(e, a, steps)

    out = {"bare": bare, "env": env}
    if threads == 1:
        out["sync"] = sync
    return out


def measure(makers, env_steps, rounds):
    """Env steps per second of each contender, the median over rounds."""
    times = {name: [] for name in makers}
    for _ in range(rounds):
        for name, make in makers.items():
            work = make()  # set-up (resets, race construction) is not timed
            times[name].append(seconds(work))
    return {name: env_steps / statistics.median(t) for name, t in times.items()}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--steps", type=int, default=1000,
                        help="env steps of the one-car env per round")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args(argv)
    # Other processes take cores from the threads: the load says how many.
    results = {"single": [], "vector": [], "load_before": os.getloadavg()[0]}
    results["cores_in_use"] = cores_in_use()
    print(f"load average before: {results['load_before']:.2f}; cores this run gets: "
          f"{results['cores_in_use']:.2f} (two Python threads stepping races against in turn)")

    print(f"One car: env steps per second ({REPEAT} physics steps of 1 ms each, L1 bicycle, RK4)")
    head = f"{'beams':>5} {'physics':>10} {'race':>10} {'env':>10}  env/physics  env/race"
    print(head)
    print("-" * len(head))
    for beams in (108, 0):
        rate = measure(single_contenders(beams, args.steps), args.steps, args.rounds)
        row = {"beams": beams, "steps_per_second": rate,
               "env_over_physics": rate["physics"] / rate["env"],
               "env_over_race": rate["race"] / rate["env"]}
        results["single"].append(row)
        print(f"{beams:>5} {rate['physics']:10.0f} {rate['race']:10.0f} {rate['env']:10.0f}"
              f"  {row['env_over_physics']:11.2f}  {row['env_over_race']:8.2f}")

    steps = max(1, args.steps // 8)
    print(f"\n{VECTOR} one-car races: env steps per second, all races together")
    head = (f"{'beams':>5} {'threads':>7} {'bare':>10} {'env':>10} {'sync':>10}"
            "  env/bare  sync/env  env x1->x")
    print(head)
    print("-" * len(head))
    for beams in (0, 1080):
        by_threads = {}
        for threads in (1, 2):
            rate = measure(vector_contenders(beams, steps, threads), steps * VECTOR, args.rounds)
            by_threads[threads] = rate
            row = {"beams": beams, "threads": threads, "steps_per_second": rate,
                   "env_over_bare": rate["bare"] / rate["env"]}
            if "sync" in rate:
                row["sync_over_env"] = rate["env"] / rate["sync"]
            if threads > 1:
                row["env_speedup_over_one_thread"] = rate["env"] / by_threads[1]["env"]
            results["vector"].append(row)
            sync = f"{rate['sync']:10.0f}" if "sync" in rate else f"{'-':>10}"
            sync_ratio = f"{row['sync_over_env']:8.2f}" if "sync" in rate else f"{'-':>8}"
            speedup = f"{row['env_speedup_over_one_thread']:9.2f}" if threads > 1 else f"{'-':>9}"
            print(f"{beams:>5} {threads:>7} {rate['bare']:10.0f} {rate['env']:10.0f} {sync}"
                  f"  {row['env_over_bare']:8.2f}  {sync_ratio}  {speedup}")
    print("env/physics, env/race, env/bare: time per env step of the env over that of the contender"
          " (1.00: no overhead); sync/env: the vector env's throughput over SyncVectorEnv's;"
          " env x1->x: the vector env's throughput over its own at one thread")
    results["load_after"] = os.getloadavg()[0]
    print(f"load average after: {results['load_after']:.2f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
