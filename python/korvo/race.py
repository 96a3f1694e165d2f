"""Races: tracks, range scans, laps, contacts and the run of driving policies.

The work per step (stepping the cars, projecting them onto the track, laps,
contacts, scans) runs in the native module `korvo._world`; this module adds
loading tracks by name, policies written in Python, and results.
"""

from __future__ import annotations

import importlib
import importlib.util
import math
import os
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

from korvo import _world
from korvo._cars import CAR_FILE
from korvo._world import RaceConfig, ScanPattern, Track, step_races

if TYPE_CHECKING:
    # The module's classes as `import korvo` leaves them, as the world's stub
    # names them.
    from korvo import _api as _korvo
else:
    import _korvo

TRACKS_DIR = Path(__file__).resolve().parent / "tracks"

# Columns of Race.states() and of Observation.state: the 28 doubles of a
# VehicleState in the order the trajectory hash absorbs them.
STATE_FIELDS = (
    "pos.x", "pos.y", "pos.z", "yaw", "pitch", "roll",
    "vel_body.x", "vel_body.y", "vel_body.z", "rates.x", "rates.y", "rates.z",
    "omega_w[0]", "omega_w[1]", "omega_w[2]", "omega_w[3]",
    "steer", "steer_rate", "soc", "pack_v",
    "Fz[0]", "Fz[1]", "Fz[2]", "Fz[3]",
    "alpha_lag[0]", "alpha_lag[1]", "alpha_lag[2]", "alpha_lag[3]",
)  # fmt: skip

# Codes of the status array of Race.observe().
STATUS = ("racing", "finished", "out")


def tracks() -> list[str]:
    """Names of the tracks shipped with korvo, for Track.load(name)."""
    return sorted(p.stem for p in TRACKS_DIR.iterdir() if p.suffix in (".csv", ".yaml"))


def _load_track(path_or_name: str | Path, name: str = "", *, smooth: float = 0.0,
                centerline: Any = None, start: Any = None) -> Track:
    """A track from a centre-line file or a map, or one shipped with korvo by name
    (see korvo.tracks()).

    A centre-line file is CSV with the columns x_m, y_m, w_tr_right_m,
    w_tr_left_m, separated by commas or semicolons; lines starting with '#'
    are comments, a first row naming the columns is a header; the last point
    joins the first. A map is a ROS map_server YAML file (.yaml or .yml) with
    its image (see korvo.maps); its centre line comes from `centerline` (a
    centre-line file or rows of its four columns) or from the map's free
    space, started at the point nearest `start` (x, y) or (x, y, yaw). The
    track is named `name`, or after the file. smooth > 0 [m] first averages
    each centre point over that much of the line either side (it moves no
    point by more than smooth; see docs/races.md); never applied unless asked.
    """
    text = str(path_or_name)
    if isinstance(path_or_name, str) and text in tracks():
        shipped = TRACKS_DIR / f"{text}.csv"
        path = shipped if shipped.is_file() else TRACKS_DIR / f"{text}.yaml"
    else:
        path = Path(path_or_name)
        if not path.is_file():
            raise FileNotFoundError(
                f"no track file or shipped track named {text!r} (shipped: {', '.join(tracks())})"
            )
    from korvo import maps  # which needs this module's Track

    if path.suffix.lower() in maps.MAP_SUFFIXES:
        return maps.load_map(path, name, centerline=centerline, start=start, smooth=smooth)
    if centerline is not None or start is not None:
        raise ValueError(
            "centerline and start apply to a map (a .yaml file), not to a centre-line file"
        )
    # The file's name as bytes, so that any name the system allows opens; the
    # track's name as text, with what is not UTF-8 replaced.
    shown = name or path.stem.encode("utf-8", "replace").decode()
    return Track.load_file(os.fsencode(path), shown, smooth)


# The native class takes the package's loader, which knows the shipped tracks.
Track.load = staticmethod(_load_track)  # type: ignore[method-assign, assignment]


@dataclass
class Observation:
    """What a driving policy sees of the world at the start of a step.

    state: the car's VehicleState; s, d: its track position [m] (arc length
    from the start line, lateral offset positive left); scan: ranges [m] of
    its sensor, first beam on the right; time: race time [s]; progress:
    distance covered along the centre line since the start line [m]; laps:
    laps completed; index: the car's index in the race.
    """

    state: Any
    s: float
    d: float
    scan: np.ndarray
    time: float
    progress: float
    laps: int
    index: int


Policy = Callable[[Observation], Any]


def _as_action(value: Any) -> tuple[float, float]:
    """A policy's return value as (steer_cmd, accel_cmd); raises TypeError or
    ValueError saying what is wrong with it."""
    if isinstance(value, _korvo.DriveInput):
        steer, accel = value.steer_cmd, value.accel_cmd
    else:
        try:
            steer, accel = value
            steer, accel = float(steer), float(accel)
        except (TypeError, ValueError):
            raise TypeError(
                f"policy must return (steer_cmd, accel_cmd) or a DriveInput, got "
                f"{type(value).__name__}"
            ) from None
    if not (math.isfinite(steer) and math.isfinite(accel)):
        raise ValueError(f"actions must be finite, got ({steer!r}, {accel!r})")
    return steer, accel


# Longest retirement reason kept [characters]: the reason is a line of the
# results, not a place for a traceback.
REASON_LENGTH = 300


def _reason(exc: BaseException) -> str:
    """A failing policy's exception as one line: its type and message."""
    text = " ".join(str(exc).split())
    text = "".join(ch if ch.isprintable() else "?" for ch in text)
    reason = f"{type(exc).__name__}: {text}" if text else type(exc).__name__
    return reason if len(reason) <= REASON_LENGTH else reason[: REASON_LENGTH - 3] + "..."


class PolicyLoadError(ValueError):
    """A policy that cannot be loaded: names the policy and the reason."""


def policy_name(spec: str) -> str:
    """The car name a policy suggests: a file's stem, a module's last part."""
    return Path(spec).stem if spec.endswith(".py") else spec.rsplit(".", 1)[-1]


def load_policy(spec: str, track: Track) -> Policy:
    """A driving policy from a module name (korvo.drivers.pure_pursuit) or a
    Python file (my_driver.py) that exposes make_policy(track) or a callable
    named policy.

    Raises PolicyLoadError (a ValueError) naming the policy and the reason
    when the file or module is missing, fails to import or run (a syntax
    error, an exception, sys.exit), exposes no policy, or its make_policy
    raises or returns something that cannot be called.
    """
    path = Path(spec)
    if path.is_dir() and (path / CAR_FILE).is_file():
        raise PolicyLoadError(f"policy {spec}: a car directory, not a policy; give it to a car "
                              f"with --car NAME={spec}")
    try:
        if spec.endswith(".py"):
            if not path.is_file():
                raise PolicyLoadError(f"policy file not found: {spec}")
            module_spec = importlib.util.spec_from_file_location(
                f"korvo_race_policy_{path.stem}", path)
            if module_spec is None or module_spec.loader is None:
                raise PolicyLoadError(f"policy {spec}: cannot be loaded as a Python file")
            module = importlib.util.module_from_spec(module_spec)
            module_spec.loader.exec_module(module)
        else:
            module = importlib.import_module(spec)
        if callable(getattr(module, "make_policy", None)):
            policy = module.make_policy(track)
            if not callable(policy):
                raise PolicyLoadError(f"policy {spec}: make_policy(track) returned "
                                      f"{type(policy).__name__}, not a callable")
            return policy
        if callable(getattr(module, "policy", None)):
            return module.policy
    except PolicyLoadError:
        raise
    except ModuleNotFoundError as exc:
        if exc.name is not None and spec.startswith(exc.name):
            raise PolicyLoadError(f"cannot import policy module {spec!r}: {exc}") from None
        raise PolicyLoadError(f"policy {spec}: cannot be loaded: {_reason(exc)}") from None
    except (Exception, SystemExit) as exc:
        raise PolicyLoadError(f"policy {spec}: cannot be loaded: {_reason(exc)}") from None
    raise PolicyLoadError(f"policy {spec!r} exposes neither make_policy(track) nor policy")


class Race(_world.Race):
    """Cars on a track, driven by Python policies or by actions set from outside.

    race = korvo.Race(korvo.Track.load("oval"), korvo.RaceConfig())
    race.add_car("a", korvo.Tier.L1_Bicycle, policy=my_policy)
    results = race.run()

    A policy is called with an Observation and returns (steer_cmd [rad],
    accel_cmd [m/s^2]). A car added without a policy keeps the action last
    given to set_actions. run() calls the policies every control_period steps
    and holds their actions in between.
    """

    def __init__(self, track: Track, config: RaceConfig | None = None):
        super().__init__(track, config if config is not None else RaceConfig())
        self._policies: list[Policy | None] = []
        self._names: list[str] = []
        # What drive() knows of how the race was run: the control period of
        # every call so far, and the steps those calls took (a step taken
        # any other way makes the period unknown).
        self._period: int | None = None
        self._driven_steps = 0

    def add_car(self, name: str, tier: _korvo.Tier = _korvo.Tier.L1_Bicycle,
                params: _korvo.VehicleParams | None = None,
                policy: Policy | None = None) -> int:
        if policy is not None and not callable(policy):
            raise TypeError(f"policy of car {name!r} must be callable or None")
        index = super().add_car(
            name, tier, params if params is not None else _korvo.VehicleParams())
        self._policies.append(policy)
        self._names.append(name)
        return index

    @property
    def policies(self) -> list[Policy | None]:
        return list(self._policies)

    def observation(self, i: int) -> Observation:
        """Car i's observation of the world as it is now."""
        car = self.car(i)
        return Observation(
            state=self.state(i), s=car["s"], d=car["d"], scan=self.scan(i), time=self.time,
            progress=car["progress"], laps=car["laps"], index=i,
        )  # fmt: skip

    def _where(self, i: int) -> str:
        return f"car {self._names[i]!r} at {self.time:.3f} s"

    @property
    def control_period(self) -> int | None:
        """Steps between policy calls, when every step so far was taken by
        drive() with that period from the start of the race; else None."""
        if self.step_count == 0 or self.step_count != self._driven_steps:
            return None
        return self._period

    def drive(self, control_period: int = 10, max_steps: int | None = None,
              on_error: str = "raise") -> int:
        """Runs the policies until the race is over (or max_steps more steps).

        Every control_period steps each racing car with a policy gets the
        observation of the start-of-step world and its action is held for
        the period. Returns the steps taken. Ctrl-C stops at a step boundary.

        A policy that raises (SystemExit included), returns something other
        than two numbers, or returns a non-finite action: with on_error
        "raise" the error propagates, naming the car and the race time; with
        "retire" the car is out of the race from that step boundary with the
        reason (the exception's type and message) in its record, as a
        competition treats a failing driver, and the race goes on.
        """
        if not isinstance(control_period, int) or control_period < 1:
            raise ValueError("control_period must be a whole number of steps, at least 1")
        if on_error not in ("raise", "retire"):
            raise ValueError(f"on_error must be 'raise' or 'retire', got {on_error!r}")
        cfg = self.config
        if max_steps is None and cfg.laps == 0 and cfg.time_limit == 0.0:
            raise ValueError("the race has no lap target and no time limit: give max_steps")
        if self.step_count == 0:
            self._period, self._driven_steps = control_period, 0
        elif (self.step_count != self._driven_steps or self.step_count % control_period != 0
              or self._period != control_period):
            self._period = None
        actions = self.actions()
        taken = 0
        while not self.over and (max_steps is None or taken < max_steps):
            for i, policy in enumerate(self._policies):
                if policy is None or self.car(i)["status"] != "racing":
                    continue
                observation = self.observation(i)
                try:
                    value = policy(observation)
                except (Exception, SystemExit) as exc:
                    if on_error == "raise":
                        exc.add_note(f"raised by the policy of {self._where(i)}")
                        raise
                    self.retire(i, _reason(exc))
                    continue
                try:
                    actions[i] = _as_action(value)
                except (TypeError, ValueError) as exc:
                    if on_error == "raise":
                        raise type(exc)(f"{self._where(i)}: {exc}") from None
                    self.retire(i, _reason(exc))
            if any(p is not None for p in self._policies):
                self.set_actions(actions)
            n = control_period if max_steps is None else min(control_period, max_steps - taken)
            n = self.step(n)
            taken += n
            self._driven_steps += n
        return taken

    def results(self) -> dict:
        """Finishing order, lap times, best laps and contacts, as plain data.

        Cars are ordered by laps completed, then by the time they completed
        their last lap; a car out of the race ranks behind running cars with
        as many laps. A car out by a contact has its `contact`; a car whose
        driver failed has `retired` (reason, step and time). input_digest
        covers every input the cars received, so a changed input log is
        noticed even where it changed no trajectory (a command beyond its
        saturation, say).
        """
        cars = [self.car(i) for i in range(self.car_count)]

        def key(i):
            c = cars[i]
            done = c["finish_time"] if c["finish_time"] is not None else math.inf
            return (-c["laps"], c["status"] == "out", done, i)

        order = sorted(range(len(cars)), key=key)
        entries = []
        for pos, i in enumerate(order, start=1):
            c = cars[i]
            contact = c["contact"]
            if contact is not None and contact["other"] is not None:
                contact = dict(contact, other=cars[contact["other"]]["name"])
            entries.append({
                "position": pos,
                "name": c["name"],
                "tier": c["tier"],
                "status": c["status"],
                "laps": c["laps"],
                "finish_time": c["finish_time"],
                "lap_times": c["lap_times"],
                "lap_steps": c["lap_steps"],
                "best_lap": min(c["lap_times"]) if c["lap_times"] else None,
                "contact": contact,
                "retired": c["retired"],
                "trajectory_hash": self.agent_trajectory_hash(i),
            })  # fmt: skip
        return {
            "track": self.track.name,
            "track_digest": self.track.digest,
            "laps": self.config.laps,
            "time_limit": self.config.time_limit,
            "steps": self.step_count,
            "time": self.time,
            "trajectory_hash": self.trajectory_hash(),
            "input_digest": self.input_log_digest(),
            "order": [cars[i]["name"] for i in order],
            "cars": entries,
        }

    def save(self, directory: str | os.PathLike[str], **labels: Any) -> Path:
        """Writes the race, which must be over, as a race directory that
        `korvo-race verify` accepts; see korvo.race_directory.save."""
        from korvo import race_directory

        return race_directory.save(self, directory, **labels)

# Calling Race constructs it; Race.__new__(Race) alone refuses, as the bound class does.
_world._seal_subclass(Race)


def results_table(results: dict) -> str:
    """The results as a readable table."""

    def t(v):
        return "-" if v is None else f"{v:.3f}"

    head = f"{'pos':>3}  {'car':<16} {'status':<8} {'laps':>4} {'time [s]':>9} {'best [s]':>9}  out"
    lines = [
        f"Track {results['track']}: {results['steps']} steps, {results['time']:.3f} s",
        head,
        "-" * len(head),
    ]
    for c in results["cars"]:
        k = c["contact"]
        contact = "-" if k is None else f"{k['kind']} at {k['time']:.3f} s"
        if k is not None and k["kind"] == "car":
            contact += f" with {k['other']}"
        retired = c.get("retired")
        if retired is not None:
            contact = f"retired at {retired['time']:.3f} s: {retired['reason']}"
        lines.append(
            f"{c['position']:>3}  {c['name']:<16} {c['status']:<8} {c['laps']:>4} "
            f"{t(c['finish_time']):>9} {t(c['best_lap']):>9}  {contact}"
        )
    return "\n".join(lines) + "\n"


__all__ = [
    "STATE_FIELDS",
    "STATUS",
    "Observation",
    "PolicyLoadError",
    "Race",
    "RaceConfig",
    "ScanPattern",
    "Track",
    "load_policy",
    "policy_name",
    "results_table",
    "step_races",
    "tracks",
]
