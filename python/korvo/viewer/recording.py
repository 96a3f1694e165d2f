"""A race directory replayed into the thinned states that the viewer, the plot
and the video draw.

The states come from the directory's own input log, replayed without the
policies; a replay that disagrees with the recorded manifest or results is
refused, so what is drawn is the race that verifies.

Thinning: a frame every `round(frame_interval / dt)` steps (at least one),
plus the step in which any car completes a lap or makes contact, plus the
last step. Between frames positions, heading, speed and distance are
interpolated linearly (heading the short way round). Lap counts and status
changes are kept as the exact race times the race recorded (a lap at its
interpolated crossing time, a contact at the end of its step), not sampled.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from korvo import race_directory
from korvo.race import STATE_FIELDS, Track

# Display rate of the thinned states [s between frames]: 25 frames per second.
FRAME_INTERVAL = 0.04

_X, _Y, _YAW = STATE_FIELDS.index("pos.x"), STATE_FIELDS.index("pos.y"), STATE_FIELDS.index("yaw")
_VX, _VY = STATE_FIELDS.index("vel_body.x"), STATE_FIELDS.index("vel_body.y")


class ViewerError(Exception):
    """The race cannot be shown: the directory is not a race, a tool is
    missing, or the output cannot be written."""


class ReplayMismatch(ViewerError):
    """The directory's log does not reproduce its recorded race."""


@dataclass
class Recording:
    """A replayed race, thinned for display.

    steps (frames,): step count of each frame; time = steps * dt [s].
    x, y [m], yaw [rad], speed [m/s] (ground speed, hypot of the body
    velocity), progress [m] (distance along the centre line from the start
    line, negative on the grid): arrays of shape (frames, cars).
    lap_times_at[i]: race times [s] at which car i completed each lap.
    status_changes[i]: (time [s], status) for each change of car i's status.
    contacts[i]: car i's contact as in the results (kind, other car's name,
    step, time) with its position x, y [m] at that step, or None.
    """

    directory: Path
    setup: dict
    results: dict
    track: Track
    dt: float
    names: list[str]
    tiers: list[str]
    car_length: float
    car_width: float
    steps: np.ndarray
    x: np.ndarray
    y: np.ndarray
    yaw: np.ndarray
    speed: np.ndarray
    progress: np.ndarray
    lap_times_at: list[list[float]]
    status_changes: list[list[tuple[float, str]]]
    contacts: list[dict | None]

    @property
    def time(self) -> np.ndarray:
        return self.steps * self.dt

    @property
    def duration(self) -> float:
        return float(self.steps[-1] * self.dt)

    def at(self, t: float) -> list[dict]:
        """Every car as drawn at race time t [s]: name, x, y, yaw, speed, laps, status."""
        times = self.time
        t = min(max(t, 0.0), self.duration)
        i = int(np.searchsorted(times, t, side="right")) - 1
        j = min(i + 1, len(times) - 1)
        w = 0.0 if j == i else (t - times[i]) / (times[j] - times[i])
        cars = []
        for c, name in enumerate(self.names):
            turn = math.remainder(self.yaw[j, c] - self.yaw[i, c], math.tau)
            status = "racing"
            for when, what in self.status_changes[c]:
                if when <= t:
                    status = what
            cars.append({
                "name": name,
                "x": _lerp(self.x[i, c], self.x[j, c], w),
                "y": _lerp(self.y[i, c], self.y[j, c], w),
                "yaw": float(self.yaw[i, c] + w * turn),
                "speed": _lerp(self.speed[i, c], self.speed[j, c], w),
                "laps": sum(1 for when in self.lap_times_at[c] if when <= t),
                "status": status,
            })  # fmt: skip
        return cars


def _lerp(a: float, b: float, w: float) -> float:
    return float(a + w * (b - a))


def _load_checked(directory: Path) -> tuple[race_directory.RaceDirectory, str]:
    """The directory, read and verified; its replayed trajectory hash."""
    try:
        loaded = race_directory.load(directory)
        verdict = loaded.verify()
    except race_directory.RaceDirectoryError as exc:
        raise ViewerError(f"{directory}: {exc}") from None
    if not verdict.ok:
        raise ReplayMismatch(f"{directory}: the replay does not reproduce the recorded race ("
                             + "; ".join(verdict.differences) + "); korvo-race verify tells more")
    return loaded, verdict.replayed_hash


def record(directory: str | os.PathLike, frame_interval: float = FRAME_INTERVAL) -> Recording:
    """Replays the race directory and keeps its states thinned for display.

    Raises ViewerError when the directory cannot be read as a race or its
    replay does not reproduce the recorded hashes, manifest and results.
    """
    if not (isinstance(frame_interval, (int, float)) and math.isfinite(frame_interval)
            and frame_interval > 0):
        raise ValueError(
            f"frame_interval must be a positive number of seconds, got {frame_interval!r}")
    directory = Path(directory)
    loaded, final_hash = _load_checked(directory)
    setup, results = loaded.setup, loaded.results
    n_steps, n_cars = loaded.inputs.shape[0], len(setup["cars"])
    # Steps that must be frames: laps completed, contacts and retirements, read
    # from the recorded results (which the verification found to be the
    # replay's).
    exact: set[int] = set()
    for car in results["cars"]:
        exact.update(int(s) for s in car["lap_steps"])
        for event in (car["contact"], car["retired"]):
            if event is not None:
                exact.add(int(event["step"]))
    every = max(1, round(frame_interval / setup["config"]["dt"]))
    frames = sorted(set(range(0, n_steps + 1, every)) | exact | {n_steps})

    at_frame = set(frames)
    rows = []
    records = []

    def capture(race):
        if race.step_count in at_frame:
            rows.append(race.states())
            records.append([race.car(i) for i in range(n_cars)])

    race = loaded.replay(capture, every=1)
    if race.trajectory_hash() != final_hash:
        raise ReplayMismatch(f"{directory}: stepping the log gave trajectory hash "
                             f"{race.trajectory_hash()}, replaying it {final_hash}")
    states = np.array(rows)
    steps = np.array(frames, dtype=np.int64)
    dt = race.config.dt
    names = [records[0][i]["name"] for i in range(n_cars)]
    lap_times_at: list[list[float]] = [[] for _ in range(n_cars)]
    status_changes: list[list[tuple[float, str]]] = [[] for _ in range(n_cars)]
    for f in range(1, len(frames)):
        for i in range(n_cars):
            before, now = records[f - 1][i], records[f][i]
            if now["laps"] != before["laps"]:
                lap_times_at[i].append(now["finish_time"])
            if now["status"] != before["status"]:
                if now["status"] == "finished":
                    when = now["finish_time"]
                elif now["contact"] is not None:
                    when = now["contact"]["time"]
                elif now["retired"] is not None:
                    when = now["retired"]["time"]
                else:
                    when = frames[f] * dt
                status_changes[i].append((when, now["status"]))
    contacts: list[dict | None] = []
    for i in range(n_cars):
        contact = records[-1][i]["contact"]
        if contact is not None:
            f = frames.index(int(contact["step"]))
            other = contact["other"]
            contact = dict(contact, other=None if other is None else names[other],
                           x=float(states[f, i, _X]), y=float(states[f, i, _Y]))
        contacts.append(contact)
    return Recording(
        directory=directory, setup=setup, results=results, track=race.track, dt=dt, names=names,
        tiers=[records[0][i]["tier"] for i in range(n_cars)],
        car_length=race.config.car_length, car_width=race.config.car_width, steps=steps,
        x=states[:, :, _X], y=states[:, :, _Y], yaw=states[:, :, _YAW],
        speed=np.hypot(states[:, :, _VX], states[:, :, _VY]),
        progress=np.array([[r["progress"] for r in rec] for rec in records]),
        lap_times_at=lap_times_at, status_changes=status_changes, contacts=contacts,
    )  # fmt: skip
