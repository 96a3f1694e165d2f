"""Racing an event's exact set-up on one's own machine: what an entrant runs
before submitting (the server never runs an entrant's code)."""

from __future__ import annotations

import os
import pathlib
from typing import TYPE_CHECKING, Any

from korvo import _cars, race_directory
from korvo._values import INTEGRATORS
from korvo.league.events import load_event
from korvo.race import Race, RaceConfig, load_policy, policy_name

if TYPE_CHECKING:
    # The module's API as `import korvo` leaves it.
    from korvo import _api as k
else:
    import _korvo as k


def run_event(event_file: str | os.PathLike[str], policy: str, car: str | os.PathLike[str],
              out: pathlib.Path, control_period: int = 10,
              name: str | None = None) -> dict[str, Any]:
    """Races one car with `policy` under the event's set-up and writes the race
    directory to `out`, with the car file beside it as car.toml. Returns the results."""
    if not isinstance(control_period, int) or control_period < 1:
        raise ValueError(f"control_period must be a whole number of steps, at least 1, "
                         f"got {control_period!r}")
    event = load_event(event_file)
    params = _cars.load_car(car)
    track = event.track()
    cfg = RaceConfig()
    for key in race_directory.CONFIG_FIELDS:
        setattr(cfg, key, event.config[key])
    cfg.integrator = INTEGRATORS[event.config["integrator"]]
    drive = load_policy(policy, track)
    name = name or policy_name(policy)
    tier = k.Tier.__members__[event.tier]
    race = Race(track, cfg)
    race.add_car(name, tier, params, policy=drive)
    race.drive(control_period=control_period)
    race_directory.save(race, out, policies={name: policy}, cars={name: os.fspath(car)})
    _cars.save_car(params, out / _cars.CAR_FILE, name=name)
    return race.results()
