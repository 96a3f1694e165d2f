"""korvo-race: race driving policies on a track, verify a race by replaying it, watch it.

  korvo-race run [options] POLICY [POLICY ...]
  korvo-race verify DIR
  korvo-race view DIR [-o FILE.html] [--video FILE.mp4|.gif]
  korvo-race plot DIR [-o FILE.png]

A POLICY is a module name (korvo.drivers.pure_pursuit) or a Python file
(my_driver.py) exposing make_policy(track) or a callable named policy;
NAME=POLICY names the car. `run` writes into the output directory the set-up
(race.json), the track (track.csv), the input log (inputs.npy), the run
manifest (manifest.json) and the results (results.json, results.txt).

`verify` is the appeal: it replays the logged inputs without the policies and
checks that the trajectory hashes, the manifest and the results come out the
same. Exit status: 0 when they agree; 1 naming what differs; 2 when the
directory cannot be read as a race.

`view` writes one self-contained HTML page (default DIR/race.html) that plays
the race back in a browser; with --video it renders the playback to a video
with ffmpeg instead. `plot` draws the paths by speed, the lap times and the
gaps (default DIR/race.png; needs matplotlib). Both replay the log first and
exit 1 when it does not reproduce the recorded race, 2 when the directory
cannot be read or the output cannot be made.
"""

from __future__ import annotations

import argparse
import importlib
import importlib.util
import json
import math
import sys
from pathlib import Path

import numpy as np

import _korvo as k
from korvo._cli import whole_number
from korvo.race import Race, RaceConfig, Track, results_table

PROG = "korvo-race"
FORMAT = "korvo-race/1"

# Time limit per lap [s] when none is given: a race whose cars never finish
# still ends.
SAFEGUARD_PER_LAP = 60.0

INTEGRATORS = {"rk4": k.Integrator.RK4, "semi_implicit_euler": k.Integrator.SemiImplicitEuler}
# RaceConfig fields written to race.json, in order.
CONFIG_FIELDS = (
    "dt", "master_seed", "hash_stride", "laps", "time_limit", "car_length", "car_width",
    "scan_beams", "scan_fov", "scan_range", "scan_noise", "grid_spacing", "grid_offset",
    "start_jitter",
)  # fmt: skip


class BadDirectory(Exception):
    """The directory does not hold a readable race."""


# ---------------------------------------------------------------------------
# Parameters as plain data: every settable property, enumerations by name.


def _settable(obj):
    return [name for name, attr in vars(type(obj)).items()
            if isinstance(attr, property) and attr.fset is not None]


def params_to_dict(p) -> dict:
    out = {}
    for name in _settable(p):
        v = getattr(p, name)
        if isinstance(v, (int, float)):
            out[name] = v
        elif hasattr(type(v), "__members__"):
            out[name] = v.name
        else:
            out[name] = {f: getattr(v, f) for f in _settable(v)}
    return out


def params_from_dict(d: dict):
    p = k.VehicleParams()
    for name, value in d.items():
        current = getattr(p, name)
        if isinstance(value, dict):
            for f, v in value.items():
                setattr(current, f, float(v))
            setattr(p, name, current)
        elif isinstance(value, str):
            setattr(p, name, type(current).__members__[value])
        else:
            setattr(p, name, float(value))
    return p


def parse_tier(text):
    for name, member in k.Tier.__members__.items():
        if text.lower() in (name.lower(), name.split("_")[0].lower()):
            return member
    raise argparse.ArgumentTypeError(
        f"unknown tier {text!r}; choose from {', '.join(k.Tier.__members__)}")


# ---------------------------------------------------------------------------
# Policies


def load_policy(spec: str, track: Track):
    """A policy from a module name or a Python file; returns (default name, callable)."""
    path = Path(spec)
    if spec.endswith(".py"):
        if not path.is_file():
            raise ValueError(f"policy file not found: {spec}")
        name = path.stem
        module_spec = importlib.util.spec_from_file_location(f"korvo_race_policy_{name}", path)
        module = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(module)
    else:
        try:
            module = importlib.import_module(spec)
        except ImportError as exc:
            raise ValueError(f"cannot import policy module {spec!r}: {exc}") from None
        name = spec.rsplit(".", 1)[-1]
    if callable(getattr(module, "make_policy", None)):
        policy = module.make_policy(track)
    elif callable(getattr(module, "policy", None)):
        policy = module.policy
    else:
        raise ValueError(f"policy {spec!r} exposes neither make_policy(track) nor policy")
    if not callable(policy):
        raise ValueError(f"make_policy of {spec!r} did not return a callable")
    return name, policy


# ---------------------------------------------------------------------------
# Writing and reading a race directory


def track_csv(track: Track) -> str:
    rows = [f"# {track.name}", "# x_m,y_m,w_tr_right_m,w_tr_left_m"]
    rows += [",".join(repr(float(v)) for v in row) for row in track.points]
    return "\n".join(rows) + "\n"


def build_race(setup: dict, track: Track) -> Race:
    cfg = RaceConfig()
    for name in CONFIG_FIELDS:
        setattr(cfg, name, setup["config"][name])
    cfg.integrator = INTEGRATORS[setup["config"]["integrator"]]
    race = Race(track, cfg)
    for car in setup["cars"]:
        race.add_car(car["name"], k.Tier.__members__[car["tier"]], params_from_dict(car["params"]))
    return race


def write_race(out: Path, race: Race, setup: dict) -> dict:
    out.mkdir(parents=True, exist_ok=True)
    results = race.results()
    (out / "race.json").write_text(json.dumps(setup, indent=2) + "\n")
    (out / "track.csv").write_text(track_csv(race.track))
    np.save(out / "inputs.npy", race.input_log())
    (out / "manifest.json").write_text(race.manifest().to_json())
    (out / "results.json").write_text(json.dumps(results, indent=2) + "\n")
    (out / "results.txt").write_text(results_table(results))
    return results


def read_directory(directory: Path):
    if not directory.is_dir():
        raise BadDirectory(f"not a directory: {directory}")
    files = ("race.json", "track.csv", "inputs.npy", "manifest.json", "results.json")
    for name in files:
        if not (directory / name).is_file():
            raise BadDirectory(f"{directory}: missing {name}")
    try:
        setup = json.loads((directory / "race.json").read_text())
        manifest = json.loads((directory / "manifest.json").read_text())
        results = json.loads((directory / "results.json").read_text())
    except (json.JSONDecodeError, UnicodeDecodeError) as exc:
        raise BadDirectory(f"{directory}: unreadable JSON: {exc}") from None
    if not isinstance(setup, dict) or setup.get("format") != FORMAT:
        raise BadDirectory(f"{directory}/race.json: not a {FORMAT} set-up")
    try:
        log = np.load(directory / "inputs.npy", allow_pickle=False)
    except (ValueError, OSError) as exc:
        raise BadDirectory(f"{directory}/inputs.npy: unreadable: {exc}") from None
    try:
        track = Track.load(directory / "track.csv", str(setup.get("track", "")))
        race = build_race(setup, track)
    except (KeyError, TypeError, ValueError, AttributeError) as exc:
        raise BadDirectory(f"{directory}: the set-up cannot be rebuilt: {exc}") from None
    if log.dtype != np.float64 or log.ndim != 3 or log.shape[1:] != (race.car_count, 2):
        raise BadDirectory(
            f"{directory}/inputs.npy: expected float64 inputs of shape (steps, {race.car_count}, 2), "
            f"got {log.dtype} {log.shape}")
    return setup, race, log, manifest, results


def first_difference(recorded, replayed, where: str = "") -> str | None:
    """The path of the first entry that differs, or None."""
    if isinstance(recorded, dict) and isinstance(replayed, dict):
        for key in list(recorded) + [k2 for k2 in replayed if k2 not in recorded]:
            if key not in recorded or key not in replayed:
                return f"{where}{key}"
            sub = first_difference(recorded[key], replayed[key], f"{where}{key}.")
            if sub is not None:
                return sub
        return None
    if isinstance(recorded, list) and isinstance(replayed, list):
        if len(recorded) != len(replayed):
            return where.rstrip(".") or "(top)"
        for i, (a, b) in enumerate(zip(recorded, replayed)):
            sub = first_difference(a, b, f"{where.rstrip('.')}[{i}].")
            if sub is not None:
                return sub
        return None
    same = recorded == replayed and type(recorded) is type(replayed) or (
        isinstance(recorded, float) and isinstance(replayed, float) and
        math.isnan(recorded) and math.isnan(replayed))
    return None if same else (where.rstrip(".") or "(top)")


def verify(directory: Path) -> int:
    try:
        setup, race, log, manifest, results = read_directory(directory)
    except BadDirectory as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 2
    try:
        race.replay(log)
    except ValueError as exc:
        print(f"{PROG}: {directory}/inputs.npy: cannot be replayed: {exc}", file=sys.stderr)
        return 2
    problems = differences(race, manifest, results)
    if problems:
        for p in problems:
            print(f"{PROG}: {directory}: {p}", file=sys.stderr)
        return 1
    print(f"{directory}: verified: {race.car_count} cars, {race.step_count} steps, "
          f"trajectory hash {race.trajectory_hash()}")
    return 0


def differences(race: Race, manifest: dict, results: dict) -> list[str]:
    """What a replayed race disagrees on with the recorded manifest and results."""
    replayed_manifest = json.loads(race.manifest().to_json())
    replayed_results = json.loads(json.dumps(race.results()))
    problems = []
    recorded_hashes = [a.get("trajectory_hash") for a in manifest.get("agents", [])]
    for i in range(race.car_count):
        h = race.agent_trajectory_hash(i)
        rec = recorded_hashes[i] if i < len(recorded_hashes) else None
        if rec != h:
            problems.append(f"trajectory hash of car {race.car(i)['name']!r} differs: "
                            f"recorded {rec}, replayed {h}")
    if manifest.get("trajectory_hash") != race.trajectory_hash():
        problems.append(f"trajectory hash differs: recorded {manifest.get('trajectory_hash')}, "
                        f"replayed {race.trajectory_hash()}")
    where = first_difference(manifest, replayed_manifest)
    if where is not None:
        problems.append(f"manifest differs at {where}")
    where = first_difference(results, replayed_results)
    if where is not None:
        problems.append(f"results differ at {where}")
    return problems


# ---------------------------------------------------------------------------
# Commands


positive_int = whole_number(1)
whole = whole_number(0)


def non_negative(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(v) or v < 0:
        raise argparse.ArgumentTypeError(f"must be finite and not negative, got {text!r}")
    return v


def seed(text):
    try:
        v = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if not 0 <= v < 2**64:
        raise argparse.ArgumentTypeError(f"must be in [0, 2^64), got {text}")
    return v


def run_parser():
    p = argparse.ArgumentParser(prog=f"{PROG} run", description="Race policies on a track.")
    p.add_argument("policies", nargs="+", metavar="POLICY",
                   help="module or .py file exposing make_policy(track) or policy; NAME=POLICY names the car")
    p.add_argument("--track", default="oval", help="shipped track name or CSV file (default oval)")
    p.add_argument("--laps", type=positive_int, help="laps to finish (default 3 without --time)")
    p.add_argument("--time", type=non_negative, default=None,
                   help=f"time limit [s] (default {SAFEGUARD_PER_LAP:g} s per lap, so a race always ends)")
    p.add_argument("--tier", type=parse_tier, default=k.Tier.L1_Bicycle, help="tier of every car")
    p.add_argument("--seed", type=seed, default=0, help="master seed")
    p.add_argument("--dt", type=non_negative, default=0.001, help="step [s]")
    p.add_argument("--control-period", type=positive_int, default=10,
                   help="steps between policy calls (default 10)")
    p.add_argument("--beams", type=whole, default=1080, help="range sensor beams (0: none)")
    p.add_argument("--scan-noise", type=non_negative, default=0.0, help="range noise std [m]")
    p.add_argument("--out", default="race_out", help="output directory (default race_out)")
    return p


def run(argv) -> int:
    args = run_parser().parse_args(argv)
    try:
        track = Track.load(args.track)
    except (FileNotFoundError, ValueError) as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 2
    cfg = RaceConfig()
    cfg.dt = args.dt
    cfg.master_seed = args.seed
    cfg.laps = args.laps if args.laps is not None else (0 if args.time else 3)
    cfg.time_limit = args.time if args.time is not None else SAFEGUARD_PER_LAP * cfg.laps
    cfg.scan_beams = args.beams
    cfg.scan_noise = args.scan_noise
    cars, names = [], set()
    try:
        race = Race(track, cfg)
        for spec in args.policies:
            given, _, target = spec.rpartition("=")
            name, policy = load_policy(target, track)
            name = given or name
            base, n = name, 2
            while name in names:
                name, n = f"{base}_{n}", n + 1
            names.add(name)
            race.add_car(name, args.tier, k.VehicleParams(), policy=policy)
            cars.append({"name": name, "tier": args.tier.name, "policy": target,
                         "params": params_to_dict(k.VehicleParams())})
    except ValueError as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 2
    race.drive(control_period=args.control_period)
    config = {name: getattr(cfg, name) for name in CONFIG_FIELDS}
    config["integrator"] = "rk4"
    setup = {"format": FORMAT, "korvo_version": k.__version__, "track": track.name,
             "control_period": args.control_period, "config": config, "cars": cars}
    out = Path(args.out)
    results = write_race(out, race, setup)
    sys.stdout.write(results_table(results))
    print(f"written to {out}/")
    return 0


def positive_float(text):
    v = non_negative(text)
    if v == 0:
        raise argparse.ArgumentTypeError(f"must be positive, got {text!r}")
    return v


def view_parser():
    p = argparse.ArgumentParser(
        prog=f"{PROG} view",
        description="Write a race as one HTML page that plays it back in a browser, or as a video.")
    p.add_argument("directory", help="race directory written by korvo-race run")
    p.add_argument("-o", "--out", help="HTML file to write (default DIR/race.html; with --video, "
                                       "only when given)")
    p.add_argument("--video", metavar="FILE", help="render the playback to FILE (.mp4 or .gif) with ffmpeg")
    p.add_argument("--fps", type=positive_int, default=25, help="video frames per second (default 25)")
    p.add_argument("--speed", type=positive_float, default=1.0,
                   help="race seconds per second of video (default 1)")
    p.add_argument("--size", type=positive_int, default=720,
                   help="video pixels on the track's longer side (default 720)")
    p.add_argument("--frame-interval", type=positive_float, default=None,
                   help="seconds between the page's thinned states (default 0.04)")
    return p


def view(argv) -> int:
    from korvo import viewer
    from korvo.viewer.video import write_video

    args = view_parser().parse_args(argv)
    interval = args.frame_interval if args.frame_interval is not None else viewer.FRAME_INTERVAL
    try:
        if args.video is not None:
            path = write_video(args.directory, args.video, fps=args.fps, speed=args.speed,
                               size=args.size)
            print(f"written to {path}")
        if args.video is None or args.out is not None:
            path = viewer.write_html(args.directory, args.out, frame_interval=interval)
            print(f"written to {path}: open it in a browser")
    except viewer.ReplayMismatch as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 1
    except (viewer.ViewerError, ValueError, OSError) as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    return 0


def plot(argv) -> int:
    from korvo import viewer
    from korvo.viewer.plot import plot as plot_race

    p = argparse.ArgumentParser(prog=f"{PROG} plot",
                                description="Draw a race: paths by speed, lap times and gaps.")
    p.add_argument("directory", help="race directory written by korvo-race run")
    p.add_argument("-o", "--out", help="image to write (default DIR/race.png)")
    args = p.parse_args(argv)
    try:
        path = plot_race(args.directory, args.out)
    except viewer.ReplayMismatch as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 1
    except (viewer.ViewerError, OSError) as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 2
    print(f"written to {path}")
    return 0


def main(argv=None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] == "view":
        return view(argv[1:])
    if argv and argv[0] == "plot":
        return plot(argv[1:])
    if argv and argv[0] == "verify":
        p = argparse.ArgumentParser(prog=f"{PROG} verify", description="Replay a race directory and check it.")
        p.add_argument("directory")
        args = p.parse_args(argv[1:])
        return verify(Path(args.directory))
    if argv and argv[0] == "run":
        argv = argv[1:]
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if argv else 2
    try:
        return run(argv)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
