"""Small runs of a one-lap event on the oval, shared by the league's tests and its benchmark."""

from __future__ import annotations

import pathlib

from korvo.league.storage import pack_race

EVENT = """schema_version = 1
[event]
name = "{name}"
title = "{title}"
kind = "{kind}"
track = "oval"
laps = 1
tier = "L1_Bicycle"
integrator = "rk4"
dt = 0.001
time_limit = {time_limit}
class = "touring_4wd"
opens = 2026-01-01T00:00:00Z
closes = {closes}
[race]
scan_beams = 0
"""

POLICY = """from korvo.drivers import pure_pursuit
def make_policy(track):
    return pure_pursuit.make_policy(track, speed={speed}, lateral_accel={lat}, wheelbase=0.257)
"""

# Genuine runs of the event: (driver speed [m/s], lateral acceleration [m/s^2],
# car). The fast one leaves the track; the default car is not legal in the class.
RUNS = {
    "slow": (4.0, 3.0, "touring_4wd"),
    "medium": (5.0, 4.0, "touring_4wd"),
    "fast": (6.0, 4.0, "touring_4wd"),
    "crash": (12.0, 30.0, "touring_4wd"),
    "illegal": (5.0, 4.0, "default"),
}


def event_text(name="sprint", kind="time_attack", time_limit=30.0, closes="2099-01-01T00:00:00Z",
               title="Sprint"):
    return EVENT.format(name=name, kind=kind, time_limit=time_limit, closes=closes, title=title)


def race_files(directory: pathlib.Path) -> tuple[bytes, bytes]:
    """(car file, race archive) as `korvo-league submit` sends them."""
    return (directory / "car.toml").read_bytes(), pack_race(directory, skip=("car.toml",))
