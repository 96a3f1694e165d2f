"""Every documentation text of _korvo, compared character for character with
its fixed text.

DOCS holds the fixed texts, once: by the name as Python spells it, the text of
a class, property, function or method (without pybind11's signature line), of
an enumeration (before its list of members) and of each enumeration member (its
line in that list); a tuple for an overloaded function, one text per overload;
None where there is none. The committed stubs carry the module's texts too, as
tools/make_stub.py reads them off the module; test_stub.py checks those.
"""

import re
import types

import pytest

import _korvo as k

NO_EFFECT = " No effect below L2."

DOCS = {
    "Vec3": "Three doubles. ISO 8855: x forward, y left, z up.",
    "Vec3.x": None,
    "Vec3.y": None,
    "Vec3.z": None,
    "Vec3.norm": None,
    "Tier": "Fidelity level, selected at construction. Not the roadmap phases P0-P5.",
    "Tier.L0_Kinematic": (
        "4 states. Ackermann geometry only. Mass, CoG, tyres and drivetrain have no effect on "
        "the trajectory, by design."
    ),
    "Tier.L1_Bicycle": (
        "6 states. Sideslip, yaw dynamics, linear tyres clipped at the friction limit. No "
        "saturation shape, so no spin."
    ),
    "Tier.L2_DoubleTrack": (
        "13 states. Double-track: four contact patches with per-corner vertical loads, MF-lite "
        "tyres with a real peak and falling branch, combined slip, tyre relaxation, quasi-static "
        "load transfer, and the drivetrain: open/spool/LSD differential with 2WD or 4WD, ESC "
        "torque-speed curve with current and regen limits, battery sag and state of charge, and "
        "a slew-limited second-order steering servo. Braking is motor braking through the driven "
        "axle only. Still absent, deliberately: wheel rotational dynamics (no lockup or "
        "wheelspin events), a low-voltage cutoff, Ackermann geometry (parallel steer), and "
        "suspension."
    ),
    "Tier.L3_Extended": (
        "Not implemented. Requesting it raises rather than silently substituting a lower tier."
    ),
    "Integrator": None,
    "Integrator.RK4": "Fourth order, four evaluations. Default.",
    "Integrator.SemiImplicitEuler": "Symplectic, one evaluation. Cheaper; first order.",
    "Provenance": "How a parameter set was obtained (NFR-08).",
    "Provenance.Provisional": "Literature- or plausibility-derived. Not measured.",
    "Provenance.Identified": "Fitted from vehicle data, with residuals.",
    "Provenance.Measured": "Directly measured.",
    "DriveLayout": (
        "Which axles the motor drives. Modelled from L2; a 4WD centre is locked 50/50, because a "
        "typical 1/10-scale 4WD is a belt with no centre diff."
    ),
    "DriveLayout.RearWheelDrive": "schema \"2WD_rear\"; the common competition layout",
    "DriveLayout.FrontWheelDrive": "schema \"2WD_front\"",
    "DriveLayout.AllWheelDrive": "schema \"4WD\", locked centre, 50/50",
    "Differential": "How the driven axle splits torque between its wheels. Modelled from L2.",
    "Differential.Open": "equal torque; the weaker wheel caps both",
    "Differential.Spool": "locked axle: one shared wheel speed",
    "Differential.Lsd": "preloaded limited-slip; set lsd_preload",
    "TyreCoefficients": None,
    "TyreCoefficients.mu_y0": "peak lateral friction at the nominal load [-]",
    "TyreCoefficients.mu_x0": "peak longitudinal friction at the nominal load [-]",
    "TyreCoefficients.k_mu": "load sensitivity exponent, positive [-]",
    "TyreCoefficients.relax_length": "relaxation length [m]",
    "TyreCoefficients.shape_c": "Magic Formula shape factor C, above 1 [-]",
    "TyreCoefficients.curvature_e": "Magic Formula curvature factor E, at most 1 [-]",
    "MfLite": (
        "A built MF-lite tyre: the coefficients with the stiffness factor B derived and the "
        "reference load fixed.\n\n"
        "Build one with korvo.make_mf_lite(); B is never taken from a file."
    ),
    "MfLite.b": "stiffness factor, derived from cornering stiffness [-]",
    "MfLite.c": "shape factor [-]",
    "MfLite.e": "curvature factor [-]",
    "MfLite.mu_y0": "peak lateral friction at fz_nom [-]",
    "MfLite.mu_x0": "peak longitudinal friction at fz_nom [-]",
    "MfLite.k_mu": "load sensitivity exponent [-]",
    "MfLite.fz_nom": "the static per-tyre load the coefficients are stated at [N]",
    "CombinedForce": "A tyre force pair after the friction budget has been spent.",
    "CombinedForce.fx": "longitudinal, positive forward [N]",
    "CombinedForce.fy": "lateral, positive left, ISO 8855 [N]",
    "CombinedForce.saturated": "the demand exceeded the ellipse and was scaled back",
    "make_mf_lite": (
        "Build a tyre. c_alpha is the cornering stiffness of ONE tyre at fz_nom [N/rad]; a "
        "VehicleParams axle value is twice this. fz_nom is the static vertical load on that one "
        "tyre [N].\n\n"
        "The stiffness factor B is derived here and is never read from a parameter set, so "
        "MF-lite reproduces the linear tyre exactly at small slip."
    ),
    "mf_lite_fy": (
        "Pure-slip lateral force [N] at slip angle alpha [rad] and vertical load fz [N]. ISO "
        "8855: a positive slip angle gives a negative lateral force."
    ),
    "peak_lateral_force": (
        "Peak lateral force magnitude [N] at a vertical load [N]. Falls short of mu_y0 * fz "
        "above the nominal load, which is load sensitivity."
    ),
    "peak_longitudinal_force": "Peak longitudinal force magnitude [N] at a vertical load [N].",
    "cornering_stiffness_at_load": (
        "Cornering stiffness [N/rad] at a vertical load [N], positive: the slope of -Fy against "
        "alpha at the origin. The quantity a skidpad measures."
    ),
    "friction_ellipse": (
        "Spend one contact patch's budget on two demands. Returns the pair scaled back onto the "
        "ellipse when the demand exceeds it, and unchanged when it does not."
    ),
    "VehicleParams": (
        "The plain struct through which every parameter enters the core.\n\n"
        "SI units, ISO 8855 signs. Fields a given tier cannot represent have no effect on it, "
        "which is the specified behaviour and not an omission: at L0 and L1, changing h_cog "
        "changes nothing.\n\n"
        "Use korvo.load_car() to build one from a car directory."
    ),
    "VehicleParams.mass": "total mass [kg]",
    "VehicleParams.izz": "yaw inertia [kg m^2]",
    "VehicleParams.ixx": "roll inertia, L3 [kg m^2]",
    "VehicleParams.iyy": "pitch inertia, L3 [kg m^2]",
    "VehicleParams.lf": "CoG to front axle [m]",
    "VehicleParams.lr": "CoG to rear axle [m]",
    "VehicleParams.track_front": "[m]",
    "VehicleParams.track_rear": "[m]",
    "VehicleParams.h_cog": "CoG height [m]." + NO_EFFECT,
    "VehicleParams.wheel_radius": "[m]",
    "VehicleParams.c_alpha_f": "front AXLE cornering stiffness, positive [N/rad]",
    "VehicleParams.c_alpha_r": "rear AXLE cornering stiffness, positive [N/rad]",
    "VehicleParams.mu_clip": "peak friction used to clip L1's linear tyre [-]",
    "VehicleParams.tyre_front": "front MF-lite coefficients." + NO_EFFECT,
    "VehicleParams.tyre_rear": "rear MF-lite coefficients." + NO_EFFECT,
    "VehicleParams.c_kappa": (
        "longitudinal slip stiffness per tyre, positive [N per unit slip]."
    ) + NO_EFFECT,
    "VehicleParams.accel_max": (
        "command bound [m/s^2]. From L2 the ESC curve decides what is delivered."
    ),
    "VehicleParams.decel_max": (
        "command bound, positive magnitude [m/s^2]. From L2 the regen limit is usually the "
        "operative brake limit."
    ),
    "VehicleParams.v_max": "[m/s]",
    "VehicleParams.layout": "driven axles." + NO_EFFECT,
    "VehicleParams.differential": "axle torque split." + NO_EFFECT,
    "VehicleParams.lsd_preload": (
        "LSD locking preload torque across the axle [N m]. Consumed only when differential is "
        "Lsd."
    ),
    "VehicleParams.torque_stall": (
        "total wheel torque at zero wheel speed, full throttle, at pack_nominal_v, before the "
        "current limit [N m]."
    ) + NO_EFFECT,
    "VehicleParams.omega_free": (
        "wheel speed at which drive torque reaches zero, at pack_nominal_v [rad/s]."
    ) + NO_EFFECT,
    "VehicleParams.torque_per_amp": (
        "wheel torque per ampere of motor current [N m/A]; what turns the current limits into "
        "torque caps."
    ) + NO_EFFECT,
    "VehicleParams.drive_efficiency": (
        "wheel power over battery-terminal power, in (0, 1] [-]. Loses power in both directions."
    ) + NO_EFFECT,
    "VehicleParams.current_max": "ESC drive current limit [A]." + NO_EFFECT,
    "VehicleParams.regen_current_max": (
        "regen current limit [A]; the only brake the model has."
    ) + NO_EFFECT,
    "VehicleParams.pack_nominal_v": "the voltage the ESC curve is stated at [V]." + NO_EFFECT,
    "VehicleParams.pack_v_full": "open-circuit voltage at soc 1 [V]." + NO_EFFECT,
    "VehicleParams.pack_v_empty": "open-circuit voltage at soc 0 [V]." + NO_EFFECT,
    "VehicleParams.pack_capacity_ah": "[A h]." + NO_EFFECT,
    "VehicleParams.pack_internal_resistance": "[ohm]; produces sag under load." + NO_EFFECT,
    "VehicleParams.steer_max": "road wheel travel, symmetric magnitude [rad]",
    "VehicleParams.steer_rate_max": "servo slew limit [rad/s]." + NO_EFFECT,
    "VehicleParams.steer_bandwidth": "servo second-order natural frequency [rad/s]." + NO_EFFECT,
    "VehicleParams.steer_damping": (
        "servo damping ratio [-]; below 1 the servo overshoots."
    ) + NO_EFFECT,
    "VehicleParams.drag_coeff": "0.5 rho Cd A [kg/m]",
    "VehicleParams.roll_resist": "[-]",
    "VehicleParams.v_eps": "slip-angle speed floor [m/s]. Numerical, not physical.",
    "VehicleParams.provenance": None,
    "VehicleParams.wheelbase": "[m]",
    "VehicleParams.validate": (
        "None if the parameters describe a possible object, otherwise the reason. This is a "
        "physical sanity check, not schema validation: competition legality is korvo_schema's "
        "job."
    ),
    "VehicleState": (
        "One state for every tier, so a controller moves between tiers unchanged. Trivially "
        "copyable."
    ),
    "VehicleState.pos": "world position of the CoG [m]",
    "VehicleState.yaw": "heading, positive counter-clockwise [rad]",
    "VehicleState.pitch": "L3 only [rad]",
    "VehicleState.roll": "L3 only [rad]",
    "VehicleState.vel_body": "body-frame velocity: x forward, y left [m/s]",
    "VehicleState.rates": "body roll, pitch and yaw rate [rad/s]",
    "VehicleState.steer": "ACHIEVED road wheel angle [rad]",
    "VehicleState.steer_rate": "L2 on [rad/s]",
    "VehicleState.soc": "fraction in [0, 1]",
    "VehicleState.pack_v": "[V]",
    "VehicleState.omega_w": "wheel speeds, L2 on",
    "VehicleState.Fz": "vertical tyre loads, L2 on [N]",
    "VehicleState.alpha_lag": "lagged slip angle per wheel, L2 on [rad]",
    "VehicleState.yaw_rate": "[rad/s]",
    "VehicleState.vx": "[m/s]",
    "VehicleState.vy": "[m/s]",
    "VehicleState.speed": "[m/s]",
    "VehicleState.sideslip": "body slip angle, positive when the velocity is to the left [rad]",
    "VehicleState.copy": "A snapshot. The type is trivially copyable, so this is a memcpy.",
    "VehicleState.__copy__": None,
    "DriveInput": "Commanded, pre-actuator. What was asked for, not what the car achieved.",
    "DriveInput.steer_cmd": "road wheel angle, positive left [rad]",
    "DriveInput.accel_cmd": "longitudinal acceleration demand [m/s^2]",
    "StepDiagnostics": (
        "Optional per-step diagnostics (CORE-12): why the car did what it did.\n\n"
        "Quantities a tier cannot represent are NaN, never zero. A plot of L0 slip angles is "
        "empty, which is the correct answer to the question."
    ),
    "StepDiagnostics.alpha": "per-wheel slip angle [rad]",
    "StepDiagnostics.kappa": "per-wheel slip ratio [-]",
    "StepDiagnostics.fx": "[N]",
    "StepDiagnostics.fy": "[N]",
    "StepDiagnostics.fz": "[N]",
    "StepDiagnostics.tyre_saturated": None,
    "StepDiagnostics.alpha_front": "[rad]",
    "StepDiagnostics.alpha_rear": "[rad]",
    "StepDiagnostics.fy_front": "[N]",
    "StepDiagnostics.fy_rear": "[N]",
    "StepDiagnostics.fz_front": "[N]",
    "StepDiagnostics.fz_rear": "[N]",
    "StepDiagnostics.ax": "specific force [m/s^2]",
    "StepDiagnostics.ay": "specific force [m/s^2]",
    "StepDiagnostics.load_transfer_long": "[N]. NaN below L2, which cannot transfer load.",
    "StepDiagnostics.load_transfer_lat": "[N]. NaN below L2.",
    "StepDiagnostics.drive_torque": (
        "total wheel torque the ESC delivered, after the curve, current and regen limits [N m]. "
        "Negative when braking. NaN below L2, which has no ESC."
    ),
    "StepDiagnostics.pack_current": (
        "battery terminal current [A], positive discharging, negative charging under regen. NaN "
        "below L2."
    ),
    "StepDiagnostics.steer_saturated": None,
    "StepDiagnostics.accel_saturated": None,
    "StepDiagnostics.speed_saturated": None,
    "StepDiagnostics.esc_saturated": (
        "torque demand clipped by the ESC curve, current limit or regen limit. Always False "
        "below L2."
    ),
    "StepDiagnostics.tier": "which tier produced these numbers, so a plot cannot be mislabelled",
    "VehicleModel": "One interface for every tier. step is const and allocates nothing.",
    "VehicleModel.create": (
        "Raises ValueError if the tier is not implemented or the parameters are physically "
        "impossible. An unimplemented tier is never silently substituted."
    ),
    "VehicleModel.step": (
        "Advance state in place by dt. Passing diagnostics=None is the cheap path and does not "
        "change the trajectory."
    ),
    "VehicleModel.tier": None,
    "VehicleModel.integrator": None,
    "VehicleModel.params": None,
    "VehicleModel.state_dimension": None,
    "Rng": (
        "SplitMix64. Written out rather than taken from <random> because the standard library's "
        "distributions are not specified to agree across implementations, which would break the "
        "determinism claim."
    ),
    "Rng.next_u64": None,
    "Rng.uniform": ("[0, 1)", None),
    "Rng.normal": (None, None),
    "derive_seed": (
        "One agent's stream seed. Mixed rather than added, so adjacent agents do not get "
        "correlated streams."
    ),
    "AgentManifest": None,
    "AgentManifest.name": None,
    "AgentManifest.tier": None,
    "AgentManifest.params_digest": None,
    "AgentManifest.seed": None,
    "RunManifest": (
        "SIM-06. What was simulated and what it was simulated with. Its hash is what two parties "
        "compare when they disagree about a result."
    ),
    "RunManifest.korvo_core_version": None,
    "RunManifest.schema_version": None,
    "RunManifest.dt": None,
    "RunManifest.steps": None,
    "RunManifest.integrator": None,
    "RunManifest.master_seed": None,
    "RunManifest.agents": None,
    "RunManifest.compiler_id": None,
    "RunManifest.compiler_version": None,
    "RunManifest.cxx_flags": None,
    "RunManifest.build_type": None,
    "RunManifest.system_name": None,
    "RunManifest.system_processor": None,
    "RunManifest.git_sha": None,
    "RunManifest.libc_id": (
        "The C library the run executed against, read at run time. The trajectory hash tracks "
        "libm, so a run that differs here was never entitled to agree."
    ),
    "RunManifest.libc_version": (
        "Version as the library reports it, e.g. '2.39'. Empty on platforms that offer no "
        "runtime version."
    ),
    "RunManifest.trajectory_hash": None,
    "RunManifest.agent_trajectory_hashes": None,
    "RunManifest.configuration_digest": (
        "Digest of the setup, excluding the result. Two runs whose digests agree should produce "
        "the same trajectory hash."
    ),
    "RunManifest.to_json": None,
    "RunManifest.write": (
        "False if the file could not be written; does not raise, so a run that finished still "
        "reports its result."
    ),
    "SimulationConfig": None,
    "SimulationConfig.dt": "fixed step [s], default 1 kHz",
    "SimulationConfig.integrator": None,
    "SimulationConfig.master_seed": None,
    "SimulationConfig.hash_stride": None,
    "SimulationConfig.schema_version": None,
    "AgentSpec": None,
    "AgentSpec.name": None,
    "AgentSpec.tier": None,
    "AgentSpec.params": None,
    "AgentSpec.initial_state": None,
    "AgentSpec.policy": (
        "callable(state, time, rng) -> DriveInput. Must be a pure function of those three if the "
        "run is to replay."
    ),
    "Simulation": (
        "N agents, one fixed step, in lockstep. Every policy sees the world as it was at the "
        "start of the step, so a result cannot depend on the order agents were added in."
    ),
    "Simulation.add_agent": "Returns the agent's index. No upper bound on the count.",
    "Simulation.advance": "One step for every agent.",
    "Simulation.run": None,
    "Simulation.run_for": "Rounds to whole steps: a partial step would be a second step size.",
    "Simulation.reset": (
        "Back to the initial states, clock, hashes and random streams. Does not rebuild the "
        "models, so a reset run is the same run."
    ),
    "Simulation.replay": (
        "Re-run from a recorded input sequence, ignoring the policies. What a leaderboard appeal "
        "does when the policies are gone."
    ),
    "Simulation.agent_count": None,
    "Simulation.time": "steps * dt, never an accumulated sum [s]",
    "Simulation.step_count": None,
    "Simulation.dt": None,
    "Simulation.state": None,
    "Simulation.diagnostics": None,
    "Simulation.model": None,
    "Simulation.rng": (
        "Refused while the policies run: a policy draws only from the rng it is given, a copy of "
        "its own stream that is written back after the call."
    ),
    "Simulation.first_non_finite_step": (
        "The step count after the first step that left this agent's state holding a value that "
        "is not finite (NaN or an infinity), 0 if its initial state held one, or None while "
        "every value has stayed finite. Cleared by reset."
    ),
    "Simulation.trajectory_hash": None,
    "Simulation.agent_trajectory_hash": None,
    "Simulation.manifest": None,
    "Simulation.set_input_logging": None,
    "Simulation.input_logging": None,
    "Simulation.input_log": "Flat, step-major: entry (step * agent_count + agent).",
    "StepSteerSpec": None,
    "StepSteerSpec.target_speed": "[m/s]",
    "StepSteerSpec.steer": "[rad]",
    "StepSteerSpec.t_step": "[s]",
    "StepSteerSpec.speed_gain": None,
    "step_steer": (
        "The P0 exit-gate manoeuvre: straight run-up, then one steer step held to the end."
    ),
    "hold_speed": "Proportional speed hold on the body longitudinal component.",
    "ConformanceSpec": None,
    "ConformanceSpec.tier": None,
    "ConformanceSpec.integrator": None,
    "ConformanceSpec.dt": None,
    "ConformanceSpec.duration": None,
    "ConformanceSpec.initial_speed": None,
    "ConformanceSpec.seed": None,
    "make_conformance_run": (
        "The canonical scenario behind the published reference hashes. Uses the VehicleParams "
        "defaults, which are PROVISIONAL and describe no measured car: it is a determinism "
        "check, not a physics claim."
    ),
    "TrajectoryHash": (
        "FNV-1a 64 over the bit patterns of the state doubles. Chosen for being trivial to "
        "reimplement correctly elsewhere, since every binding must agree with it digit for "
        "digit. Not cryptographic and not used as such: it detects divergence, it does not "
        "resist forgery."
    ),
    "TrajectoryHash.update": None,
    "TrajectoryHash.update_state": None,
    "TrajectoryHash.update_text": None,
    "TrajectoryHash.value": None,
    "TrajectoryHash.hex": None,
    "hash_text": None,
}

# "N. name(signature)" opens each overload's part of an overloaded function's text.
OVERLOAD = re.compile(r"^\d+\. \S+\(.*$", re.MULTILINE)
# "  NAME : text" or "  NAME" in an enumeration's list of members.
MEMBER = re.compile(r"^  (\w+)(?: : (.*))?$", re.DOTALL)


def function_text(function):
    """The text of a bound function, without its signature lines."""
    signature, _, rest = function.__doc__.partition("\n")
    assert "(" in signature, function.__doc__
    if rest.startswith("Overloaded function."):
        return tuple(part.strip("\n") or None for part in OVERLOAD.split(rest)[1:])
    return rest.strip("\n") or None


def enum_texts(enum):
    """The enumeration's own text and {member: text} from its documentation."""
    head, _, members = enum.__doc__.partition("Members:")
    texts = {}
    for entry in filter(None, (e.strip("\n") for e in members.split("\n\n"))):
        match = MEMBER.match(entry)
        assert match, entry
        texts[match[1]] = match[2]
    return head.strip("\n") or None, texts


def documented():
    """{name: text} of everything the module documents, named as DOCS names it."""
    found = {}
    for name, obj in vars(k).items():
        if name.startswith("_") or not callable(obj):
            continue
        if not isinstance(obj, type):
            found[name] = function_text(obj)
            continue
        enum = hasattr(obj, "__members__")
        if enum:
            found[name], members = enum_texts(obj)
            found.update({f"{name}.{m}": members.get(m) for m in obj.__members__})
        else:
            found[name] = obj.__doc__
        for attr, value in vars(obj).items():
            # pybind11's own members of every class and enumeration are not the
            # module's texts, nor what korvo installs on the records (Python
            # functions); the module's __copy__ is.
            if ((attr.startswith("_") and attr != "__copy__")
                    or isinstance(value, types.FunctionType)
                    or (enum and (attr in ("name", "value") or attr in obj.__members__))):
                continue
            if isinstance(value, property):
                found[f"{name}.{attr}"] = value.__doc__ or None
            elif isinstance(value, staticmethod):
                found[f"{name}.{attr}"] = function_text(value.__func__)
            elif callable(value):
                found[f"{name}.{attr}"] = function_text(value)
    return found


def test_the_fixed_texts_name_everything_the_module_documents():
    # A new binding, or one that went, changes the module's texts too.
    assert sorted(documented()) == sorted(DOCS)


@pytest.mark.parametrize("name", DOCS)
def test_docs(name):
    assert documented()[name] == DOCS[name]
