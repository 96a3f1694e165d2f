"""korvo.sweep: run many scenarios in worker processes on this machine or on a Ray cluster.

A scenario is a plain dict; every key is optional and defaults to the canonical
conformance run, so ``{}`` is that run and comes back with its trajectory hash:

    tier            "L0_Kinematic", "L1_Bicycle" (default), "L2_DoubleTrack"
    integrator      "rk4" (default) or "semi_implicit_euler"
    dt              fixed step [s] (0.001)
    duration        length of the run [s] (5.0), rounded to whole steps
    seed            master seed, 0 <= seed < 2**64 (20260801)
    initial_speed   initial body longitudinal velocity [m/s] (5.0)
    name            the agent's name in the run manifest ("conformance")
    params          a dict of VehicleParams field overrides ({}): numbers, enumeration
                    members by name ("AllWheelDrive"), tyre_front / tyre_rear as dicts
                    of TyreCoefficients fields; or a car directory or shipped car name
                    for korvo.load_car
    manoeuvre       {"kind": "step_steer", "target_speed": 5.0, "steer": 0.1,
                     "t_step": 1.0, "speed_gain": 4.0}; kind defaults to "step_steer"

`run` checks every scenario before anything runs and raises ScenarioError for
an unknown key, name or a value of the wrong type. What fails while a scenario
runs (parameters the model refuses, a non-positive step) comes back as a
result carrying the error, and the sweep goes on. Results come back in the
order given, each a dict with the completed scenario, the trajectory hash, the
run manifest's JSON text, a few summary figures and where it ran.

Within one build on one C library the hashes do not depend on where a scenario
ran: `run(..., verify=n)` re-runs n of the scenarios in the calling process and
raises VerificationError on any difference, naming the build identity of the
worker when that differs from this process's.

Ray is optional (``pip install "korvo[ray]"``) and imported only by
``backend="ray"``.
"""

import argparse
import concurrent.futures
import copy
import csv
import difflib
import itertools
import json
import math
import multiprocessing
import os
import socket
import sys
import time
from collections import deque
from concurrent.futures.process import BrokenProcessPool

import numpy as np

import _korvo as k
from korvo._cli import whole_number
from korvo.arrays import record

__all__ = [
    "DEFAULTS",
    "ScenarioError",
    "VerificationError",
    "grid",
    "main",
    "run",
    "run_scenario",
    "validate",
    "verify_results",
    "write_results",
]

BACKENDS = ("local", "ray", "serial")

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
}

INTEGRATORS = {"rk4": k.Integrator.RK4, "semi_implicit_euler": k.Integrator.SemiImplicitEuler}


def _settable_fields(cls):
    return [name for name, value in vars(cls).items()
            if isinstance(value, property) and value.fset is not None]


PARAM_FIELDS = _settable_fields(k.VehicleParams)
TYRE_FIELDS = _settable_fields(k.TyreCoefficients)
# Parameter fields that hold an enumeration, given in a scenario by member name.
PARAM_ENUMS = {name: type(getattr(k.VehicleParams(), name)) for name in PARAM_FIELDS
               if hasattr(type(getattr(k.VehicleParams(), name)), "__members__")}
PARAM_TYRES = [name for name in PARAM_FIELDS
               if isinstance(getattr(k.VehicleParams(), name), k.TyreCoefficients)]

# Manoeuvre kinds with their fields and defaults.
MANOEUVRES = {
    "step_steer": {name: getattr(_STEP_STEER, name) for name in _settable_fields(k.StepSteerSpec)},
}

# Seeds and step counts are unsigned 64-bit.
SEED_LIMIT = 2**64
MAX_RETRIES = 2

# Result fields written before the scenario's columns, in this order.
RESULT_COLUMNS = ["index", "ok", "error", "trajectory_hash", "steps", "final_speed",
                  "peak_yaw_rate", "peak_lateral_acceleration", "seconds", "backend", "host",
                  "pid"]


class ScenarioError(ValueError):
    """A scenario that cannot be run as written: an unknown key or name, or a value of
    the wrong type. Raised before anything runs."""


class VerificationError(RuntimeError):
    """A scenario whose serial re-run in the calling process gave another result."""


# --- scenarios -------------------------------------------------------------------------

def _unknown(what, key, known):
    close = difflib.get_close_matches(str(key), list(known), n=1)
    hint = f" (did you mean {close[0]!r}?)" if close else ""
    return f"unknown {what} {key!r}{hint}; known: {', '.join(known)}"


def _describe(value):
    return f"{type(value).__name__} {value!r}"


def _number(where, value, finite=True):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ScenarioError(f"{where} must be a number, got {_describe(value)}")
    value = float(value)
    if finite and not math.isfinite(value):
        raise ScenarioError(f"{where} must be a finite number, got {value!r}")
    return value


def _params(where, params):
    if isinstance(params, (str, os.PathLike)):
        import korvo
        if not hasattr(korvo, "load_car"):
            raise ScenarioError(
                f"{where}: params {str(params)!r} names a car file, and car files need "
                "korvo.load_car, which this installation of korvo does not have")
        return os.fspath(params)
    if not isinstance(params, dict):
        raise ScenarioError(f"{where}: params must be a dict of VehicleParams fields or a car "
                            f"directory or name, got {_describe(params)}")
    out = {}
    for key, value in params.items():
        if key not in PARAM_FIELDS:
            raise ScenarioError(f"{where}: {_unknown('parameter', key, PARAM_FIELDS)}")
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
                                    f"{_describe(value)}")
            tyre = {}
            for name, coefficient in value.items():
                if name not in TYRE_FIELDS:
                    raise ScenarioError(
                        f"{field}: {_unknown('tyre coefficient', name, TYRE_FIELDS)}")
                # Not-a-number and infinite parameters are the parameter check's to refuse.
                tyre[name] = _number(f"{field}.{name}", coefficient, finite=False)
            out[key] = tyre
        else:
            out[key] = _number(field, value, finite=False)
    return out


def _manoeuvre(where, manoeuvre):
    if not isinstance(manoeuvre, dict):
        raise ScenarioError(f"{where}: manoeuvre must be a dict, got "
                            f"{_describe(manoeuvre)}")
    kind = manoeuvre.get("kind", "step_steer")
    if kind not in MANOEUVRES:
        raise ScenarioError(f"{where}: {_unknown('manoeuvre kind', kind, MANOEUVRES)}")
    out = {"kind": kind}
    for key, default in MANOEUVRES[kind].items():
        out[key] = default
    for key, value in manoeuvre.items():
        if key == "kind":
            continue
        if key not in MANOEUVRES[kind]:
            raise ScenarioError(f"{where}: {_unknown(f'{kind} field', key, MANOEUVRES[kind])}")
        out[key] = _number(f"{where}: manoeuvre.{key}", value, finite=False)
    return out


def validate(scenario, index=None):
    """The scenario completed with every default, as a new dict; raises ScenarioError
    for an unknown key or name or a value of the wrong type."""
    where = "scenario" if index is None else f"scenario {index}"
    if not isinstance(scenario, dict):
        raise ScenarioError(f"{where} must be a dict, got {_describe(scenario)}")
    for key in scenario:
        if key not in DEFAULTS:
            raise ScenarioError(f"{where}: {_unknown('key', key, DEFAULTS)}")
    s = copy.deepcopy(DEFAULTS)
    s.update(copy.deepcopy(scenario))

    tier = s["tier"]
    if isinstance(tier, k.Tier):
        tier = tier.name
    if tier not in k.Tier.__members__:
        raise ScenarioError(f"{where}: {_unknown('tier', tier, k.Tier.__members__)}")
    s["tier"] = tier
    if s["integrator"] not in INTEGRATORS:
        raise ScenarioError(f"{where}: {_unknown('integrator', s['integrator'], INTEGRATORS)}")
    for key in ("dt", "duration", "initial_speed"):
        s[key] = _number(f"{where}: {key}", s[key])
    seed = s["seed"]
    if isinstance(seed, bool) or not isinstance(seed, int):
        raise ScenarioError(f"{where}: seed must be an integer, got {_describe(seed)}")
    if not 0 <= seed < SEED_LIMIT:
        raise ScenarioError(f"{where}: seed must lie in [0, 2^64), got {seed}")
    if not isinstance(s["name"], str):
        raise ScenarioError(f"{where}: name must be a string, got {_describe(s['name'])}")
    s["params"] = _params(where, s["params"])
    s["manoeuvre"] = _manoeuvre(where, s["manoeuvre"])
    return s


def _set_path(scenario, path, value):
    *parents, leaf = path
    target = scenario
    for i, part in enumerate(parents):
        nested = target.get(part)
        if nested is None:
            nested = target[part] = {}
        if not isinstance(nested, dict):
            raise ScenarioError(f"axis {'.'.join(path)}: {'.'.join(path[:i + 1])} is "
                                f"{_describe(nested)}, not a dict")
        target = nested
    target[leaf] = value


def grid(base, **axes):
    """Every combination of the axes' values over a base scenario, the last axis varying
    fastest. An axis names a key of the scenario, or a nested one with "." or "__"
    (``manoeuvre__steer=[0.05, 0.1]``, ``**{"params.mass": [3.0, 3.5]}``)."""
    if not isinstance(base, dict):
        raise ScenarioError(f"the base scenario must be a dict, got {_describe(base)}")
    paths = []
    for name, values in axes.items():
        if isinstance(values, (str, bytes, dict)) or not hasattr(values, "__iter__"):
            raise ScenarioError(f"axis {name} must be a list of values, got {_describe(values)}")
        paths.append(name.replace("__", ".").split("."))
    value_lists = [list(values) for values in axes.values()]
    scenarios = []
    for combination in itertools.product(*value_lists):
        scenario = copy.deepcopy(base)
        for path, value in zip(paths, combination):
            _set_path(scenario, path, copy.deepcopy(value))
        scenarios.append(scenario)
    return scenarios


# --- one scenario ----------------------------------------------------------------------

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


def _step_count(duration, dt):
    """duration / dt rounded half away from zero, as the simulation rounds it."""
    x = duration / dt
    whole = math.floor(abs(x))
    if abs(x) - whole >= 0.5:
        whole += 1
    return int(math.copysign(whole, x)) if math.isfinite(x) else x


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

    n = _step_count(s["duration"], sim.dt)
    if not isinstance(n, int) or not 0 <= n < SEED_LIMIT:
        # The simulation's own refusal of the duration (negative, or too many steps).
        sim.run_for(s["duration"])
        raise ValueError(f"duration {s['duration']!r} s gives no step count at dt {sim.dt!r} s")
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
        if peak_yaw_rate == peak_yaw_rate:
            peak_yaw_rate = float(np.fmax.reduce(np.abs(run.states["rates"][:, 0, 2]),
                                                 initial=peak_yaw_rate))
        # Lateral acceleration: the model's own figure (StepDiagnostics.ay, the lateral
        # specific force in body y [m/s^2]) after each step, as sim.diagnostics reports it.
        peak_ay = float(np.fmax.reduce(np.abs(run.diagnostics["ay"][:, 0]), initial=peak_ay))
    return {
        "trajectory_hash": sim.trajectory_hash(),
        "steps": sim.step_count,
        "final_speed": sim.state(0).speed(),
        "peak_yaw_rate": peak_yaw_rate,
        "peak_lateral_acceleration": peak_ay,
        "manifest": sim.manifest().to_json(),
    }


def run_scenario(scenario, backend="serial"):
    """Runs one scenario in this process and returns its result; an error while it
    runs comes back in the result (``ok`` false, ``error`` its text)."""
    start = time.perf_counter()
    result = {"ok": True, "error": None, "trajectory_hash": None, "steps": None,
              "final_speed": None, "peak_yaw_rate": None, "peak_lateral_acceleration": None,
              "manifest": None}
    try:
        s = validate(scenario)
        result.update(_simulate(s))
    except Exception as e:  # noqa: BLE001 - any failure of one scenario is its result
        s = scenario
        result["ok"] = False
        result["error"] = f"{type(e).__name__}: {e}"
    result.update(scenario=s, seconds=time.perf_counter() - start, backend=backend,
                  host=socket.gethostname(), pid=os.getpid(), build=build_identity())
    return result


def _lost(scenario, index, backend, text):
    """The result of a scenario whose worker died on every attempt."""
    return {"index": index, "ok": False, "error": text, "trajectory_hash": None, "steps": None,
            "final_speed": None, "peak_yaw_rate": None, "peak_lateral_acceleration": None,
            "manifest": None, "scenario": scenario, "seconds": None, "backend": backend,
            "host": None, "pid": None, "build": None}


# --- backends --------------------------------------------------------------------------

class _Progress:
    """A tqdm bar where tqdm is installed, otherwise a count on standard error."""

    def __init__(self, total, enabled):
        self.bar = None
        self.enabled = enabled
        self.total = total
        self.done = 0
        if enabled:
            try:
                from tqdm import tqdm
                self.bar = tqdm(total=total, unit="scenario")
            except ImportError:
                pass

    def update(self):
        self.done += 1
        if self.bar is not None:
            self.bar.update(1)
        elif self.enabled:
            end = "\n" if self.done == self.total else ""
            print(f"\r{self.done}/{self.total} scenarios", end=end, file=sys.stderr, flush=True)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def _run_serial(scenarios, progress):
    results = []
    for s in scenarios:
        results.append(run_scenario(s, "serial"))
        progress.update()
    return results


def _run_local(scenarios, workers, progress, max_retries, task=run_scenario):
    """Worker processes started fresh (spawn), each loading its own copy of the module.

    At most 2 * workers scenarios are in flight. A worker that dies breaks the pool: the
    scenarios in flight then are charged one attempt and re-run one at a time in a new
    pool, so that a scenario that kills its worker is told apart from its neighbours."""
    context = multiprocessing.get_context("spawn")

    def new_pool():
        pool = concurrent.futures.ProcessPoolExecutor(workers, mp_context=context)
        # A pool whose workers cannot even start (say, a __main__ that cannot be imported
        # again) is the caller's problem, not any scenario's.
        try:
            pool.submit(os.getpid).result()
        except BrokenProcessPool:
            pool.shutdown(wait=True)
            raise RuntimeError("the local worker processes could not start; their error "
                               "output above says why") from None
        return pool

    results = [None] * len(scenarios)
    attempts = [0] * len(scenarios)
    queue = deque(range(len(scenarios)))
    suspects = deque()
    window = 2 * workers
    pool = new_pool()
    inflight = {}
    try:
        while queue or suspects or inflight:
            if suspects:
                if not inflight:
                    i = suspects.popleft()
                    inflight[pool.submit(task, scenarios[i], "local")] = i
            else:
                while queue and len(inflight) < window:
                    i = queue.popleft()
                    inflight[pool.submit(task, scenarios[i], "local")] = i
            done, _ = concurrent.futures.wait(inflight, return_when="FIRST_COMPLETED")
            crashed = []
            for future in done:
                i = inflight.pop(future)
                if isinstance(future.exception(), BrokenProcessPool):
                    crashed.append(i)
                    continue
                results[i] = future.result()
                progress.update()
            if crashed:
                # The rest of the pool's futures fail the same way.
                crashed.extend(inflight.values())
                inflight = {}
                pool.shutdown(wait=True, cancel_futures=True)
                pool = new_pool()
                for i in crashed:
                    attempts[i] += 1
                    if attempts[i] > max_retries:
                        results[i] = _lost(scenarios[i], i, "local",
                                           f"WorkerDied: the worker process died while running "
                                           f"this scenario ({attempts[i]} attempts)")
                        progress.update()
                    else:
                        suspects.append(i)
    except BaseException:
        # Ctrl-C or any other way out: nothing more starts, running workers are stopped.
        for future in inflight:
            future.cancel()
        processes = list((getattr(pool, "_processes", None) or {}).values())
        pool.shutdown(wait=False, cancel_futures=True)
        for process in processes:
            process.terminate()
        raise
    pool.shutdown()
    return results


def _ray_module(address):
    """Ray, imported on first use. A local instance is kept on the loopback interface
    (Ray otherwise binds its services to the machine's outward address); the setting
    that does so is read once, when Ray is imported."""
    key = "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"
    loopback = "ray" not in sys.modules and address is None
    saved = os.environ.get(key)
    if loopback:
        os.environ[key] = "0"
    try:
        import ray
    except ImportError:
        raise ImportError('backend "ray" needs Ray: pip install "korvo[ray]"') from None
    finally:
        if loopback:
            if saved is None:
                del os.environ[key]
            else:
                os.environ[key] = saved
    return ray


def _run_ray(scenarios, address, workers, progress, max_retries, task=run_scenario):
    ray = _ray_module(address)
    started = False
    if not ray.is_initialized():
        if address is None:
            ray.init(address="local", num_cpus=workers, include_dashboard=False,
                     _node_ip_address="127.0.0.1", log_to_driver=False)
        else:
            ray.init(address=address, log_to_driver=False)
        started = True
    # Each task is sent the scenario dict; the worker builds and runs the simulation.
    remote = ray.remote(num_cpus=1, max_retries=max_retries, retry_exceptions=False)(task)
    refs = []
    try:
        refs = [remote.remote(s, "ray") for s in scenarios]
        position = {ref: i for i, ref in enumerate(refs)}
        results = [None] * len(scenarios)
        pending = list(refs)
        while pending:
            done, pending = ray.wait(pending, num_returns=len(pending), timeout=0.2)
            for ref in done:
                i = position[ref]
                try:
                    results[i] = ray.get(ref)
                except (ray.exceptions.WorkerCrashedError, ray.exceptions.NodeDiedError,
                        ray.exceptions.OutOfMemoryError) as e:
                    results[i] = _lost(scenarios[i], i, "ray",
                                       f"WorkerDied: the worker died while running this "
                                       f"scenario ({max_retries + 1} attempts): "
                                       f"{type(e).__name__}")
                progress.update()
        return results
    except BaseException:
        # Ctrl-C: queued tasks are dropped and running ones stopped.
        for ref in refs:
            try:
                ray.cancel(ref, force=True)
            except Exception:  # noqa: BLE001 - a task that already finished
                pass
        raise
    finally:
        if started:
            ray.shutdown()


def run(scenarios, backend="local", workers=None, address=None, progress=False, verify=0,
        max_retries=MAX_RETRIES):
    """Runs every scenario and returns one result dict per scenario, in the order given.

    backend: "local" (worker processes on this machine; `workers` of them, default the
    number of CPUs), "ray" (tasks on the Ray cluster at `address`, e.g. "ray://head:10001"
    or "head:6379"; with address None a local instance with `workers` CPUs is started and
    stopped again; an instance this process is already connected to is used as it is, and
    `workers` is then not used) or "serial" (this process, one after another).
    progress: show a bar (tqdm where installed).
    verify: re-run this many of the scenarios (spread over the sweep) serially here and
    raise VerificationError on any difference.
    max_retries: how often a scenario whose worker died is run again.

    Raises ScenarioError, before anything runs, for a scenario that cannot be run as
    written; an error while a scenario runs comes back in its result."""
    if isinstance(scenarios, (dict, str, bytes)) or not hasattr(scenarios, "__iter__"):
        raise ScenarioError(f"run takes a list of scenarios, got {_describe(scenarios)}")
    if backend not in BACKENDS:
        raise ValueError(_unknown("backend", backend, BACKENDS))
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int)
                                or workers < 1):
        raise ValueError(f"workers must be a positive integer, got {_describe(workers)}")
    if address is not None and backend != "ray":
        raise ValueError(f'address is for backend "ray", not {backend!r}')
    if isinstance(verify, bool) or not isinstance(verify, int) or verify < 0:
        raise ValueError(f"verify must be a count of scenarios, got {_describe(verify)}")
    if isinstance(max_retries, bool) or not isinstance(max_retries, int) or max_retries < 0:
        raise ValueError(f"max_retries must be a non-negative integer, got "
                         f"{_describe(max_retries)}")
    checked = [validate(s, i) for i, s in enumerate(scenarios)]
    count = workers or os.cpu_count() or 1

    bar = _Progress(len(checked), progress)
    try:
        if not checked:
            results = []
        elif backend == "serial":
            results = _run_serial(checked, bar)
        elif backend == "local":
            results = _run_local(checked, min(count, len(checked)), bar, max_retries)
        else:
            results = _run_ray(checked, address, count, bar, max_retries)
    finally:
        bar.close()
    for i, result in enumerate(results):
        result["index"] = i
    if verify:
        verify_results(results, verify)
    return results


def _sample(n, count):
    """count indices spread evenly over range(n), first and last included."""
    if count >= n:
        return list(range(n))
    if count == 1:
        return [0]
    return sorted({round(i * (n - 1) / (count - 1)) for i in range(count)})


def _build_of(result):
    if result.get("manifest"):
        document = json.loads(result["manifest"])
        return {**document["build"], "korvo_core_version": document["korvo_core_version"]}
    return result.get("build")


def verify_results(results, count=None):
    """Re-runs `count` of the results' scenarios (all by default) serially in this process
    and raises VerificationError naming every difference; returns the indices checked."""
    indices = _sample(len(results), len(results) if count is None else count)
    here = build_identity()
    problems = []
    for i in indices:
        got = results[i]
        serial = run_scenario(got["scenario"])
        fields = ("ok", "error", "trajectory_hash", "manifest")
        differing = [f for f in fields if got.get(f) != serial[f]]
        if not differing:
            continue
        where = f"host {got.get('host')} pid {got.get('pid')} ({got.get('backend')})"
        text = (f"scenario {got.get('index', i)} ran on {where} with trajectory hash "
                f"{got.get('trajectory_hash')} (error {got.get('error')!r}); run here: "
                f"{serial['trajectory_hash']} (error {serial['error']!r})")
        there = _build_of(got)
        if there is not None and there != here:
            changed = [f"{key} {there.get(key)!r} there, {here.get(key)!r} here"
                       for key in here if there.get(key) != here.get(key)]
            text += "; the worker ran another build: " + "; ".join(changed)
        problems.append(text)
    if problems:
        raise VerificationError(
            f"{len(problems)} of {len(indices)} re-run scenarios differ from their sweep "
            "results:\n" + "\n".join(problems))
    return indices


# --- output ----------------------------------------------------------------------------

def _flatten(prefix, value, out):
    if isinstance(value, dict):
        for key, item in value.items():
            _flatten(f"{prefix}.{key}" if prefix else key, item, out)
    else:
        out[prefix] = value


def result_rows(results):
    """One flat dict per result: the result's fields, then the scenario's (nested keys
    joined with "."). The manifest and build identity are left to the manifest files."""
    rows = []
    for i, result in enumerate(results):
        row = {column: result.get(column) for column in RESULT_COLUMNS}
        if row["index"] is None:
            row["index"] = i
        _flatten("", result.get("scenario") or {}, row)
        rows.append(row)
    return rows


def write_results(results, directory):
    """Writes results.csv (and results.parquet where pyarrow is installed) and each
    result's run manifest as manifests/<index>.json into `directory`, which is created.
    Returns the paths written."""
    os.makedirs(os.path.join(directory, "manifests"), exist_ok=True)
    rows = result_rows(results)
    columns = list(dict.fromkeys(key for row in rows for key in row)) or RESULT_COLUMNS
    written = []
    path = os.path.join(directory, "results.csv")
    with open(path, "w", newline="", encoding="utf-8") as out:
        writer = csv.DictWriter(out, fieldnames=columns)
        writer.writeheader()
        writer.writerows(rows)
    written.append(path)
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError:
        pyarrow = None
    if pyarrow is not None:
        table = {}
        for column in columns:
            values = [row.get(column) for row in rows]
            kinds = {type(v) for v in values if v is not None}
            if len(kinds) > 1 and kinds != {int, float}:
                # A column such as params given as a car name in one scenario and a
                # number in another: written as text.
                values = [None if v is None else str(v) for v in values]
            table[column] = values
        path = os.path.join(directory, "results.parquet")
        pyarrow.parquet.write_table(pyarrow.table(table), path)
        written.append(path)
    width = max(4, len(str(len(results) - 1)))
    for i, result in enumerate(results):
        if result.get("manifest"):
            path = os.path.join(directory, "manifests", f"{result.get('index', i):0{width}d}.json")
            with open(path, "w", encoding="utf-8", newline="") as out:
                out.write(result["manifest"])
            written.append(path)
    return written


# --- command line ----------------------------------------------------------------------

PROG = "korvo-sweep"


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
                                f"{_describe(value)}")
    return axes


def load_sweep(path):
    """The scenarios of a sweep file: a TOML [base] scenario and an [axes] table whose
    lists are combined with grid (an absent [axes] gives the base scenario alone)."""
    import tomllib
    with open(path, "rb") as f:
        document = tomllib.load(f)
    unknown = [key for key in document if key not in ("base", "axes")]
    if unknown:
        raise ScenarioError(f"unknown table {unknown[0]!r}; a sweep file has [base] and [axes]")
    base = document.get("base", {})
    if not isinstance(base, dict):
        raise ScenarioError(f"base must be a table, got {_describe(base)}")
    axes = _axes(document.get("axes", {}))
    return grid(base, **axes)


_positive = whole_number(1)
_count = whole_number(0)


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Run a sweep of scenarios (a TOML file of a [base] scenario and [axes]) "
        "and write results.csv and one run manifest per scenario.",
        epilog="Exit status: 0 when every scenario ran; 1 when a scenario failed, the "
        "verification found a difference or the output could not be written; 2 for bad "
        "arguments or an invalid sweep file (nothing is run); 130 when interrupted.")
    parser.add_argument("sweep", metavar="SWEEP.toml", help="the sweep file")
    parser.add_argument("-o", "--out", required=True, metavar="DIR",
                        help="output directory (created): results.csv, results.parquet where "
                        "pyarrow is installed, manifests/<index>.json")
    parser.add_argument("--backend", choices=BACKENDS, default="local",
                        help="where the scenarios run (default: local worker processes)")
    parser.add_argument("--address", metavar="ADDRESS",
                        help="Ray cluster address (backend ray); without it a local Ray "
                        "instance is started")
    parser.add_argument("--workers", type=_positive, metavar="N",
                        help="worker processes, or CPUs of a local Ray instance "
                        "(default: the number of CPUs)")
    parser.add_argument("--verify", type=_count, default=0, metavar="N",
                        help="re-run N scenarios serially here and fail on any difference")
    parser.add_argument("--progress", action="store_true", help="show a progress bar")
    return parser


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.address is not None and args.backend != "ray":
        parser.error("--address is for --backend ray")
    try:
        scenarios = load_sweep(args.sweep)
        for i, s in enumerate(scenarios):
            validate(s, i)
    except OSError as e:
        parser.error(f"cannot read {args.sweep}: {e.strerror or e}")
    except (ScenarioError, ValueError) as e:
        # tomllib's decode error is a ValueError too.
        parser.error(f"{args.sweep}: {e}")
    try:
        results = run(scenarios, backend=args.backend, workers=args.workers,
                      address=args.address, progress=args.progress)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted; outstanding scenarios cancelled", file=sys.stderr)
        return 130
    status = 0
    try:
        write_results(results, args.out)
    except OSError as e:
        print(f"{PROG}: error: could not write the results to {args.out}: {e}", file=sys.stderr)
        status = 1
    failed = [r for r in results if not r["ok"]]
    for r in failed:
        print(f"{PROG}: scenario {r['index']} failed: {r['error']}", file=sys.stderr)
    if args.verify:
        try:
            verify_results(results, args.verify)
        except VerificationError as e:
            print(f"{PROG}: verification failed: {e}", file=sys.stderr)
            status = 1
    print(f"{len(results)} scenarios, {len(failed)} failed; results in "
          f"{os.path.join(args.out, 'results.csv')}")
    return 1 if failed else status


if __name__ == "__main__":
    sys.exit(main())
