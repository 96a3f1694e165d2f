"""What a sweep runs: the scenario schema and its check, grids of scenarios and
sweep files. Nothing here runs a simulation."""

import copy
import itertools
import math
import os
import tomllib
from collections.abc import Iterable
from typing import Any

import _korvo as k
from korvo._values import INTEGRATORS, describe, number, seed, settable_fields, unknown, whole
from korvo.commands import race_run
from korvo.race import RaceConfig, policy_name
from korvo.race_directory import MAX_BEAMS

# The conformance run's configuration, which a scenario with no keys reproduces.
_CONFORMANCE = k.ConformanceSpec()
_STEP_STEER = k.StepSteerSpec()
DEFAULTS = {
    "tier": _CONFORMANCE.tier.name,
    "integrator": "rk4",
    "dt": _CONFORMANCE.dt,
    "duration": _CONFORMANCE.duration,
    "seed": _CONFORMANCE.seed,
    "initial_speed": _CONFORMANCE.initial_speed,
    "name": "conformance",
    "params": {},
    "manoeuvre": {"kind": "step_steer"},
    "kind": "manoeuvre",
}

# A race scenario: cars driven by policies on a track, as korvo-race runs them.
RACE_DEFAULTS = {
    "track": "oval",
    "cars": [{"policy": "korvo.drivers.pure_pursuit"}],
    "laps": 3,
    "time_limit": None,
    "dt": 0.001,
    "integrator": "rk4",
    "seed": 0,
    "control_period": 10,
    "scan_beams": 1080,
    "scan_noise": 0.0,
    "grid_spacing": RaceConfig().grid_spacing,
    "start_jitter": RaceConfig().start_jitter,
    "kind": "race",
}
# One car of a race; policy is required, the name defaults to the policy's.
CAR_DEFAULTS: dict[str, Any] = {"name": None, "policy": None, "tier": "L1_Bicycle", "params": {}}

# Scenario kinds with their keys and defaults.
KINDS = {"manoeuvre": DEFAULTS, "race": RACE_DEFAULTS}

PARAM_FIELDS = settable_fields(k.VehicleParams)
TYRE_FIELDS = settable_fields(k.TyreCoefficients)
# Parameter fields that hold an enumeration, given in a scenario by member name.
PARAM_ENUMS = {name: type(getattr(k.VehicleParams(), name)) for name in PARAM_FIELDS
               if hasattr(type(getattr(k.VehicleParams(), name)), "__members__")}
PARAM_TYRES = [name for name in PARAM_FIELDS
               if isinstance(getattr(k.VehicleParams(), name), k.TyreCoefficients)]

# Manoeuvre kinds with their fields and defaults.
MANOEUVRES = {
    "step_steer": {name: getattr(_STEP_STEER, name) for name in settable_fields(k.StepSteerSpec)},
}

# The most scenarios one sweep holds. Every scenario and its result (with a run
# manifest of a few kilobytes) is held in memory from the grid to the results file,
# so a grid is counted before it is built and a larger one refused at once.
MAX_SCENARIOS = 100_000


class ScenarioError(ValueError):
    """A scenario that cannot be run as written: an unknown key or name, or a value of
    the wrong type. Raised before anything runs."""


def _checked(check, *args):
    """A shared value check (korvo._values) whose TypeError or ValueError becomes a
    ScenarioError."""
    try:
        return check(*args)
    except (TypeError, ValueError) as e:
        raise ScenarioError(str(e)) from None


def _number(where, value, finite=True):
    return _checked(lambda: number(where, value, finite=finite))


def _params(where, params):
    if isinstance(params, (str, os.PathLike)):
        # A car directory or a shipped car's name, read by korvo.load_car where it runs.
        return os.fspath(params)
    if not isinstance(params, dict):
        raise ScenarioError(f"{where}: params must be a dict of VehicleParams fields or a car "
                            f"directory or name, got {describe(params)}")
    out = {}
    for key, value in params.items():
        if key not in PARAM_FIELDS:
            raise ScenarioError(f"{where}: {unknown('parameter', key, PARAM_FIELDS)}")
        field = f"{where}: params.{key}"
        if key in PARAM_ENUMS:
            members = PARAM_ENUMS[key].__members__
            if isinstance(value, PARAM_ENUMS[key]):
                value = value.name
            if value not in members:
                raise ScenarioError(f"{field}: unknown {PARAM_ENUMS[key].__name__} "
                                    f"{value!r}; choose from {', '.join(members)}")
            out[key] = value
        elif key in PARAM_TYRES:
            if not isinstance(value, dict):
                raise ScenarioError(f"{field} must be a dict of TyreCoefficients fields, got "
                                    f"{describe(value)}")
            tyre = {}
            for name, coefficient in value.items():
                if name not in TYRE_FIELDS:
                    raise ScenarioError(
                        f"{field}: {unknown('tyre coefficient', name, TYRE_FIELDS)}")
                # Not-a-number and infinite parameters are the parameter check's to refuse.
                tyre[name] = _number(f"{field}.{name}", coefficient, finite=False)
            out[key] = tyre
        else:
            out[key] = _number(field, value, finite=False)
    return out


def _manoeuvre(where, manoeuvre):
    if not isinstance(manoeuvre, dict):
        raise ScenarioError(f"{where}: manoeuvre must be a dict, got {describe(manoeuvre)}")
    kind = manoeuvre.get("kind", "step_steer")
    if kind not in MANOEUVRES:
        raise ScenarioError(f"{where}: {unknown('manoeuvre kind', kind, MANOEUVRES)}")
    out = {"kind": kind, **MANOEUVRES[kind]}
    for key, value in manoeuvre.items():
        if key == "kind":
            continue
        if key not in MANOEUVRES[kind]:
            raise ScenarioError(f"{where}: {unknown(f'{kind} field', key, MANOEUVRES[kind])}")
        out[key] = _number(f"{where}: manoeuvre.{key}", value, finite=False)
    return out


def _tier(where, tier):
    if isinstance(tier, k.Tier):
        tier = tier.name
    if tier not in k.Tier.__members__:
        raise ScenarioError(f"{where}: {unknown('tier', tier, k.Tier.__members__)}")
    return tier


def _text(where, value):
    if not isinstance(value, str):
        raise ScenarioError(f"{where} must be a string, got {describe(value)}")
    return value


def _cars(where, cars):
    if not isinstance(cars, list) or not cars:
        raise ScenarioError(f"{where}: cars must be a non-empty list of cars, got "
                            f"{describe(cars)}")
    out, names = [], []
    for i, car in enumerate(cars):
        at = f"{where}: cars[{i}]"
        if not isinstance(car, dict):
            raise ScenarioError(f"{at} must be a dict, got {describe(car)}")
        for key in car:
            if key not in CAR_DEFAULTS:
                raise ScenarioError(f"{at}: {unknown('key', key, CAR_DEFAULTS)}")
        if "policy" not in car:
            raise ScenarioError(f"{at}: policy is missing (a module name or a .py file)")
        c = {**copy.deepcopy(CAR_DEFAULTS), **copy.deepcopy(car)}
        c["policy"] = _text(f"{at}: policy", os.fspath(c["policy"]) if isinstance(
            c["policy"], os.PathLike) else c["policy"])
        # Named as korvo-race names them: after the policy, a repeated name numbered.
        name = policy_name(c["policy"]) if c["name"] is None else _text(f"{at}: name",
                                                                          c["name"])
        base, n = name, 2
        while name in names:
            name, n = f"{base}_{n}", n + 1
        names.append(name)
        c["name"] = name
        c["tier"] = _tier(at, c["tier"])
        c["params"] = _params(at, c["params"])
        out.append(c)
    return out


def _at_most(where, value, limit):
    if value > limit:
        raise ScenarioError(f"{where} must be at most {limit:g}, got {value:g}")
    return value


def _race(where, s):
    """The race keys of a scenario checked, with korvo-race run's bounds: a race ends,
    and its input log fits in memory."""
    if not isinstance(s["track"], (str, os.PathLike)):
        raise ScenarioError(f"{where}: track must be a shipped track's name or a CSV "
                            f"file, got {describe(s['track'])}")
    s["track"] = os.fspath(s["track"])
    s["cars"] = _cars(where, s["cars"])
    s["laps"] = _at_most(f"{where}: laps", _checked(whole, f"{where}: laps", s["laps"], 0),
                         race_run.MAX_LAPS)
    if s["time_limit"] is None:
        if s["laps"] == 0:
            raise ScenarioError(f"{where}: a race without laps needs a time_limit")
        s["time_limit"] = min(race_run.SAFEGUARD_PER_LAP * s["laps"], race_run.MAX_TIME)
    time_limit = _number(f"{where}: time_limit", s["time_limit"])
    if not time_limit > 0.0:
        raise ScenarioError(f"{where}: time_limit must be positive [s], got {time_limit:g}")
    s["time_limit"] = _at_most(f"{where}: time_limit", time_limit, race_run.MAX_TIME)
    if s["dt"] > 0.0 and s["time_limit"] / s["dt"] > race_run.MAX_STEPS:
        raise ScenarioError(f"{where}: a race of {s['time_limit']:g} s at steps of "
                            f"{s['dt']:g} s is more than {race_run.MAX_STEPS:.0e} steps")
    s["control_period"] = _at_most(
        f"{where}: control_period",
        _checked(whole, f"{where}: control_period", s["control_period"], 1),
        race_run.MAX_CONTROL_PERIOD)
    s["scan_beams"] = _at_most(f"{where}: scan_beams",
                               _checked(whole, f"{where}: scan_beams", s["scan_beams"], 0),
                               MAX_BEAMS)
    for key in ("scan_noise", "grid_spacing", "start_jitter"):
        s[key] = _number(f"{where}: {key}", s[key])
    return s


def validate(scenario: dict[str, Any], index: int | None = None) -> dict[str, Any]:
    """The scenario completed with every default, as a new dict; raises ScenarioError
    for an unknown key or name or a value of the wrong type."""
    where = "scenario" if index is None else f"scenario {index}"
    if not isinstance(scenario, dict):
        raise ScenarioError(f"{where} must be a dict, got {describe(scenario)}")
    kind = scenario.get("kind", "manoeuvre")
    if kind not in KINDS:
        raise ScenarioError(f"{where}: {unknown('kind', kind, KINDS)}")
    defaults = KINDS[kind]
    for key in scenario:
        if key not in defaults:
            raise ScenarioError(f"{where}: {unknown('key', key, defaults)}")
    s = copy.deepcopy(defaults)
    s.update(copy.deepcopy(scenario))

    if s["integrator"] not in INTEGRATORS:
        raise ScenarioError(f"{where}: {unknown('integrator', s['integrator'], INTEGRATORS)}")
    s["dt"] = _number(f"{where}: dt", s["dt"])
    s["seed"] = _checked(seed, f"{where}: seed", s["seed"])
    if kind == "race":
        return _race(where, s)

    s["tier"] = _tier(where, s["tier"])
    for key in ("duration", "initial_speed"):
        s[key] = _number(f"{where}: {key}", s[key])
    s["name"] = _text(f"{where}: name", s["name"])
    s["params"] = _params(where, s["params"])
    s["manoeuvre"] = _manoeuvre(where, s["manoeuvre"])
    return s


def _set_path(scenario, path, value):
    """Sets a nested key; a number names an entry of a list (cars.0.tier)."""
    target = scenario
    for i, part in enumerate(path):
        last = i == len(path) - 1
        if isinstance(target, list):
            if not (part.isdigit() and int(part) < len(target)):
                raise ScenarioError(f"axis {'.'.join(path)}: {'.'.join(path[:i])} has no entry "
                                    f"{part!r} (its entries are 0 to {len(target) - 1})")
            part = int(part)
        elif not isinstance(target, dict):
            raise ScenarioError(f"axis {'.'.join(path)}: {'.'.join(path[:i])} is "
                                f"{describe(target)}, not a dict")
        if last:
            target[part] = value
        else:
            if isinstance(target, dict) and target.get(part) is None:
                target[part] = {}
            target = target[part]


def grid(base: dict[str, Any], **axes: Iterable[Any]) -> list[dict[str, Any]]:
    """Every combination of the axes' values over a base scenario, the last axis varying
    fastest. An axis names a key of the scenario, or a nested one with "." or "__"
    (``manoeuvre__steer=[0.05, 0.1]``, ``**{"params.mass": [3.0, 3.5]}``); a number
    names an entry of a list (``**{"cars.1.tier": ["L1_Bicycle", "L2_DoubleTrack"]}``).

    The combinations are counted before any is built: a grid of more than
    MAX_SCENARIOS raises ScenarioError."""
    if not isinstance(base, dict):
        raise ScenarioError(f"the base scenario must be a dict, got {describe(base)}")
    paths = []
    value_lists = []
    for name, values in axes.items():
        if isinstance(values, (str, bytes, dict)) or not hasattr(values, "__iter__"):
            raise ScenarioError(f"axis {name} must be a list of values, got {describe(values)}")
        paths.append(name.replace("__", ".").split("."))
        # An axis longer than the limit makes the grid too large on its own: it is not
        # read further.
        values = list(itertools.islice(values, MAX_SCENARIOS + 1))
        if len(values) > MAX_SCENARIOS:
            raise ScenarioError(f"axis {name} has more than {MAX_SCENARIOS} values; a sweep "
                                f"holds at most {MAX_SCENARIOS} scenarios")
        value_lists.append(values)
    count = math.prod(len(values) for values in value_lists)
    if count > MAX_SCENARIOS:
        sizes = " x ".join(str(len(values)) for values in value_lists)
        raise ScenarioError(f"the grid has {sizes} = {count} scenarios; a sweep holds at most "
                            f"{MAX_SCENARIOS} (split it into several sweeps)")
    scenarios = []
    for combination in itertools.product(*value_lists):
        scenario = copy.deepcopy(base)
        for path, value in zip(paths, combination):
            _set_path(scenario, path, copy.deepcopy(value))
        scenarios.append(scenario)
    return scenarios


def _axes(table, prefix=""):
    """The TOML axes table as a flat mapping of dotted key paths to value lists: a table
    nests, a list holds an axis's values."""
    axes = {}
    for key, value in table.items():
        path = f"{prefix}.{key}" if prefix else key
        if isinstance(value, dict):
            axes.update(_axes(value, path))
        elif isinstance(value, list):
            axes[path] = value
        else:
            raise ScenarioError(f"axis {path} must be a list of values or a table, got "
                                f"{describe(value)}")
    return axes


def load_sweep(path):
    """The scenarios of a sweep file: a TOML [base] scenario and an [axes] table whose
    lists are combined with grid (an absent [axes] gives the base scenario alone)."""
    with open(path, "rb") as f:
        document = tomllib.load(f)
    unknown_tables = [key for key in document if key not in ("base", "axes")]
    if unknown_tables:
        raise ScenarioError(f"unknown table {unknown_tables[0]!r}; a sweep file has [base] "
                            "and [axes]")
    base = document.get("base", {})
    if not isinstance(base, dict):
        raise ScenarioError(f"base must be a table, got {describe(base)}")
    axes = _axes(document.get("axes", {}))
    return grid(base, **axes)
