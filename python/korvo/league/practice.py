"""Racing an event's exact set-up on one's own machine: what an entrant runs
before submitting (the server never runs an entrant's code)."""

from __future__ import annotations

import os
import pathlib
from typing import Any

import _korvo as k
from korvo import _cars, race_cli
from korvo._values import INTEGRATORS
from korvo.league.events import load_event
from korvo.race import Race, RaceConfig


def run_event(event_file: str | os.PathLike[str], policy: str, car: str | os.PathLike[str],
              out: pathlib.Path, control_period: int = 10, name: str | None = None) -> dict[str, Any]:
    """Races one car with `policy` under the event's set-up and writes the race
    directory to `out`, with the car file beside it as car.toml. Returns the results."""
    if not isinstance(control_period, int) or control_period < 1:
        raise ValueError(f"control_period must be a whole number of steps, at least 1, "
                         f"got {control_period!r}")
    event = load_event(event_file)
    params = _cars.load_car(car)
    track = event.track()
    cfg = RaceConfig()
    for key in race_cli.CONFIG_FIELDS:
        setattr(cfg, key, event.config[key])
    cfg.integrator = INTEGRATORS[event.config["integrator"]]
    default_name, drive = race_cli.load_policy(policy, track)
    name = name or default_name
    tier = k.Tier.__members__[event.tier]
    race = Race(track, cfg)
    race.add_car(name, tier, params, policy=drive)
    race.drive(control_period=control_period)
    setup = {"format": race_cli.FORMAT, "korvo_version": k.__version__, "track": track.name,
             "control_period": control_period, "config": dict(event.config),
             "cars": [{"name": name, "tier": event.tier, "policy": policy,
                       "params": race_cli.params_to_dict(params)}]}
    results = race_cli.write_race(out, race, setup)
    _cars.save_car(params, out / _cars.CAR_FILE, name=name)
    return results
