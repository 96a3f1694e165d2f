"""Deciding a submission: the car, the race directory, the event's set-up, the run.

Everything here reads files a worker extracted into a private directory and
returns plain data; nothing runs code from a submission. `verify_directory` is
the one place that calls the race layer's appeal.
"""

from __future__ import annotations

import json
import math
import pathlib
import tempfile
from dataclasses import dataclass, field
from typing import Any

from korvo import _cars, race_directory
from korvo.league.classes import CarClass
from korvo.league.events import Event


@dataclass
class Verdict:
    """The appeal's answer for a race directory. ok: the replay agrees with
    everything recorded; readable: the directory could be read as a race
    (otherwise `problems` holds the one reason); recorded_hash and
    replayed_hash: the race's trajectory hash as recorded and as replayed."""

    ok: bool
    readable: bool
    problems: list[str]
    recorded_hash: str | None = None
    replayed_hash: str | None = None
    setup: dict[str, Any] | None = None
    results: dict[str, Any] | None = None
    manifest: dict[str, Any] | None = None


def verify_directory(directory: pathlib.Path) -> Verdict:
    """Replays the race directory and compares it with what it records."""
    try:
        verdict = race_directory.verify(directory)
    except race_directory.RaceDirectoryError as exc:
        return Verdict(False, False, [str(exc)])
    except Exception as exc:  # a malformed directory the appeal does not name yet
        return Verdict(False, False, [f"{type(exc).__name__}: {exc}"])
    if not verdict.ok:
        return Verdict(False, True, verdict.differences, verdict.recorded_hash,
                       verdict.replayed_hash)
    return Verdict(True, True, [], verdict.recorded_hash, verdict.replayed_hash, verdict.setup,
                   verdict.results, verdict.manifest)


@dataclass
class Decision:
    """What a submission comes to: published (with the entry's data) or refused
    with every reason."""

    published: bool
    reasons: list[str] = field(default_factory=list)
    finish_time: float | None = None
    steps: int | None = None
    lap_times: list[float] = field(default_factory=list)
    trajectory_hash: str | None = None
    results: dict[str, Any] | None = None
    manifest: dict[str, Any] | None = None
    params: dict[str, Any] | None = None


def _params_text(params: dict[str, Any]) -> str:
    # json writes -0.0 and every double exactly, so equal texts are equal bits.
    return json.dumps(params, sort_keys=True)


def load_car_text(text: bytes) -> Any:
    """VehicleParams from a car file's bytes; CarFileError (a ValueError) says why not."""
    with tempfile.TemporaryDirectory(prefix="korvo-league-car-") as tmp:
        path = pathlib.Path(tmp) / _cars.CAR_FILE
        path.write_bytes(text)
        try:
            return _cars.load_car(path)
        except _cars.CarFileError as exc:
            raise _cars.CarFileError("car file", exc.key, exc.reason) from None


def setup_differences(event: Event, setup: dict[str, Any], results: dict[str, Any]) -> list[str]:
    """How a verified race's set-up differs from the event's (empty when it is the same)."""
    out = []
    config = setup.get("config", {})
    for key, want in event.config.items():
        got = config.get(key)
        if not (got == want and type(got) is type(want)):
            out.append(f"set-up: {key} is {got!r}, the event's is {want!r}")
    track_digest = event.track().digest
    if results.get("track_digest") != track_digest:
        out.append(f"set-up: the track (digest {results.get('track_digest')}) is not the event's "
                   f"{event.track_name} (digest {track_digest})")
    for car in setup.get("cars", []):
        if car.get("tier") != event.tier:
            out.append(f"set-up: car {car.get('name')!r} runs tier {car.get('tier')}, "
                       f"the event's is {event.tier}")
    return out


def class_violations(car_class: CarClass, params: Any, who: str = "the car") -> list[str]:
    return [f"{who} is not legal in class {car_class.name}: {v}" for v in car_class.check(params)]


def decide_time_attack(event: Event, car_class: CarClass, car_text: bytes,
                       directory: pathlib.Path) -> Decision:
    """Published only when the car is legal, the directory verifies, its set-up
    is the event's, and its one car completed the laps without contact within
    the time limit. Reasons are collected from every check that can run."""
    reasons: list[str] = []
    params = None
    try:
        params = load_car_text(car_text)
    except ValueError as exc:
        reasons.append(str(exc))
    if params is not None:
        reasons += class_violations(car_class, params)
    verdict = verify_directory(directory)
    if not verdict.ok:
        what = "does not verify" if verdict.readable else "cannot be read"
        return Decision(False, reasons + [f"the race directory {what}: {p}"
                                          for p in verdict.problems])
    setup, results = verdict.setup or {}, verdict.results or {}
    reasons += setup_differences(event, setup, results)
    cars = results.get("cars", [])
    if len(cars) != 1:
        return Decision(False, reasons + ["a time-attack run has one car, "
                                          f"this race has {len(cars)}"])
    car = cars[0]
    if params is not None:
        race_params = setup["cars"][0].get("params", {})
        if _params_text(race_directory.params_to_dict(params)) != _params_text(race_params):
            reasons.append("the car file is not the car that raced (their parameters differ)")
    if car.get("contact") is not None:
        c = car["contact"]
        reasons.append(f"the car made contact ({c.get('kind')}) at {c.get('time'):.3f} s")
    retired = car.get("retired")
    if retired is not None:
        reasons.append(f"the car retired at {retired.get('time'):.3f} s: {retired.get('reason')}")
    elif car.get("status") != "finished" or car.get("laps") != event.config["laps"]:
        reasons.append(f"the car did not complete {event.config['laps']} laps within "
                       f"{event.config['time_limit']:g} s (status {car.get('status')}, "
                       f"{car.get('laps')} laps)")
    if reasons:
        return Decision(False, reasons)
    finish = car["finish_time"]
    if not (isinstance(finish, float) and math.isfinite(finish)):
        return Decision(False, ["the results carry no finish time"])
    return Decision(True, [], finish, int(results["steps"]), list(car["lap_times"]),
                    results["trajectory_hash"], results, verdict.manifest,
                    setup["cars"][0]["params"])


def decide_head_to_head(event: Event, car_class: CarClass, directory: pathlib.Path) -> Decision:
    """A race run elsewhere: published when it verifies, its set-up is the
    event's and every car in it is legal in the class."""
    verdict = verify_directory(directory)
    if not verdict.ok:
        what = "does not verify" if verdict.readable else "cannot be read"
        return Decision(False, [f"the race directory {what}: {p}" for p in verdict.problems])
    setup, results = verdict.setup or {}, verdict.results or {}
    reasons = setup_differences(event, setup, results)
    for car in setup.get("cars", []):
        params = race_directory.params_from_dict(car["params"], f"car {car['name']!r}")
        reasons += class_violations(car_class, params, f"car {car.get('name')!r}")
    if reasons:
        return Decision(False, reasons)
    winner = results["cars"][0]
    return Decision(True, [], winner.get("finish_time"), int(results["steps"]),
                    list(winner.get("lap_times", [])), results["trajectory_hash"], results,
                    verdict.manifest)

