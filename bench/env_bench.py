"""What the reinforcement-learning environments cost on top of the race they wrap.

For one car and for a vector of 16, with the default scan (108 beams) and
without one, in the same run:

  physics  the race's own loop: every physics step of every race in one call
           into C++ (race.step / korvo.step_races with all the steps at once);
           no observations
  race     the race driven the way an env drives it, from Python, once per
           env step: set the actions, step action_repeat physics steps, observe()
  env      RaceEnv.step (one car) or RaceVectorEnv.step (16 races in one call)
  sync     gymnasium.vector.SyncVectorEnv over 16 RaceEnv (vector only): the
           same results with one call into C++ per race

An env step is action_repeat (10) physics steps of 1 ms, the default. The
cars stand on the grid under zero commands, so no episode ends and every
contender does the same physics; the scan is computed for every observation.
Times are CPU times of this process, the median of several rounds in which the
contenders take turns, so a busy machine slows them alike; compare the ratios.

    python3 bench/env_bench.py [--rounds 5] [--steps 1000] [--json out.json]
"""

import argparse
import json
import statistics
import time

import gymnasium as gym
import numpy as np

import korvo
from korvo.envs import RaceEnv, RaceVectorEnv
from korvo.envs import _common

REPEAT = 10
VECTOR = 16


def cpu_seconds(work):
    start = time.process_time()
    work()
    return time.process_time() - start


def races(n, beams):
    opts = _common.make_options(scan_beams=beams, time_limit=1e6)
    return [_common.start_race(opts, None, seed, ["car"]) for seed in range(n)]


def contenders(n, beams, steps):
    """name -> a function running `steps` env steps (per race) from a fresh start."""
    zero = np.zeros((1, 2))
    options = dict(scan_beams=beams, time_limit=1e6, action_repeat=REPEAT)

    def physics():
        rs = races(n, beams)
        return lambda: korvo.step_races(rs, [zero] * n, steps * REPEAT)

    def race_loop():
        rs = races(n, beams)
        acts = [zero] * n

        def run():
            for _ in range(steps):
                korvo.step_races(rs, acts, REPEAT)
                for r in rs:
                    r.observe()

        return run

    def env():
        if n == 1:
            e = RaceEnv(**options)
            e.reset(seed=0)
            a = np.zeros(2)
        else:
            e = RaceVectorEnv(num_envs=n, **options)
            e.reset(seed=0)
            a = np.zeros((n, 2))
        return lambda: [e.step(a) for _ in range(steps)]

    def sync():
        e = gym.vector.SyncVectorEnv([lambda: RaceEnv(**options) for _ in range(n)])
        e.reset(seed=0)
        a = np.zeros((n, 2))
        return lambda: [e.step(a) for _ in range(steps)]

    out = {"physics": physics, "race": race_loop, "env": env}
    if n > 1:
        out["sync"] = sync
    return out


def measure(n, beams, steps, rounds):
    makers = contenders(n, beams, steps)
    times = {name: [] for name in makers}
    for _ in range(rounds):
        for name, make in makers.items():
            work = make()  # set-up (resets, race construction) is not timed
            times[name].append(cpu_seconds(work))
    env_steps = steps * n
    return {name: env_steps / statistics.median(t) for name, t in times.items()}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--steps", type=int, default=1000, help="env steps per race per round")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args(argv)

    results = []
    print(f"env steps per second ({REPEAT} physics steps of 1 ms each, L1 bicycle, RK4)")
    head = f"{'cars':>4} {'beams':>5} {'physics':>10} {'race':>10} {'env':>10} {'sync':>10}  env/physics  env/race  sync/env"
    print(head)
    print("-" * len(head))
    for n in (1, VECTOR):
        steps = args.steps if n == 1 else max(1, args.steps // 4)
        for beams in (108, 0):
            rate = measure(n, beams, steps, args.rounds)
            row = {"cars": n, "beams": beams, "steps_per_second": rate,
                   "overhead_vs_physics": rate["physics"] / rate["env"],
                   "overhead_vs_race": rate["race"] / rate["env"]}
            if "sync" in rate:
                row["vector_speedup_vs_sync"] = rate["env"] / rate["sync"]
            results.append(row)
            sync = f"{rate['sync']:10.0f}" if "sync" in rate else f"{'-':>10}"
            speedup = f"{row['vector_speedup_vs_sync']:8.2f}" if "sync" in rate else f"{'-':>8}"
            print(f"{n:>4} {beams:>5} {rate['physics']:10.0f} {rate['race']:10.0f} {rate['env']:10.0f} {sync}"
                  f"  {row['overhead_vs_physics']:11.2f}  {row['overhead_vs_race']:8.2f}  {speedup}")
    print("env/physics, env/race: time per env step of the env over that of the contender (1.00: no overhead);"
          " sync/env: the vector env's throughput over SyncVectorEnv's")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
