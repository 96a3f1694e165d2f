"""Race throughput from Python, as a learning environment drives it.

    python3 bench/race_bench.py [--seconds 2]

Each case runs for about the given time and reports agent-steps per second;
the ratios at the end compare, within this one run: stepping many races in
one call with stepping them one call each, and a race observed with its
1080-beam scans every 10 steps with one never observed.
"""

import argparse
import time

import numpy as np

import korvo


def make_race(track, beams, cars=2):
    cfg = korvo.RaceConfig()
    cfg.scan_beams = beams
    cfg.grid_spacing = 1.0
    race = korvo.Race(track, cfg)
    for i in range(cars):
        race.add_car(f"car{i}", korvo.Tier.L1_Bicycle)
    return race


def rate(fn, agent_steps_per_call, seconds):
    """Agent-steps per second of fn, repeated for about `seconds`."""
    calls, start = 0, time.perf_counter()
    while True:
        fn()
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return calls * agent_steps_per_call / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()
    track = korvo.Track.load("oval")
    actions = np.array([[0.0, 0.3], [0.0, 0.3]])

    def resetting(race):
        def go():
            if race.step_count >= 3000:
                race.reset()
            race.set_actions(actions)
            race.step(10)
        return go

    blind = make_race(track, 0)
    seeing = make_race(track, 1080)

    def observed():
        resetting(seeing)()
        seeing.observe()

    races = [make_race(track, 0) for _ in range(16)]
    acts = [actions] * len(races)

    def one_call():
        if races[0].step_count >= 3000:
            for r in races:
                r.reset()
        korvo.step_races(races, acts, 10)

    def call_each():
        for r in races:
            resetting(r)()

    results = {
        "race.step(10), 2 cars, no sensor": rate(resetting(blind), 20, args.seconds),
        "race.step(10) + observe() with 1080-beam scans": rate(observed, 20, args.seconds),
        "step_races over 16 races, one call": rate(one_call, 16 * 20, args.seconds),
        "16 races, one step call each": rate(call_each, 16 * 20, args.seconds),
    }
    for name, r in results.items():
        print(f"{name:<50} {r / 1e6:8.3f} M agent-steps/s")
    names = list(results)
    print(f"observing every 10 steps costs {results[names[0]] / results[names[1]]:.2f}x "
          "the blind race")
    print(f"one call for 16 races is {results[names[2]] / results[names[3]]:.2f}x one call each")


if __name__ == "__main__":
    main()
