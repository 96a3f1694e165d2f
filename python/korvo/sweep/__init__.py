"""korvo.sweep: run many scenarios in worker processes on this machine or on a Ray cluster.

A scenario is a plain dict whose "kind" says what runs. A manoeuvre (the default
kind) is one car through a manoeuvre; every key is optional and defaults to the
canonical conformance run, so ``{}`` is that run and comes back with its
trajectory hash:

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

A race ("kind": "race") is cars driven by policies on a track, as korvo-race runs
them: track, cars (each a policy module or .py file, a name, tier and params),
laps, time_limit, dt, integrator, seed, control_period, scan_beams, scan_noise,
grid_spacing and start_jitter (RACE_DEFAULTS). `run(..., race_directories=DIR)`
writes each race's directory to DIR/<index> for korvo-race verify. docs/sweeps.md
has the details.

`run` checks every scenario before anything runs and raises ScenarioError for
an unknown key, name or a value of the wrong type, and for more than
MAX_SCENARIOS scenarios (`grid` counts its combinations before it builds any).
What fails while a scenario runs (parameters the model refuses, a non-positive
step, a state that stops being finite) comes back as a result carrying the
error, and the sweep goes on. Results come back in the order given, each a dict
with the completed scenario, the trajectory hash, the run manifest's JSON text,
a few summary figures and where it ran.

Within one build on one C library the hashes do not depend on where a scenario
ran: `run(..., verify=n)` re-runs n of the scenarios in the calling process and
raises VerificationError on any difference, naming the build identity of the
worker when that differs from this process's.

Ray is optional (``pip install "korvo[ray]"``) and imported only by
``backend="ray"``.

The package, by job: `scenario` (schema, check, grids, sweep files), `task` (one
scenario in this process), `runner` and `backends` (where scenarios run),
`verification`, `results` (files) and `cli` (the korvo-sweep command).
"""

# Besides __all__, the names of the sweep's parts that users and tools reach as
# korvo.sweep.<name>.
from korvo._values import INTEGRATORS  # noqa: F401
from korvo.sweep.cli import PROG, build_parser, main  # noqa: F401
from korvo.sweep.results import (  # noqa: F401
    RESULT_COLUMNS,
    output_problem,
    result_rows,
    write_results,
)
from korvo.sweep.runner import BACKENDS, MAX_RETRIES, run  # noqa: F401
from korvo.sweep.scenario import (  # noqa: F401
    DEFAULTS,
    MANOEUVRES,
    MAX_SCENARIOS,
    PARAM_ENUMS,
    PARAM_FIELDS,
    PARAM_TYRES,
    RACE_DEFAULTS,
    TYRE_FIELDS,
    ScenarioError,
    grid,
    load_sweep,
    validate,
)
from korvo.sweep.task import build_identity, run_scenario  # noqa: F401
from korvo.sweep.verification import VerificationError, verify_results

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
