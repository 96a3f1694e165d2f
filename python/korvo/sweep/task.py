"""One scenario, run in the process that calls it: what every backend sends to its
workers, and what verification runs again here."""

import json
import math
import os
import socket
import time
from typing import Any

import numpy as np

import _korvo as k
from korvo import _native
from korvo._values import INTEGRATORS
from korvo.arrays import record
from korvo.race import Race, RaceConfig, Track, load_policy
from korvo.race_directory import save as save_race
from korvo.sweep.scenario import PARAM_ENUMS, PARAM_TYRES, validate

_BUILD = None

# Steps recorded at a time while a scenario's summary figures are taken (about
# 5 MB of arrays).
_RECORD_CHUNK = 10_000


def build_identity():
    """This process's build and C-library identity, as a run manifest records it."""
    global _BUILD
    if _BUILD is None:
        # The manifest of an empty simulation carries the identity and nothing else.
        m = k.Simulation().manifest()
        _BUILD = json.loads(m.to_json())["build"]
        _BUILD["korvo_core_version"] = m.korvo_core_version
    return dict(_BUILD)


def _vehicle_params(params):
    if isinstance(params, str):
        import korvo
        return korvo.load_car(params)
    p = k.VehicleParams()
    for key, value in params.items():
        if key in PARAM_ENUMS:
            setattr(p, key, PARAM_ENUMS[key].__members__[value])
        elif key in PARAM_TYRES:
            tyre = getattr(p, key)
            for name, coefficient in value.items():
                setattr(tyre, name, coefficient)
            setattr(p, key, tyre)
        else:
            setattr(p, key, value)
    return p


def _policy(manoeuvre):
    spec = k.StepSteerSpec()
    for key, value in manoeuvre.items():
        if key != "kind":
            setattr(spec, key, value)
    return k.step_steer(spec)


def _simulate(s):
    config = k.SimulationConfig()
    config.dt = s["dt"]
    config.integrator = INTEGRATORS[s["integrator"]]
    config.master_seed = s["seed"]
    sim = k.Simulation(config)
    agent = k.AgentSpec()
    agent.name = s["name"]
    agent.tier = k.Tier.__members__[s["tier"]]
    agent.params = _vehicle_params(s["params"])
    agent.initial_state.vel_body.x = s["initial_speed"]
    agent.policy = _policy(s["manoeuvre"])
    sim.add_agent(agent)

    # The simulation's own step count for the duration (ValueError for one it refuses).
    n = _native.steps_for(sim, s["duration"])
    # Recorded in C++ (korvo.record steps as run_for does and changes no hash), in
    # chunks so that a long scenario holds a bounded amount of memory. The peaks
    # are taken as a step-by-step loop would: a NaN figure (a blown-up state, or a
    # tier whose diagnostics have no lateral acceleration) never replaces a number.
    peak_yaw_rate = abs(sim.state(0).yaw_rate)
    peak_ay = math.nan
    done = 0
    while done < n:
        chunk = min(n - done, _RECORD_CHUNK)
        run = record(sim, chunk, every=chunk, diagnostics=True)
        done += chunk
        peak_yaw_rate = float(np.fmax.reduce(np.abs(run.states["rates"][:, 0, 2]),
                                             initial=peak_yaw_rate))
        # Lateral acceleration: the model's own figure (StepDiagnostics.ay, the lateral
        # specific force in body y [m/s^2]) after each step, as sim.diagnostics reports it.
        peak_ay = float(np.fmax.reduce(np.abs(run.diagnostics["ay"][:, 0]), initial=peak_ay))
    return {
        "trajectory_hash": sim.trajectory_hash(),
        "steps": sim.step_count,
        "first_non_finite_step": sim.first_non_finite_step(0),
        "final_speed": sim.state(0).speed(),
        "peak_yaw_rate": peak_yaw_rate,
        "peak_lateral_acceleration": peak_ay,
        "manifest": sim.manifest().to_json(),
    }


# What the results table shows of each car of a race.
RACE_FIGURES = ("position", "status", "laps", "finish_time", "best_lap")


def _race(s, directory):
    """A race scenario run to its end: korvo-race run's race, from plain data."""
    track = Track.load(s["track"])
    cfg = RaceConfig()
    cfg.dt = s["dt"]
    cfg.integrator = INTEGRATORS[s["integrator"]]
    cfg.master_seed = s["seed"]
    cfg.laps = s["laps"]
    cfg.time_limit = s["time_limit"]
    cfg.scan_beams = s["scan_beams"]
    cfg.scan_noise = s["scan_noise"]
    cfg.grid_spacing = s["grid_spacing"]
    cfg.start_jitter = s["start_jitter"]
    # The input log is what a race directory keeps; without one it is not kept.
    cfg.log_inputs = directory is not None
    race = Race(track, cfg)
    for car in s["cars"]:
        race.add_car(car["name"], k.Tier.__members__[car["tier"]],
                     _vehicle_params(car["params"]), policy=load_policy(car["policy"], track))
    # A policy that fails is out of the race, with the reason in the results.
    race.drive(control_period=s["control_period"], on_error="retire")
    if directory is not None:
        save_race(
            race, directory, policies={car["name"]: car["policy"] for car in s["cars"]},
            cars={car["name"]: car["params"] for car in s["cars"]
                  if isinstance(car["params"], str)})
    results = race.results()
    return {
        "trajectory_hash": race.trajectory_hash(),
        "steps": race.step_count,
        "manifest": race.manifest().to_json(),
        "race": {car["name"]: {key: car[key] for key in RACE_FIGURES}
                 for car in results["cars"]},
        "race_directory": directory,
    }


def run_scenario(scenario: dict[str, Any], backend: str = "serial",
                 race_directory: str | os.PathLike[str] | None = None) -> dict[str, Any]:
    """Runs one scenario in this process and returns its result; an error while it
    runs comes back in the result (``ok`` false, ``error`` its text), and so does a
    state that stopped being finite (the step after which it first was not:
    ``first_non_finite_step``). A race scenario writes its race directory to
    `race_directory` when one is given."""
    start = time.perf_counter()
    result: dict[str, Any] = {
        "ok": True, "error": None, "trajectory_hash": None, "steps": None,
        "first_non_finite_step": None, "final_speed": None, "peak_yaw_rate": None,
        "peak_lateral_acceleration": None, "manifest": None, "race": None,
        "race_directory": None}
    try:
        s = validate(scenario)
        if s["kind"] == "race":
            result.update(_race(s, None if race_directory is None
                                else os.fspath(race_directory)))
        else:
            result.update(_simulate(s))
        step = result["first_non_finite_step"]
        if step is not None:
            # A run that diverged is no result; its figures and manifest stay as the
            # record of what ran.
            result["ok"] = False
            result["error"] = (f"NonFiniteState: the state stopped being finite at step "
                               f"{step} (t = {step * s['dt']:g} s)")
    except Exception as e:  # noqa: BLE001 - any failure of one scenario is its result
        s = scenario
        result["ok"] = False
        result["error"] = f"{type(e).__name__}: {e}"
    result.update(scenario=s, seconds=time.perf_counter() - start, backend=backend,
                  host=socket.gethostname(), pid=os.getpid(), build=build_identity())
    return result


def lost(scenario, index, backend, text):
    """The result of a scenario whose worker died on every attempt."""
    return {"index": index, "ok": False, "error": text, "trajectory_hash": None, "steps": None,
            "first_non_finite_step": None, "final_speed": None, "peak_yaw_rate": None,
            "peak_lateral_acceleration": None, "manifest": None, "race": None,
            "race_directory": None, "scenario": scenario,
            "seconds": None, "backend": backend, "host": None, "pid": None, "build": None}
