"""korvo: deterministic vehicle dynamics and lockstep simulation of 1/10-scale
electric race cars.

The package users import. It re-exports every public name of the native module
`_korvo` (records, models, the simulation, hashes and manifests) and adds the
conveniences of Python on top of them. Importing it installs, on the module's
own record classes, keyword constructors, bit-for-bit ``==``, pickling and
copying, and reprs (see `korvo._records`); it adds car files (`load_car`,
`save_car`, `cars`).
"""

from typing import TYPE_CHECKING

import _korvo

if TYPE_CHECKING:
    # For type checkers: the module's API as `import korvo` leaves it, with the
    # records' keyword constructors (tools/make_stub.py writes _api.pyi).
    from ._api import *  # noqa: F401,F403
else:
    from _korvo import (
        AgentManifest,
        AgentSpec,
        CombinedForce,
        ConformanceSpec,
        Differential,
        DriveInput,
        DriveLayout,
        Integrator,
        MfLite,
        Provenance,
        Rng,
        RunManifest,
        Simulation,
        SimulationConfig,
        StepDiagnostics,
        StepSteerSpec,
        Tier,
        TrajectoryHash,
        TyreCoefficients,
        Vec3,
        VehicleModel,
        VehicleParams,
        VehicleState,
        core_version,
        cornering_stiffness_at_load,
        derive_seed,
        friction_ellipse,
        hash_text,
        hold_speed,
        make_conformance_run,
        make_mf_lite,
        mf_lite_fy,
        peak_lateral_force,
        peak_longitudinal_force,
        step_steer,
    )


from . import _records
from ._cars import CarFileError, car_path, cars, load_car, save_car

_records.install()

from korvo.arrays import (
    Trajectory,
    diagnostics_dtype,
    input_dtype,
    input_log,
    record,
    replay,
    run,
    set_batch_policy,
    state_dtype,
    states_from,
    step_many,
)
from korvo.race import Observation, Race, RaceConfig, ScanPattern, Track, step_races, tracks

# The package and the native module are built and installed together.
__version__: str = _korvo.__version__

__all__ = [
    "AgentManifest",
    "AgentSpec",
    "CombinedForce",
    "ConformanceSpec",
    "Differential",
    "DriveInput",
    "DriveLayout",
    "Integrator",
    "MfLite",
    "Provenance",
    "Rng",
    "RunManifest",
    "Simulation",
    "SimulationConfig",
    "StepDiagnostics",
    "StepSteerSpec",
    "Tier",
    "TrajectoryHash",
    "TyreCoefficients",
    "Vec3",
    "VehicleModel",
    "VehicleParams",
    "VehicleState",
    "core_version",
    "cornering_stiffness_at_load",
    "derive_seed",
    "friction_ellipse",
    "hash_text",
    "hold_speed",
    "make_conformance_run",
    "make_mf_lite",
    "mf_lite_fy",
    "peak_lateral_force",
    "peak_longitudinal_force",
    "step_steer",
    # car files (korvo._cars)
    "CarFileError",
    "car_path",
    "cars",
    "load_car",
    "save_car",
    # numpy in and out (korvo.arrays)
    "Trajectory",
    "diagnostics_dtype",
    "input_dtype",
    "input_log",
    "record",
    "replay",
    "run",
    "set_batch_policy",
    "state_dtype",
    "states_from",
    "step_many",
    # the race world (korvo.race)
    "Observation",
    "Race",
    "RaceConfig",
    "ScanPattern",
    "Track",
    "step_races",
    "tracks",
]
