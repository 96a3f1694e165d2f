"""Race driving policies on a track and write the race directory.

A POLICY is a module name (korvo.drivers.pure_pursuit) or a Python file
(my_driver.py) exposing make_policy(track) or a callable named policy;
NAME=POLICY names the car. Each car races with the default car at the L1
tier unless --car and --tier say otherwise, for every car (--car DIR) or for
one (--car NAME=DIR, --tier NAME=L2_DoubleTrack).

The output directory receives the set-up (race.json), the track (track.csv;
for a map also track.yaml and track.pgm), the input log (inputs.npy), the
events (events.json), the run manifest
(manifest.json) and the results (results.json, results.txt), written as a
whole: it holds the complete race or what it held before. `korvo-race
verify DIR` checks it.

A policy that raises, returns something other than two finite numbers or
calls sys.exit during the race is out from that moment, with the reason in
the results; the race goes on. A policy that cannot be loaded is a usage
error before the race (exit status 2).
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import TYPE_CHECKING

from korvo import race_directory
from korvo._cars import load_car
from korvo._cli import number_in, parse_seed
from korvo._values import tier_named
from korvo.commands.race import PROG
from korvo.race import Race, RaceConfig, Track, load_policy, policy_name, results_table

if TYPE_CHECKING:
    # The module's API as `import korvo` leaves it.
    from korvo import _api as k
else:
    import _korvo as k

HELP = "race policies on a track and write the race directory"

# Time limit per lap [s] when none is given, so that a race whose cars never
# finish still ends.
SAFEGUARD_PER_LAP = 60.0
# Bounds of the options: far beyond any race of 1/10-scale cars, short of
# what would exhaust memory (the input log grows by 16 bytes per car per step).
MAX_LAPS = 1000
MAX_TIME = 3600.0  # [s]
MAX_STEPS = 10**7
MAX_CONTROL_PERIOD = 10**6


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("policies", nargs="+", metavar="POLICY",
                   help="module or .py file exposing make_policy(track) or policy; NAME=POLICY "
                   "names the car")
    p.add_argument("--track", default="oval",
                   help="shipped track name, centre-line file or map (.yaml) (default oval)")
    p.add_argument("--laps", type=number_in(int, 1, MAX_LAPS),
                   help=f"laps to finish, 1 to {MAX_LAPS} (default 3 without --time)")
    p.add_argument("--time", type=number_in(float, 0.0, MAX_TIME, low_open=True),
                   help=f"time limit [s], at most {MAX_TIME:g} (default {SAFEGUARD_PER_LAP:g} s "
                   f"per lap, at most {MAX_TIME:g} s, so that a race always ends)")
    p.add_argument("--tier", action="append", default=[], metavar="[NAME=]TIER",
                   help="tier of every car, or of car NAME (repeatable; default L1_Bicycle)")
    p.add_argument("--car", action="append", default=[], metavar="[NAME=]CAR",
                   help="car file (a directory holding car.toml, a .toml file or a shipped car's "
                   "name) of every car, or of car NAME (repeatable; default: the default car)")
    p.add_argument("--seed", type=parse_seed, default=0, help="master seed")
    p.add_argument("--dt", type=number_in(float, 0.0, 0.1, low_open=True), default=0.001,
                   help="step [s], at most 0.1 (default 0.001)")
    p.add_argument("--control-period", type=number_in(int, 1, MAX_CONTROL_PERIOD), default=10,
                   help="steps between policy calls (default 10)")
    p.add_argument("--beams", type=number_in(int, 0, race_directory.MAX_BEAMS), default=1080,
                   help="range sensor beams (0: none; default 1080)")
    p.add_argument("--scan-noise", type=number_in(float, 0.0, 100.0), default=0.0,
                   help="range noise standard deviation [m]")
    p.add_argument("--grid-spacing", type=number_in(float, 0.0, 1000.0, low_open=True),
                   default=RaceConfig().grid_spacing,
                   help=f"distance between start grid slots [m] (default "
                   f"{RaceConfig().grid_spacing:g}; see docs/races.md)")
    p.add_argument("--out", default="race_out",
                   help="output directory (default race_out); an existing one must be empty or "
                   "hold a race, which is replaced")


class UsageError(Exception):
    """A problem with the command line found before the race."""


def _per_car(values: list[str], names: list[str], option: str, parse) -> dict[str, tuple]:
    """--car/--tier values, VALUE for every car or NAME=VALUE for one, as
    {car name: (text, parsed)}; one car's own value wins over the common one."""
    every: tuple | None = None
    own: dict[str, tuple] = {}
    for text in values:
        name, eq, value = text.rpartition("=")
        if not eq:
            if every is not None:
                raise UsageError(f"{option} {text}: {option} for every car is given twice")
            every = (text, parse(text))
        elif name not in names:
            raise UsageError(f"{option} {text}: no car is named {name!r} (cars: "
                             f"{', '.join(names)})")
        elif name in own:
            raise UsageError(f"{option} {text}: {option} for car {name!r} is given twice")
        else:
            own[name] = (value, parse(value))
    if every is not None:
        return {name: own.get(name, every) for name in names}
    return own


def _car(text: str):
    try:
        return load_car(text)
    except (ValueError, FileNotFoundError) as exc:
        raise UsageError(f"--car {text}: {exc}") from None


def _tier_of(text: str):
    tier = tier_named(text)
    if tier is None:
        raise UsageError(f"--tier: unknown tier {text!r}; choose from "
                         f"{', '.join(k.Tier.__members__)}")
    return tier


def setup(args: argparse.Namespace):
    """The race and the labels of its cars, everything checked before any step."""
    try:
        race_directory.check_target(args.out)
    except OSError as exc:
        raise UsageError(f"--out {args.out}: {exc.strerror or exc}") from None
    try:
        track = Track.load(args.track)
    except (FileNotFoundError, ValueError, ImportError) as exc:
        raise UsageError(str(exc)) from None
    for note in track.notes:
        print(f"{PROG}: track {track.name}: {note}", file=sys.stderr)
    cfg = RaceConfig()
    cfg.dt = args.dt
    cfg.master_seed = args.seed
    cfg.laps = args.laps if args.laps is not None else (0 if args.time else 3)
    cfg.time_limit = (args.time if args.time is not None
                      else min(SAFEGUARD_PER_LAP * cfg.laps, MAX_TIME))
    cfg.scan_beams = args.beams
    cfg.scan_noise = args.scan_noise
    cfg.grid_spacing = args.grid_spacing
    if cfg.time_limit / cfg.dt > MAX_STEPS:
        raise UsageError(f"a race of {cfg.time_limit:g} s at steps of {cfg.dt:g} s is "
                         f"{cfg.time_limit / cfg.dt:.3g} steps; at most {MAX_STEPS:.0e}")

    specs, names = [], []
    for text in args.policies:
        given, eq, spec = text.rpartition("=")
        if not eq:
            given, spec = "", text
        name = given or policy_name(spec)
        base, n = name, 2
        while name in names:
            name, n = f"{base}_{n}", n + 1
        specs.append(spec)
        names.append(name)
    tiers = _per_car(args.tier, names, "--tier", _tier_of)
    cars = _per_car(args.car, names, "--car", _car)

    try:
        race = Race(track, cfg)
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    for name, spec in zip(names, specs):
        try:
            policy = load_policy(spec, track)
        except ValueError as exc:
            raise UsageError(str(exc)) from None
        tier = tiers[name][1] if name in tiers else k.Tier.L1_Bicycle
        params = cars[name][1] if name in cars else k.VehicleParams()
        try:
            race.add_car(name, tier, params, policy=policy)
        except ValueError as exc:
            raise UsageError(f"car {name!r}: {exc}") from None
    labels = {"policies": dict(zip(names, specs)),
              "cars": {name: value for name, (value, _) in cars.items()}}
    return race, labels


def run(args: argparse.Namespace) -> int:
    try:
        race, labels = setup(args)
    except UsageError as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 2
    race.drive(control_period=args.control_period, on_error="retire")
    try:
        out = race_directory.save(race, args.out, **labels)
    except OSError as exc:
        print(f"{PROG}: --out {args.out}: cannot be written: {exc.strerror or exc}",
              file=sys.stderr)
        return 2
    sys.stdout.write(results_table(race.results()))
    print(f"written to {os.fspath(out)}/")
    return 0
