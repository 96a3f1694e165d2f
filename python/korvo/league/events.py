"""Events: what an organiser publishes, as a TOML file (docs/league.md).

An event names a track (a shipped one, centre line or map, or a centre-line
CSV file beside the event file), the lap target, tier, integrator, step and
time limit, the car class, and when it opens and closes for submissions.
Every other race setting is the race's default unless the event's optional
[race] table sets it: a submitted race must use exactly these settings.
"""

from __future__ import annotations

import datetime as dt
import functools
import os
import pathlib
import re
import tempfile
import tomllib
from dataclasses import dataclass, field
from typing import Any

import _korvo as k
from korvo import _values
from korvo._values import INTEGRATORS
from korvo.maps import MAP_SUFFIXES
from korvo.race import RaceConfig, Track, tracks
from korvo.race_directory import CONFIG_FIELDS

SCHEMA_VERSION = 1
KINDS = ("time_attack", "head_to_head")
# Event and class names appear in URLs and on pages: a plain slug.
NAME = re.compile(r"^[a-z0-9][a-z0-9_-]{0,63}$")

# RaceConfig fields an event's [race] table may set, with their Python types;
# the event's own keys set the rest.
RACE_FIELDS = tuple(f for f in CONFIG_FIELDS if f not in ("dt", "laps", "time_limit"))
_INT_FIELDS = {"hash_stride": 1, "scan_beams": 0}


class EventFileError(ValueError):
    """An event file that cannot be read: names the file, the key and the reason."""

    def __init__(self, where: str, key: str, reason: str) -> None:
        self.key = key
        super().__init__(f"{where}: {key}: {reason}" if key else f"{where}: {reason}")


@dataclass(frozen=True)
class Event:
    """A parsed event. `config` holds every RaceConfig field a race must use
    (integrator by name); `track_csv` the track's file text ("" for a shipped
    map track, which is loaded by its name)."""

    name: str
    title: str
    kind: str
    track_name: str
    track_csv: str
    tier: str
    car_class: str
    opens: dt.datetime
    closes: dt.datetime
    config: dict[str, Any] = field(default_factory=dict)
    text: str = ""

    def track(self) -> Track:
        if not self.track_csv:
            return shipped_map(self.track_name)
        return track_from_csv(self.track_csv, self.track_name)

    def is_open(self, now: dt.datetime) -> bool:
        return self.opens <= now < self.closes


@functools.lru_cache(maxsize=8)
def track_from_csv(text: str, name: str) -> Track:
    """A Track from the text of its CSV file (read through a private temporary
    file). Remembered: a worker verifies many runs of few events, and a race
    takes a copy of its track."""
    with tempfile.TemporaryDirectory(prefix="korvo-league-track-") as tmp:
        path = pathlib.Path(tmp) / "track.csv"
        path.write_text(text, encoding="utf-8")
        return Track.load_file(str(path), name)


@functools.lru_cache(maxsize=8)
def shipped_map(name: str) -> Track:
    """A map track shipped with korvo (remembered, as track_from_csv)."""
    return Track.load(name)


def _is_map(track: str) -> bool:
    return pathlib.PurePath(track).suffix.lower() in MAP_SUFFIXES


def _when(where: str, key: str, value: Any) -> dt.datetime:
    if not isinstance(value, dt.datetime) or value.tzinfo is None:
        raise EventFileError(where, key, "expected a date-time with a UTC offset "
                             f"(2026-05-01T09:00:00Z), got {value!r}")
    return value.astimezone(dt.timezone.utc)


def _checked(where: str, key: str, check: Any, *args: Any) -> Any:
    """A value through one of korvo._values' checks, its error an EventFileError."""
    try:
        return check(key, *args)
    except (TypeError, ValueError) as exc:
        raise EventFileError(where, key, str(exc).removeprefix(f"{key}").lstrip(": ")) from None


def _positive(where: str, key: str, value: Any) -> float:
    x = _checked(where, key, _values.number, value)
    if x <= 0:
        raise EventFileError(where, key, f"must be above 0, got {x!r}")
    return x


def parse_event(text: str, where: str = "<event>", track_csv: str | None = None) -> Event:
    """An Event from the text of an event file.

    A track that is not shipped needs `track_csv`, the text of its file (the
    command line reads it from beside the event file; a server never opens a
    path named in an upload). EventFileError names what is wrong.
    """
    try:
        doc = tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        raise EventFileError(where, "", f"not valid TOML: {exc}") from None
    if doc.get("schema_version") != SCHEMA_VERSION:
        raise EventFileError(where, "schema_version",
                             f"expected {SCHEMA_VERSION}, got {doc.get('schema_version')!r}")
    if set(doc) - {"schema_version", "event", "race"}:
        raise EventFileError(where, sorted(set(doc) - {"schema_version", "event", "race"})[0],
                             "unknown key")
    ev = doc.get("event")
    if type(ev) is not dict:
        raise EventFileError(where, "event", "missing table")
    keys = ("name", "title", "kind", "track", "laps", "tier", "integrator", "dt", "time_limit",
            "class", "opens", "closes")
    for key in ev:
        if key not in keys:
            raise EventFileError(where, f"event.{key}", "unknown key")
    for key in keys:
        if key not in ev and key != "title":
            raise EventFileError(where, f"event.{key}", "missing key")
    for key in ("name", "title", "kind", "track", "tier", "integrator", "class"):
        if key in ev and type(ev[key]) is not str:
            raise EventFileError(where, f"event.{key}", f"expected a string, got {ev[key]!r}")
    name = ev["name"]
    if not NAME.match(name):
        raise EventFileError(where, "event.name", "expected 1 to 64 of a-z, 0-9, '_' and '-', "
                             f"starting with a letter or digit, got {name!r}")
    if ev["kind"] not in KINDS:
        raise EventFileError(where, "event.kind", f"expected one of {', '.join(KINDS)}, "
                             f"got {ev['kind']!r}")
    if ev["tier"] not in k.Tier.__members__:
        raise EventFileError(where, "event.tier",
                             f"expected one of {', '.join(k.Tier.__members__)}, got {ev['tier']!r}")
    if ev["integrator"] not in INTEGRATORS:
        raise EventFileError(where, "event.integrator",
                             f"expected one of {', '.join(INTEGRATORS)}, got {ev['integrator']!r}")
    if not NAME.match(ev["class"]):
        raise EventFileError(where, "event.class", f"expected a class name, got {ev['class']!r}")
    opens = _when(where, "event.opens", ev["opens"])
    closes = _when(where, "event.closes", ev["closes"])
    if closes <= opens:
        raise EventFileError(where, "event.closes", "must be after event.opens")

    defaults = RaceConfig()
    config: dict[str, Any] = {name: getattr(defaults, name) for name in CONFIG_FIELDS}
    config["integrator"] = ev["integrator"]
    config["dt"] = _positive(where, "event.dt", ev["dt"])
    config["laps"] = _checked(where, "event.laps", _values.whole, ev["laps"], 1)
    config["time_limit"] = _positive(where, "event.time_limit", ev["time_limit"])
    race = doc.get("race", {})
    if type(race) is not dict:
        raise EventFileError(where, "race", "expected a table")
    for key, value in race.items():
        if key not in RACE_FIELDS:
            raise EventFileError(where, f"race.{key}", "not a race setting an event may set; "
                                 "one of " + ", ".join(RACE_FIELDS))
        label = f"race.{key}"
        if key == "master_seed":
            value = _checked(where, label, _values.seed, value)
        elif key in _INT_FIELDS:
            value = _checked(where, label, _values.whole, value, _INT_FIELDS[key])
        else:
            value = _checked(where, label, _values.number, value)
            if value < 0:
                raise EventFileError(where, label, f"must not be negative, got {value!r}")
        config[key] = value
    # The race itself checks what else it needs (a step it can take, a grid).
    try:
        probe = RaceConfig()
        for key in CONFIG_FIELDS:
            setattr(probe, key, config[key])
    except (TypeError, ValueError, OverflowError) as exc:
        raise EventFileError(where, "race", f"not a valid race set-up: {exc}") from None

    track = ev["track"]
    if track in tracks():
        track_name = track
        if track_csv is None:
            from korvo.race import TRACKS_DIR
            shipped = TRACKS_DIR / f"{track}.csv"
            track_csv = shipped.read_text(encoding="utf-8") if shipped.is_file() else ""
    else:
        if _is_map(track):
            raise EventFileError(where, "event.track",
                                 f"{track!r} is a map file; an event's own track is a centre-line "
                                 "CSV file (maps: the shipped ones, by name)")
        if track_csv is None:
            raise EventFileError(where, "event.track",
                                 f"{track!r} is not a shipped track ({', '.join(tracks())}) "
                                 "and no track file came with the event")
        track_name = pathlib.PurePath(track).stem
    ev_obj = Event(name=name, title=str(ev.get("title", name)), kind=ev["kind"],
                   track_name=track_name, track_csv=track_csv, tier=ev["tier"],
                   car_class=ev["class"], opens=opens, closes=closes, config=config, text=text)
    try:
        ev_obj.track()
    except (ValueError, OSError) as exc:
        raise EventFileError(where, "event.track", f"not a track: {exc}") from None
    return ev_obj


def load_event(path: str | os.PathLike[str]) -> Event:
    """An Event from a file; a track file it names is read relative to the file."""
    path = pathlib.Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as exc:
        raise EventFileError(str(path), "", f"cannot read: {exc}") from None
    try:
        track = tomllib.loads(text).get("event", {}).get("track")
    except tomllib.TOMLDecodeError:
        track = None
    csv = None
    if isinstance(track, str) and track not in tracks() and not _is_map(track):
        track_path = path.parent / track
        try:
            csv = track_path.read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError) as exc:
            raise EventFileError(str(path), "event.track",
                                 f"cannot read {track_path}: {exc}") from None
    return parse_event(text, str(path), csv)
