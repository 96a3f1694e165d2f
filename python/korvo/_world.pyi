"""
The race world of korvo: tracks, range scans, races. Import korvo instead.
"""
from __future__ import annotations

import collections.abc
import os
import typing

import numpy
import numpy.typing

from korvo._api import Integrator, RunManifest, Tier, VehicleParams, VehicleState

__all__: list[str] = ['ActionScale', 'EpisodeArrays', 'EpisodeRules', 'Race', 'RaceConfig',
                      'ScanPattern', 'Track', 'step_episodes', 'step_races', 'trajectory_hashes']

class ScanPattern:
    """A fan of beams: beam i at yaw - fov/2 + i * fov/(beams - 1) [rad]."""
    def __init__(self, beams: typing.SupportsIndex, fov: float, max_range: float) -> None: ...
    def angles(self) -> numpy.ndarray:
        """Beam angles relative to yaw [rad]."""
    @property
    def beams(self) -> int: ...
    @property
    def fov(self) -> float: ...
    @property
    def max_range(self) -> float: ...

class Track:
    """A closed centre line and the walls round it.

    Load one with korvo.Track.load(path_or_name): a centre-line file, whose walls
    are its edges at its widths, or an occupancy map, whose walls are its own.
    Positions in metres, angles in radians counter-clockwise; d is positive to the
    left of the direction of travel.
    """
    # korvo.race adds load() when the package is imported, which is always
    # before this module can be.
    @staticmethod
    def load(path_or_name: str | os.PathLike[str], name: str = '', *, smooth: float = 0.0,
             centerline: str | os.PathLike[str] | numpy.typing.ArrayLike | None = None,
             start: typing.Sequence[float] | None = None) -> Track:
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
    @staticmethod
    def load_file(path: str | bytes, name: str = '', smooth: float = 0.0) -> Track:
        """Read a CSV file with the columns x_m, y_m, w_tr_right_m, w_tr_left_m."""
    @staticmethod
    def from_occupancy(free: numpy.typing.ArrayLike, resolution: float,
                       origin: collections.abc.Sequence[float] = [0.0, 0.0, 0.0],
                       centerline: typing.Any = None, start: typing.Any = None,
                       name: str = 'map', source: str = 'map', smooth: float = 0.0) -> Track:
        """A track from an occupancy grid: free (rows from the top of the map, nonzero
        where a car may drive), resolution [m per cell], origin (x, y, yaw) of the grid's
        lower-left corner in the world. The walls are the contours of the cells that are
        not free; the centre line comes from centerline (a CSV file or rows of x_m, y_m,
        w_tr_right_m, w_tr_left_m) or, without one, from the free space, started nearest
        start (x, y) or (x, y, yaw) (default: the world origin, counter-clockwise)."""
    @staticmethod
    def from_points(x: numpy.typing.ArrayLike, y: numpy.typing.ArrayLike,
                    w_right: numpy.typing.ArrayLike, w_left: numpy.typing.ArrayLike,
                    name: str = 'track') -> Track:
        """A track from arrays of centre-line points and widths [m]."""
    @property
    def name(self) -> str: ...
    @property
    def length(self) -> float:
        """Length of the centre line [m]."""
    @property
    def digest(self) -> str:
        """16 hex digits over every point's position and widths."""
    @property
    def points(self) -> numpy.ndarray:
        """Rows of (x_m, y_m, w_tr_right_m, w_tr_left_m), shape (n, 4)."""
    @property
    def map(self) -> dict[str, typing.Any] | None:
        """For a map world, its grid: free (rows from the top, 1 free, 0 wall),
        resolution [m], origin (x, y, yaw); else None."""
    @property
    def boundaries(self) -> list[numpy.ndarray]:
        """The walls: one array of shape (k, 2) [m] per closed polyline (its last
        point joins its first)."""
    @property
    def notes(self) -> list[str]:
        """What loading did that the input did not say (edges trimmed, ...), one line each."""
    @property
    def left_edge(self) -> numpy.ndarray:
        """Left edge point of each row, moved to the corner where the edge is
        trimmed, shape (n, 2) [m]."""
    @property
    def right_edge(self) -> numpy.ndarray:
        """Right edge point of each row, moved to the corner where the edge is
        trimmed, shape (n, 2) [m]."""
    def project(self, x: float, y: float) -> tuple[float, float]:
        """(s, d): arc length of the nearest centre-line point in [0, length) and the
        signed lateral offset, positive left [m]."""
    def contains(self, x: float, y: float) -> bool:
        """Whether the point lies on the track surface, between its walls."""
    def point_at(self, s: float, d: float = 0.0) -> tuple[float, float]:
        """World (x, y) at arc length s and lateral offset d [m]."""
    def heading_at(self, s: float) -> float:
        """Direction of travel of the centre line at arc length s [rad]."""
    def lidar(self, x: float, y: float, yaw: float, beams: typing.SupportsIndex, fov: float,
              max_range: float) -> numpy.ndarray:
        """Ranges [m] to the first track edge along each beam, or max_range; beam i at
        yaw - fov/2 + i * fov/(beams - 1), so the first beam looks right."""

class RaceConfig:
    """Set-up of a race; SI units."""
    dt: float
    integrator: Integrator
    master_seed: int
    hash_stride: int
    laps: int
    time_limit: float
    car_length: float
    car_width: float
    scan_beams: int
    scan_fov: float
    scan_range: float
    scan_noise: float
    grid_spacing: float
    grid_offset: float
    start_jitter: float
    log_inputs: bool
    def __init__(self) -> None: ...

class Race:
    """Cars on a track, driven by actions set from outside.

    After every step the race projects each car onto the centre line, counts laps
    and detects contacts. A contact puts the car out: it stops dead and stays on
    the track as an obstacle. A car that completes the lap target leaves the track.
    """
    def __init__(self, track: Track, config: RaceConfig = ...) -> None: ...
    def add_car(self, name: str, tier: Tier = ..., params: VehicleParams = ...) -> int: ...
    def set_actions(self, actions: numpy.typing.ArrayLike) -> None:
        """One (steer_cmd [rad], accel_cmd [m/s^2]) row per car, held until replaced."""
    def actions(self) -> numpy.ndarray:
        """The actions held for the next step, shape (n, 2)."""
    def step(self, n: typing.SupportsIndex = 1, *,
             threads: typing.SupportsIndex | None = 1) -> int:
        """Up to n steps; fewer when the race ends. Returns the steps taken. threads: the
        cars' models spread over this many threads within each step (None: one per core);
        the result is the same for every number."""
    def reset(self, master_seed: typing.SupportsIndex | None = None) -> None:
        """Back to the grid at step 0; with a master seed, new car streams and grid jitter."""
    def replay(self, log: numpy.typing.ArrayLike, *,
               threads: typing.SupportsIndex | None = 1) -> None:
        """Re-run from an input log of shape (steps, cars, 2), without policies."""
    def step_inputs(self, inputs: numpy.typing.ArrayLike) -> int:
        """Step on once per row of inputs, shape (steps, cars, 2), as if each row were set with
        set_actions before its step; stops early when the race is over. Returns the steps taken."""
    def retire(self, i: typing.SupportsIndex, reason: str) -> None:
        """Take racing car i out of the race at this step boundary: it stops dead, leaves the
        track (neither sensed nor hit) and receives zero commands from then on."""
    @property
    def over(self) -> bool: ...
    @property
    def car_count(self) -> int: ...
    @property
    def step_count(self) -> int: ...
    @property
    def time(self) -> float:
        """race time [s]"""
    @property
    def beams(self) -> int: ...
    @property
    def setup_digest(self) -> str: ...
    @property
    def track(self) -> Track: ...
    @property
    def config(self) -> RaceConfig: ...
    def state(self, i: typing.SupportsIndex) -> VehicleState:
        """A copy of car i's state."""
    def params(self, i: typing.SupportsIndex) -> VehicleParams:
        """A copy of the parameters car i races with."""
    def states(self) -> numpy.ndarray:
        """Every car's state as a row of 28 values in the trajectory hash's order, shape (n, 28)."""
    def scan(self, i: typing.SupportsIndex) -> numpy.ndarray:
        """Car i's range scan of the current world [m]."""
    def observe(self, *, threads: typing.SupportsIndex | None = 1) -> dict[str, typing.Any]:
        """The world every car's policy sees at this step boundary, as arrays (one row per car).
        threads: the cars' scans spread over this many threads (None: one per core)."""
    def car(self, i: typing.SupportsIndex) -> dict[str, typing.Any]:
        """What the race recorded of car i."""
    def footprint(self, i: typing.SupportsIndex) -> numpy.ndarray:
        """Corners front-left, front-right, rear-right, rear-left [m]."""
    def trajectory_hash(self) -> str: ...
    def agent_trajectory_hash(self, i: typing.SupportsIndex) -> str: ...
    def manifest(self, note: str = "") -> RunManifest:
        """The run manifest; a non-empty note is appended to its schema_version after a space."""
    def input_log_digest(self) -> str:
        """16 hex digits over the input log, every entry's steer_cmd then accel_cmd."""
    def input_log(self) -> numpy.ndarray:
        """Inputs every car received, shape (steps, cars, 2)."""

def step_races(races: typing.Iterable[Race], actions: typing.Iterable[numpy.typing.ArrayLike],
               n: typing.SupportsIndex = 1, *, threads: typing.SupportsIndex | None = 1,
               scan: bool = False) -> None:
    """Set each race's actions and step every race up to n steps, in one call.

    Every race's actions are checked before any race's change. threads: the races
    split over this many threads (None: one per core), or, with fewer races than
    threads, each race's cars; the result is the same for every number. scan: also
    bring every car's range scan up to date for the new step, over the same
    threads. Runs without the interpreter lock; meanwhile the races are refused to
    other threads.
    """

class ActionScale:
    """
    How an env's action maps onto a car's commands.

    Members:

      physical : [steer_cmd [rad], accel_cmd [m/s^2]] as given

      normalised : [-1, 1]^2: steer times steer_max; throttle times accel_max, or decel_max below 0
    """
    physical: typing.ClassVar[ActionScale]
    normalised: typing.ClassVar[ActionScale]
    __members__: typing.ClassVar[dict[str, ActionScale]]
    def __init__(self, value: typing.SupportsInt) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __int__(self) -> int: ...
    @property
    def name(self) -> str:
        """name(self: object, /) -> str"""
    @property
    def value(self) -> int: ...

class EpisodeRules:
    """What an env step is and what it earns."""
    action_repeat: int
    max_env_steps: int
    contact_penalty: float
    actions: ActionScale
    def __init__(self) -> None: ...

class EpisodeArrays:
    """What a batch of episodes keeps and writes.

    One row per car (the races' cars in order, race by race), one entry per race
    for env_steps, time, master_seeds and done. The properties are numpy arrays
    over the batch's own memory: every step_episodes call writes them in place.
    """
    def __init__(self, races: typing.SupportsIndex, cars_per_race: typing.SupportsIndex,
                 beams: typing.SupportsIndex) -> None: ...
    @property
    def races(self) -> int: ...
    @property
    def cars_per_race(self) -> int: ...
    @property
    def beams(self) -> int: ...
    @property
    def observations(self) -> numpy.typing.NDArray[numpy.float64]:
        """(rows, beams + 7): scan, velocity (2), yaw rate, steer, s, d, heading error"""
    @property
    def rewards(self) -> numpy.typing.NDArray[numpy.float64]: ...
    @property
    def terminated(self) -> numpy.typing.NDArray[numpy.bool_]: ...
    @property
    def truncated(self) -> numpy.typing.NDArray[numpy.bool_]: ...
    @property
    def progress(self) -> numpy.typing.NDArray[numpy.float64]:
        """[m], at the last env step boundary"""
    @property
    def laps(self) -> numpy.typing.NDArray[numpy.int64]: ...
    @property
    def status(self) -> numpy.typing.NDArray[numpy.int8]:
        """codes of korvo.race.STATUS"""
    @property
    def env_steps(self) -> numpy.typing.NDArray[numpy.uint64]: ...
    @property
    def time(self) -> numpy.typing.NDArray[numpy.float64]:
        """race time [s]"""
    @property
    def master_seeds(self) -> numpy.typing.NDArray[numpy.uint64]:
        """seed of each race's next reset"""
    @property
    def done(self) -> numpy.typing.NDArray[numpy.bool_]:
        """in: races to reset instead of stepping; out: races whose episode ended"""

def step_episodes(races: typing.Iterable[Race], actions: numpy.typing.ArrayLike,
                  rules: EpisodeRules, arrays: EpisodeArrays, *,
                  threads: typing.SupportsIndex | None = 1) -> None:
    """One env step of every race, written into arrays (see korvo_world's step_episodes).

    A race marked in arrays.done is reset to its master seed instead; the others
    take their rows of actions, step rules.action_repeat physics steps, and get
    their observations, rewards, terminations and truncations. threads: the races
    (or, with fewer races than threads, each race's cars) split over this many
    threads, None for one per core; the results are the same for every number.
    Runs without the interpreter lock; meanwhile the races and the arrays are
    refused to other threads.
    """

def trajectory_hashes(races: typing.Iterable[Race],
                      car: typing.SupportsIndex | None = None) -> list[str]:
    """Every race's trajectory hash, or car `car`'s in every race, in one call."""

def _seal_subclass(subclass: type) -> None: ...
