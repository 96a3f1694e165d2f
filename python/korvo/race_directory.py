"""Race directories: what a race leaves behind so that anyone can check it.

A race directory holds

  race.json      the set-up: the race configuration, every car's name, tier
                 and parameters (with the policy and car file it came from),
                 the control period, free extras
  track.csv      the track (its centre line, with track.yaml and track.pgm
                 for a map: its map file and grid)
  inputs.npy     the input log, float64 of shape (steps, cars, 2): every
                 (steer_cmd, accel_cmd) every car received
  events.json    what else happened from outside: cars retired by a failing
                 driver, each at a step boundary
  manifest.json  the run manifest; its schema_version ends in "files
                 <digest>", a digest over race.json, the track's files,
                 inputs.npy and events.json, so the manifest two parties
                 compare binds every input of the race
  results.json   the results; results.txt the same as a table

`save` writes one (what `korvo-race run` and `Race.save` write), `load` reads
one, `RaceDirectory.replay` re-runs it without the policies, and `verify` is
the appeal: it replays the log and checks that everything in the directory
is what the replay gives, byte for byte, and that the log is the race, no
more and no less. A directory that cannot be read as a race raises
`RaceDirectoryError` naming the file and the problem.
"""

from __future__ import annotations

import hashlib
import io
import json
import math
import os
import stat
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from korvo._files import check_directory_target, write_directory
from korvo._values import INTEGRATOR_NAMES, INTEGRATORS, settable_fields
from korvo.race import Race, RaceConfig, Track, results_table

if TYPE_CHECKING:
    # The module's API as `import korvo` leaves it.
    from korvo import _api as k
else:
    import _korvo as k

FORMAT = "korvo-race/2"
SETUP, INPUTS, EVENTS = "race.json", "inputs.npy", "events.json"
MANIFEST, RESULTS, RESULTS_TEXT = "manifest.json", "results.json", "results.txt"
# Files other korvo commands write into a race directory beside the race (the
# viewer's page, the plot and the video; the car file a league run keeps with
# its one car): verify lists them as not checked rather than as unexpected.
DERIVED_FILES = frozenset({"race.html", "race.png", "race.mp4", "race.gif", "car.toml"})

# Largest file read [bytes]: far beyond any genuine race's JSON, and a bound
# on what a hostile directory can make verify hold in memory.
JSON_LIMIT = 64 << 20
TRACK_LIMIT = 256 << 20
INPUTS_LIMIT = 4 << 30

# RaceConfig fields in race.json's config, in order, with their kind: "float"
# (finite double), "seed" (64-bit unsigned), "steps" (whole number from 1),
# "laps" (32-bit unsigned), "beams" (at most MAX_BEAMS); the integrator by name.
_CONFIG = {
    "dt": "float", "master_seed": "seed", "hash_stride": "steps", "laps": "laps",
    "time_limit": "float", "car_length": "float", "car_width": "float", "scan_beams": "beams",
    "scan_fov": "float", "scan_range": "float", "scan_noise": "float", "grid_spacing": "float",
    "grid_offset": "float", "start_jitter": "float", "integrator": "integrator",
}  # fmt: skip
# The numeric ones, which RaceConfig takes as they are.
CONFIG_FIELDS = tuple(name for name in _CONFIG if name != "integrator")
# Most range-sensor beams a race directory may ask for: every car holds a
# scan of that many doubles.
MAX_BEAMS = 100_000
SETUP_KEYS = ("format", "korvo_version", "track", "control_period", "config", "cars", "extras")
CAR_KEYS = ("name", "tier", "policy", "car", "params")


class RaceDirectoryError(ValueError):
    """The directory cannot be read as a race: names the file and the problem."""


# ---------------------------------------------------------------------------
# Vehicle parameters as plain data: every settable property, enumerations by
# name, the tyre records as tables.


def params_to_dict(p: k.VehicleParams) -> dict:
    out: dict[str, Any] = {}
    for name in settable_fields(type(p)):
        v = getattr(p, name)
        if isinstance(v, (int, float)):
            out[name] = float(v)
        elif hasattr(type(v), "__members__"):
            out[name] = v.name
        else:
            out[name] = {f: float(getattr(v, f)) for f in settable_fields(type(v))}
    return out


def params_from_dict(d: Any, where: str) -> k.VehicleParams:
    """The VehicleParams of a race.json car; every field must be given."""
    p = k.VehicleParams()
    _keys(d, where, settable_fields(type(p)))
    for name, value in d.items():
        current = getattr(p, name)
        if hasattr(type(current), "__members__"):
            members = type(current).__members__
            setattr(p, name, members[_choice(value, f"{where}.{name}", members)])
        elif isinstance(current, (int, float)):
            setattr(p, name, _float(value, f"{where}.{name}"))
        else:
            _keys(value, f"{where}.{name}", settable_fields(type(current)))
            for f, v in value.items():
                setattr(current, f, _float(v, f"{where}.{name}.{f}"))
            setattr(p, name, current)
    return p


# ---------------------------------------------------------------------------
# The track's files: one writer and one reader, the only code that knows how
# a track is stored in a race directory.

TRACK_CSV = "track.csv"
# A map track: its map file and grid (korvo.maps.map_files), its centre line
# in track.csv.
MAP_YAML = "track.yaml"
MAP_PGM = "track.pgm"


def track_files(track: Track) -> dict[str, bytes]:
    """The files that store `track` in a race directory, by name."""
    if track.map is not None:
        from korvo import maps

        return maps.map_files(track, "track")
    name = "".join(ch if ch.isprintable() else "?" for ch in track.name)
    rows = [f"# {name}", "# x_m,y_m,w_tr_right_m,w_tr_left_m"]
    rows += [",".join(repr(float(v)) for v in row) for row in track.points]
    return {TRACK_CSV: ("\n".join(rows) + "\n").encode("utf-8")}


def read_track(files: "_Files", name: str) -> Track:
    """The track stored in the directory, named `name`, read with the same
    limits as any track file. A map's image is the directory's track.pgm,
    whatever its YAML file says."""
    files.bytes(TRACK_CSV, TRACK_LIMIT)  # regular, inside, not too large; kept for the digest
    if os.path.lexists(files.root / MAP_YAML):
        return _read_map_track(files, name)
    try:
        return Track.load_file(str(files.path(TRACK_CSV)), name)
    except ValueError as exc:
        raise RaceDirectoryError(f"{TRACK_CSV}: not a track: {_one_line(exc)}") from None


def _read_map_track(files: "_Files", name: str) -> Track:
    from korvo import maps

    try:
        params = maps.map_params(files.bytes(MAP_YAML, JSON_LIMIT), MAP_YAML)
        if params["image"] != MAP_PGM:
            raise ValueError(f"{MAP_YAML}: image must be {MAP_PGM}, got {params['image']!r}")
        values, maxval = maps.pgm_values(files.bytes(MAP_PGM, TRACK_LIMIT), MAP_PGM)
        free = maps.free_cells(values, maxval, params["negate"], params["free_thresh"])
        return Track.from_occupancy(free, params["resolution"], params["origin"],
                                    centerline=str(files.path(TRACK_CSV)), name=name,
                                    source=MAP_YAML)
    except (ValueError, ImportError) as exc:
        raise RaceDirectoryError(f"{MAP_YAML}: not a map track: {_one_line(exc)}") from None


# ---------------------------------------------------------------------------
# Reading files of a directory that may be hostile.


class _Files:
    """Regular files inside one directory, read with limits; symbolic links
    are followed only where they stay inside it."""

    def __init__(self, directory: str | os.PathLike[str]):
        # Messages name files by their names in the directory; whoever shows
        # one puts the directory in front.
        if not stat.S_ISDIR(_stat(os.stat, directory, "").st_mode):
            raise RaceDirectoryError("not a directory")
        self.root = Path(os.path.realpath(directory))
        self.read: dict[str, bytes] = {}

    def names(self) -> list[str]:
        try:
            return sorted(entry.name for entry in os.scandir(self.root))
        except OSError as exc:
            raise RaceDirectoryError(f"cannot list the directory: {exc.strerror}") from None

    def path(self, name: str) -> Path:
        """The checked path of a regular file `name` inside the directory."""
        path = self.root / name
        if not os.path.lexists(path):
            raise RaceDirectoryError(f"missing {name}")
        if stat.S_ISLNK(_stat(os.lstat, path, name).st_mode):
            real = Path(os.path.realpath(path))
            if not real.is_relative_to(self.root) or real == self.root:
                raise RaceDirectoryError(f"{name} is a symbolic link that leaves the directory")
            path = real
        if not stat.S_ISREG(_stat(os.stat, path, name).st_mode):
            raise RaceDirectoryError(f"{name} is not a regular file")
        return path

    def bytes(self, name: str, limit: int) -> bytes:
        path = self.path(name)
        try:
            # Non-blocking: a FIFO put in place after the check above cannot
            # stall the reader.
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOFOLLOW)
        except OSError as exc:
            raise RaceDirectoryError(f"{name}: cannot be read: {exc.strerror}") from None
        with os.fdopen(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise RaceDirectoryError(f"{name} is not a regular file")
            data = f.read(limit + 1)
        if len(data) > limit:
            raise RaceDirectoryError(f"{name}: larger than {limit >> 20} MiB; not part of a race")
        self.read[name] = data
        return data

    def json(self, name: str) -> Any:
        return _parse_json(self.bytes(name, JSON_LIMIT), name)


def _stat(how, path, shown: str) -> os.stat_result:
    try:
        return how(path)
    except OSError as exc:
        raise RaceDirectoryError(f"{shown}{': ' if shown else ''}cannot be read: {exc.strerror}") \
            from None


def _one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split())


def _hash_shown(value: Any) -> str:
    """A recorded hash as it reads in a message: as it is when it is one."""
    is_hash = isinstance(value, str) and len(value) == 16 and all(
        c in "0123456789abcdef" for c in value)
    return value if is_hash else _shown(value)


def _shown(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _parse_json(data: bytes, name: str) -> Any:
    """Strict JSON: UTF-8, no duplicated key (a first-wins reader and a
    last-wins reader would see different documents), no NaN or infinity,
    no number beyond a double's range."""

    def pairs(items):
        out = {}
        for key, value in items:
            if key in out:
                raise RaceDirectoryError(f"{name}: duplicated key {_shown(key)}")
            out[key] = value
        return out

    def constant(text):
        raise RaceDirectoryError(f"{name}: {text} is not a number JSON allows")

    def number(text):
        value = float(text)
        if not math.isfinite(value):
            raise RaceDirectoryError(f"{name}: the number {_shown(text)} is too large for a double")
        return value

    try:
        text = data.decode("utf-8")
        return json.loads(text, object_pairs_hook=pairs, parse_constant=constant,
                          parse_float=number)
    except UnicodeDecodeError as exc:
        raise RaceDirectoryError(f"{name}: not UTF-8 text ({exc.reason} at byte {exc.start})") \
            from None
    except RecursionError:
        raise RaceDirectoryError(f"{name}: nested too deeply") from None
    except json.JSONDecodeError as exc:
        raise RaceDirectoryError(f"{name}: not valid JSON: {exc.msg} (line {exc.lineno}, "
                                 f"column {exc.colno})") from None
    except ValueError as exc:  # an integer of more digits than Python converts
        raise RaceDirectoryError(f"{name}: not valid JSON: {_one_line(exc)}") from None


def _dump_json(value: Any) -> bytes:
    return (json.dumps(value, indent=2, allow_nan=False) + "\n").encode("ascii")


def _read_inputs(data: bytes, cars: int) -> np.ndarray:
    """The input log from the bytes of a .npy file: float64, C order, shape
    (steps, cars, 2), nothing after the array, every command finite."""
    f = io.BytesIO(data)
    try:
        version = np.lib.format.read_magic(f)
        if version == (1, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_1_0(f)
        elif version == (2, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_2_0(f)
        else:
            raise ValueError(f"unsupported .npy version {version}")
    except Exception as exc:  # numpy's header parser fails in many ways on arbitrary bytes
        kind = " (it is a zip archive, an .npz)" if data[:4] == b"PK\x03\x04" else ""
        raise RaceDirectoryError(f"{INPUTS}: not a .npy file{kind}: {_one_line(exc)}") from None
    expected = (cars, 2)
    if dtype != np.dtype("<f8") or fortran or len(shape) != 3 or tuple(shape[1:]) != expected:
        raise RaceDirectoryError(
            f"{INPUTS}: expected float64 inputs of shape (steps, {cars}, 2) in C order, got "
            f"{dtype} {tuple(shape)}{' in Fortran order' if fortran else ''}")
    size = shape[0] * cars * 2 * 8
    if len(data) - f.tell() != size:
        raise RaceDirectoryError(f"{INPUTS}: holds {len(data) - f.tell()} bytes of data; its "
                                 f"header says {size}")
    log = np.frombuffer(data, dtype=np.float64, offset=f.tell()).reshape(shape)
    bad = ~np.isfinite(log).all(axis=2)
    if bad.any():
        step, car = (int(v) for v in np.argwhere(bad)[0])
        raise RaceDirectoryError(f"{INPUTS}: the command of car {car} at step {step} is not "
                                 f"finite")
    return log


def _keys(doc: Any, where: str, allowed, required=None) -> None:
    """doc must be a JSON object with keys from `allowed`, holding every one
    of `required` (all of `allowed` when not given)."""
    if not isinstance(doc, dict):
        raise RaceDirectoryError(f"{where}: expected an object, got {_kind(doc)}")
    for key in doc:
        if key not in allowed:
            raise RaceDirectoryError(f"{where}: unknown key {_shown(key)}")
    for key in allowed if required is None else required:
        if key not in doc:
            raise RaceDirectoryError(f"{where}: missing key {key!r}")


def _kind(value: Any) -> str:
    return {dict: "an object", list: "an array", str: "a string", bool: "a boolean",
            int: "a number", float: "a number", type(None): "null"}.get(type(value), "a value")


def _float(value: Any, where: str) -> float:
    if type(value) is float:
        return value
    if type(value) is int and abs(value) <= 2**53:
        return float(value)
    raise RaceDirectoryError(f"{where}: expected a number, got {_shown(value)}")


def _whole(value: Any, where: str, lo: int, hi: int) -> int:
    if type(value) is not int or not lo <= value <= hi:
        raise RaceDirectoryError(f"{where}: expected a whole number in [{lo}, {hi}], got "
                                 f"{_shown(value)}")
    return value


def _choice(value: Any, where: str, names: Mapping[str, Any]) -> str:
    if type(value) is not str or value not in names:
        raise RaceDirectoryError(f"{where}: expected one of {', '.join(names)}, got "
                                 f"{_shown(value)}")
    return value


def _text(value: Any, where: str, optional: bool = False) -> str | None:
    if value is None and optional:
        return None
    if type(value) is not str:
        raise RaceDirectoryError(f"{where}: expected a string, got {_shown(value)}")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise RaceDirectoryError(f"{where}: not a valid Unicode text") from None
    return value


def _check_setup(setup: Any) -> None:
    """Every key and value of race.json, before anything is built from it."""
    _keys(setup, SETUP, SETUP_KEYS)
    if setup["format"] != FORMAT:
        raise RaceDirectoryError(f"{SETUP}: not a {FORMAT} set-up (format "
                                 f"{_shown(setup['format'])})")
    _text(setup["korvo_version"], f"{SETUP}: korvo_version")
    _text(setup["track"], f"{SETUP}: track")
    if setup["control_period"] is not None:
        _whole(setup["control_period"], f"{SETUP}: control_period", 1, 2**32)
    if not isinstance(setup["extras"], dict):
        raise RaceDirectoryError(f"{SETUP}: extras: expected an object, got "
                                 f"{_kind(setup['extras'])}")
    config = setup["config"]
    _keys(config, f"{SETUP}: config", _CONFIG)
    for name, kind in _CONFIG.items():
        where = f"{SETUP}: config.{name}"
        value = config[name]
        if kind == "float":
            _float(value, where)
        elif kind == "integrator":
            _choice(value, where, INTEGRATORS)
        elif kind == "seed":
            _whole(value, where, 0, 2**64 - 1)
        elif kind == "steps":
            _whole(value, where, 1, 2**64 - 1)
        elif kind == "laps":
            _whole(value, where, 0, 2**32 - 1)
        else:
            _whole(value, where, 0, MAX_BEAMS)
    cars = setup["cars"]
    if not isinstance(cars, list) or not cars:
        raise RaceDirectoryError(f"{SETUP}: cars: expected an array of at least one car")
    names: set[str] = set()
    for i, car in enumerate(cars):
        where = f"{SETUP}: cars[{i}]"
        _keys(car, where, CAR_KEYS)
        name = car["name"]
        _text(name, f"{where}.name")
        if name in names:
            raise RaceDirectoryError(f"{where}.name: {name!r} names two cars")
        names.add(name)
        _choice(car["tier"], f"{where}.tier", k.Tier.__members__)
        _text(car["policy"], f"{where}.policy", optional=True)
        _text(car["car"], f"{where}.car", optional=True)


def _check_events(events: Any, cars: int) -> list[dict]:
    _keys(events, EVENTS, ("retirements",))
    retirements = events["retirements"]
    if not isinstance(retirements, list):
        raise RaceDirectoryError(f"{EVENTS}: retirements: expected an array, got "
                                 f"{_kind(retirements)}")
    seen = set()
    for i, r in enumerate(retirements):
        where = f"{EVENTS}: retirements[{i}]"
        _keys(r, where, ("step", "car", "reason"))
        _whole(r["step"], f"{where}.step", 0, 2**63)
        _whole(r["car"], f"{where}.car", 0, cars - 1)
        _text(r["reason"], f"{where}.reason")
        if r["car"] in seen:
            raise RaceDirectoryError(f"{where}: car {r['car']} retires twice")
        seen.add(r["car"])
    order = [(r["step"], r["car"]) for r in retirements]
    if order != sorted(order):
        raise RaceDirectoryError(f"{EVENTS}: retirements are not in order of step, then car")
    return retirements


def _check_outputs(manifest: Any, results: Any) -> None:
    # The recorded outputs are compared with the replay's as they are; these
    # are the parts read before that comparison.
    if not isinstance(manifest, dict):
        raise RaceDirectoryError(f"{MANIFEST}: expected an object, got {_kind(manifest)}")
    agents = manifest.get("agents")
    if not isinstance(agents, list) or not all(isinstance(a, dict) for a in agents):
        raise RaceDirectoryError(f"{MANIFEST}: agents: expected an array of objects")
    if not isinstance(results, dict):
        raise RaceDirectoryError(f"{RESULTS}: expected an object, got {_kind(results)}")


# ---------------------------------------------------------------------------
# The directory


def _files_digest(files: Mapping[str, bytes]) -> str:
    """16 hex digits of SHA-256 over the named files, in name order (each as
    its name, its length and its bytes): what the manifest's note binds."""
    h = hashlib.sha256()
    for name in sorted(files):
        h.update(name.encode("utf-8") + b"\0" + str(len(files[name])).encode("ascii") + b"\0")
        h.update(files[name])
    return h.hexdigest()[:16]


def _manifest_note(files: Mapping[str, bytes]) -> str:
    return f"files {_files_digest(files)}"


def _events_of(race: Race) -> dict:
    retirements = []
    for i in range(race.car_count):
        r = race.car(i)["retired"]
        if r is not None:
            retirements.append({"step": r["step"], "car": i, "reason": r["reason"]})
    retirements.sort(key=lambda r: (r["step"], r["car"]))
    return {"retirements": retirements}


def _why_over(race: Race) -> str:
    if any(race.car(i)["status"] == "racing" for i in range(race.car_count)):
        return "the time limit"
    return "no car racing"


@dataclass
class Verdict:
    """What verify found.

    ok: the directory is the race its replay gives, in every file;
    differences: one line per thing that differs (empty when ok); race: the
    replayed race; results and manifest: the replay's, as plain data;
    recorded_hash and replayed_hash: the race's trajectory hash as the
    manifest records it and as the replay gives it; not_checked: files other
    korvo commands write beside the race, present and not verified; setup:
    the directory's race.json as read.
    """

    directory: Path
    ok: bool
    differences: list[str]
    race: Race
    results: dict
    manifest: dict
    recorded_hash: str | None
    replayed_hash: str
    not_checked: list[str] = field(default_factory=list)
    setup: dict = field(default_factory=dict)


@dataclass
class RaceDirectory:
    """A race directory as read by `load`: the set-up (race.json), the track,
    the input log, the events, and the recorded manifest and results."""

    path: Path
    setup: dict
    track: Track
    inputs: np.ndarray
    events: dict
    manifest: dict
    results: dict
    _files: _Files = field(repr=False)

    @property
    def retirements(self) -> list[dict]:
        return self.events["retirements"]

    def build(self) -> Race:
        """The race as set up, at step 0, without policies."""
        return _build(self.setup, self.track)

    def replay(self, callback: Callable[[Race], Any] | None = None, every: int = 1) -> Race:
        """Re-runs the race from its input log and events, without the
        policies, and returns it. callback(race), if given, sees the race at
        step 0, after every `every` steps and after the last step, each time
        with the retirements of that step boundary applied. Raises
        RaceDirectoryError when the log or the events do not make a race:
        the race over before the log ends, or not over at its end, or a
        retirement of a car that is not racing.
        """
        if not isinstance(every, int) or every < 1:
            raise ValueError("every must be a whole number of steps, at least 1")
        race, problem = self._replay(callback, every)
        if problem is not None:
            raise RaceDirectoryError(problem)
        return race

    def _replay(self, callback, every) -> tuple[Race, str | None]:
        race = self.build()
        steps = len(self.inputs)
        at: dict[int, list[dict]] = {}
        for r in self.retirements:
            at.setdefault(r["step"], []).append(r)
        if at and max(at) > steps:
            r = at[max(at)][0]
            return race, (f"{EVENTS}: car {self._name(r['car'])!r} retires at step {r['step']}, "
                          f"after the last logged step {steps}")
        stops = sorted(set(at) | {steps})
        done = 0
        while True:
            for r in at.get(done, []):
                try:
                    race.retire(r["car"], r["reason"])
                except ValueError as exc:
                    return race, (f"{EVENTS}: car {self._name(r['car'])!r} cannot retire at step "
                                  f"{done}: {str(exc).split(': ', 1)[-1]}")
            if callback is not None and (done % every == 0 or done == steps):
                callback(race)
            if done == steps:
                break
            if race.over:
                return race, (f"the race was over after step {done} ({_why_over(race)}), but "
                              f"{INPUTS} runs on to step {steps}")
            end = min(s for s in stops if s > done)
            if callback is not None:
                end = min(end, (done // every + 1) * every)
            done += race.step_inputs(self.inputs[done:end])
            if done < end:
                return race, (f"the race was over after step {done} ({_why_over(race)}), but "
                              f"{INPUTS} runs on to step {steps}")
        if not race.over:
            racing = [race.car(i)["name"] for i in range(race.car_count)
                      if race.car(i)["status"] == "racing"]
            return race, (f"{INPUTS} ends at step {steps}, but the race was not over: "
                          f"{', '.join(map(repr, racing))} still racing")
        return race, None

    def _name(self, i: int) -> str:
        return self.setup["cars"][i]["name"]

    def verify(self) -> Verdict:
        """Replays the race and compares everything in the directory with
        what the replay gives; see `verify`."""
        differences: list[str] = []
        present = self._files.names()
        track_names = set(track_files(self.track))
        expected = {SETUP, INPUTS, EVENTS, MANIFEST, RESULTS, RESULTS_TEXT} | track_names
        not_checked = [n for n in present if n in DERIVED_FILES]
        for name in present:
            if name not in expected and name not in DERIVED_FILES:
                differences.append(f"unexpected file {_shown(name)}: a race directory holds "
                                   f"only {', '.join(sorted(expected))}")
        version = self.setup["korvo_version"]
        if version != k.__version__:
            differences.append(f"{SETUP}: recorded with korvo {_shown(version)}; this is korvo "
                               f"{k.__version__}, and replays agree only within one build")

        race, problem = self._replay(None, 1)
        inputs = {n: self._files.read[n] for n in (SETUP, INPUTS, EVENTS, *track_names)}
        manifest_text = race.manifest(note=_manifest_note(inputs)).to_json()
        manifest = json.loads(manifest_text)
        results = race.results()
        replayed_hash = race.trajectory_hash()
        verdict = Verdict(self.path, False, differences, race, results, manifest,
                          self.manifest.get("trajectory_hash"), replayed_hash, not_checked,
                          self.setup)
        if problem is not None:
            differences.append(problem)
            return verdict

        differences += self._log_differences(race)
        for name, data in track_files(self.track).items():
            if self._files.read[name] != data:
                differences.append(f"{name} is not the track as korvo writes it")
        if self._files.read[EVENTS] != _dump_json(_events_of(race)):
            differences.append(f"{EVENTS} is not the events as korvo writes them")

        agents = self.manifest["agents"]
        for i in range(race.car_count):
            recorded = agents[i].get("trajectory_hash") if i < len(agents) else None
            if recorded != race.agent_trajectory_hash(i):
                differences.append(f"trajectory hash of car {self._name(i)!r} differs: recorded "
                                   f"{_hash_shown(recorded)}, replayed "
                                   f"{race.agent_trajectory_hash(i)}")
        if verdict.recorded_hash != replayed_hash:
            differences.append(f"trajectory hash differs: recorded "
                               f"{_hash_shown(verdict.recorded_hash)}, replayed {replayed_hash}")
        where = first_difference(self.manifest, manifest)
        if where == "schema_version" and str(self.manifest.get("schema_version")).startswith(
                manifest["schema_version"].rsplit(" files ", 1)[0] + " files "):
            differences.append(f"the files differ from those the manifest was made with "
                               f"({SETUP}, {', '.join(sorted(track_names))}, {INPUTS}, {EVENTS})")
        elif where is not None:
            differences.append(f"manifest differs at {where}")
        elif self._files.read[MANIFEST] != manifest_text.encode("utf-8"):
            differences.append(f"{MANIFEST} is not the manifest as korvo writes it")
        where = first_difference(self.results, results)
        if where is not None:
            differences.append(f"results differ at {where}")
        elif self._files.read[RESULTS] != _dump_json(results):
            differences.append(f"{RESULTS} is not the results as korvo writes them")
        if self._files.read[RESULTS_TEXT] != results_table(results).encode("utf-8"):
            differences.append(f"{RESULTS_TEXT} is not the table of the results")
        verdict.ok = not differences
        return verdict

    def _log_differences(self, race: Race) -> list[str]:
        """The log against the replay: what each car received, and commands
        held for the control period while the car was racing."""
        log = self.inputs
        received = race.input_log()
        bad = (log.view(np.uint64) != received.view(np.uint64)).any(axis=2)
        if bad.any():
            step, car = (int(v) for v in np.argwhere(bad)[0])
            return [f"{INPUTS}: car {self._name(car)!r} at step {step} is logged with "
                    f"{tuple(log[step, car].tolist())}, but received "
                    f"{tuple(received[step, car].tolist())}: it was no longer racing"]
        period = self.setup["control_period"]
        if period is None:
            return []
        out = []
        for r in self.retirements:
            if r["step"] % period != 0:
                out.append(f"{EVENTS}: car {self._name(r['car'])!r} retires at step {r['step']}, "
                           f"between two policy calls (control_period {period})")
        for i in range(race.car_count):
            stop = _racing_steps(race.car(i), len(log))
            rows = log[:stop, i].view(np.uint64)
            held = rows[(np.arange(stop) // period) * period]
            changed = (rows != held).any(axis=1)
            if changed.any():
                step = int(np.argmax(changed))
                out.append(f"{INPUTS}: car {self._name(i)!r} changes its command at step {step}, "
                           f"between two policy calls (control_period {period})")
        return out


def _racing_steps(car: dict, steps: int) -> int:
    """How many steps of the log the car received its own commands for."""
    if car["retired"] is not None:
        return car["retired"]["step"]
    if car["contact"] is not None:
        return car["contact"]["step"]
    if car["status"] == "finished":
        return car["lap_steps"][-1]
    return steps


def _build(setup: dict, track: Track) -> Race:
    cfg = RaceConfig()
    for name, kind in _CONFIG.items():
        value = setup["config"][name]
        setattr(cfg, name, INTEGRATORS[value] if kind == "integrator" else value)
    try:
        race = Race(track, cfg)
    except ValueError as exc:
        raise RaceDirectoryError(f"{SETUP}: config: {_one_line(exc)}") from None
    for i, car in enumerate(setup["cars"]):
        params = params_from_dict(car["params"], f"{SETUP}: cars[{i}].params")
        try:
            race.add_car(car["name"], k.Tier.__members__[car["tier"]], params)
        except ValueError as exc:
            raise RaceDirectoryError(f"{SETUP}: cars[{i}]: {_one_line(exc)}") from None
    return race


def first_difference(recorded: Any, replayed: Any, where: str = "") -> str | None:
    """The path of the first entry where two JSON values differ (type and
    bits of numbers included), or None."""
    if isinstance(recorded, dict) and isinstance(replayed, dict):
        for key in list(recorded) + [k2 for k2 in replayed if k2 not in recorded]:
            # A key that would not read as one in a path is shown quoted.
            shown = key if key.isprintable() and key and not set(key) & set(".[] ") \
                else _shown(key)
            if key not in recorded or key not in replayed:
                return f"{where}{shown}"
            sub = first_difference(recorded[key], replayed[key], f"{where}{shown}.")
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
    same = type(recorded) is type(replayed) and (
        recorded == replayed if not isinstance(recorded, float)
        else math.copysign(1.0, recorded) == math.copysign(1.0, replayed) and recorded == replayed)
    return None if same else (where.rstrip(".") or "(top)")


def load(directory: str | os.PathLike[str]) -> RaceDirectory:
    """Reads a race directory. Raises RaceDirectoryError naming the file and
    the problem when it cannot be read as a race: a file missing, unreadable,
    too large, a symbolic link that leaves the directory, JSON that is not
    strict, a set-up that cannot be built, a track that is not one, an input
    log of the wrong type or shape."""
    files = _Files(directory)
    setup = files.json(SETUP)
    _check_setup(setup)
    track = read_track(files, setup["track"])
    inputs = _read_inputs(files.bytes(INPUTS, INPUTS_LIMIT), len(setup["cars"]))
    events = files.json(EVENTS)
    _check_events(events, len(setup["cars"]))
    manifest, results = files.json(MANIFEST), files.json(RESULTS)
    _check_outputs(manifest, results)
    files.bytes(RESULTS_TEXT, JSON_LIMIT)
    loaded = RaceDirectory(Path(directory), setup, track, inputs, events, manifest, results, files)
    loaded.build()  # a set-up that cannot be built is found here
    return loaded


def verify(directory: str | os.PathLike[str]) -> Verdict:
    """The appeal: replays the race in the directory without its policies and
    checks that every file is what the replay gives. The log must be the race,
    no more and no less: the race is over exactly at the last logged step and
    not before; every car received the logged commands, held between policy
    calls; the trajectory hashes, manifest, results, results table, events
    and track file agree byte for byte; the manifest's digest covers the
    set-up, track, log and events as they are; no unexpected file is present.
    Raises RaceDirectoryError when the directory cannot be read as a race."""
    return load(directory).verify()


# ---------------------------------------------------------------------------
# Writing


def _label_of(policy: Any) -> str | None:
    if policy is None:
        return None
    module = getattr(policy, "__module__", None)
    name = getattr(policy, "__qualname__", None) or type(policy).__qualname__
    return f"{module}.{name}" if module else name


def _is_race_directory(path: Path) -> bool:
    # What save may replace: a directory holding a race set-up.
    try:
        with open(path / SETUP, "rb") as f:
            return json.loads(f.read(JSON_LIMIT)).get("format", "").startswith("korvo-race/")
    except (OSError, ValueError, AttributeError, RecursionError):
        return False


def check_target(directory: str | os.PathLike[str]) -> None:
    """Checks, before a race is run, that `save` can write a race directory
    there: raises OSError naming the problem (a file in the way, a path under
    a file, a place that cannot be written, a symbolic link loop, a
    directory with other content)."""
    check_directory_target(directory, _is_race_directory)


def save(race: Race, directory: str | os.PathLike[str], *,
         policies: Mapping[str, str | None] | None = None,
         cars: Mapping[str, str | None] | None = None, **extras: Any) -> Path:
    """Writes a race that is over as a race directory, as a whole: it is built
    beside the target and renamed into place, so the target holds the
    complete race or what it held before. An existing target must be empty
    or a race directory (which is replaced).

    policies and cars label each car (by name) with the policy and the car
    file it raced with; a policy's label defaults to its module and name.
    extras are free JSON values kept in race.json under "extras". The
    control period is the race's own (Race.control_period). Returns the path
    written. Raises ValueError for a race that is not over, kept no input
    log, or has two cars of one name, and OSError where the directory cannot
    be written.
    """
    if not isinstance(race, Race):
        raise TypeError(f"save writes a korvo.Race, got {type(race).__name__}")
    names = [race.car(i)["name"] for i in range(race.car_count)]
    if not names:
        raise ValueError("the race has no cars")
    if not race.config.log_inputs:
        raise ValueError("the race kept no input log (RaceConfig.log_inputs is off)")
    if not race.over:
        raise ValueError(f"the race is not over at step {race.step_count}: run it to its end "
                         "before saving it")
    shared = sorted({n for n in names if names.count(n) > 1})
    if shared:
        raise ValueError(f"two cars share a name: {', '.join(shared)}")
    for label, given in (("policies", policies), ("cars", cars)):
        unknown = set(given or {}) - set(names)
        if unknown:
            raise ValueError(f"{label} names no car of the race: {', '.join(sorted(unknown))}")
    policies = dict(policies or {})
    cars = dict(cars or {})
    cfg = race.config
    config = {}
    for name, kind in _CONFIG.items():
        value = getattr(cfg, name)
        config[name] = INTEGRATOR_NAMES[value] if kind == "integrator" else value
    setup = {
        "format": FORMAT,
        "korvo_version": k.__version__,
        "track": race.track.name,
        "control_period": race.control_period,
        "config": config,
        "cars": [{
            "name": name,
            "tier": race.car(i)["tier"],
            "policy": policies[name] if name in policies else _label_of(race.policies[i]),
            "car": cars.get(name),
            "params": params_to_dict(race.params(i)),
        } for i, name in enumerate(names)],
        "extras": extras,
    }  # fmt: skip
    files = {SETUP: _dump_json(setup), **track_files(race.track),
             INPUTS: _npy(race.input_log()), EVENTS: _dump_json(_events_of(race))}
    results = race.results()
    files[MANIFEST] = race.manifest(note=_manifest_note(files)).to_json().encode("utf-8")
    files[RESULTS] = _dump_json(results)
    files[RESULTS_TEXT] = results_table(results).encode("utf-8")
    return write_directory(directory, files, replaceable=_is_race_directory)


def _npy(array: np.ndarray) -> bytes:
    buf = io.BytesIO()
    np.save(buf, np.ascontiguousarray(array, dtype="<f8"), allow_pickle=False)
    return buf.getvalue()


__all__ = ["DERIVED_FILES", "FORMAT", "RaceDirectory", "RaceDirectoryError", "Verdict",
           "check_target", "load", "save", "verify"]
