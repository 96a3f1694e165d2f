"""Every documentation text the module carries, compared character for character."""

import pytest

import _korvo as k

NO_EFFECT = " No effect below L2."

CLASS_DOCS = {
    k.Vec3: "Three doubles. ISO 8855: x forward, y left, z up.",
    k.MfLite: (
        "A built MF-lite tyre: the coefficients with the stiffness factor B derived and the "
        "reference load fixed.\n\nBuild one with korvo.make_mf_lite(); B is never taken from a file."
    ),
    k.CombinedForce: "A tyre force pair after the friction budget has been spent.",
    k.VehicleParams: (
        "The plain struct through which every parameter enters the core.\n\n"
        "SI units, ISO 8855 signs. Fields a given tier cannot represent have no effect on it, "
        "which is the specified behaviour and not an omission: at L0 and L1, changing h_cog "
        "changes nothing.\n\nUse korvo.load_car() to build one from a car directory."
    ),
    k.VehicleState: (
        "One state for every tier, so a controller moves between tiers unchanged. "
        "Trivially copyable."
    ),
    k.DriveInput: "Commanded, pre-actuator. What was asked for, not what the car achieved.",
    k.StepDiagnostics: (
        "Optional per-step diagnostics (CORE-12): why the car did what it did.\n\n"
        "Quantities a tier cannot represent are NaN, never zero. A plot of L0 slip angles is "
        "empty, which is the correct answer to the question."
    ),
    k.VehicleModel: "One interface for every tier. step is const and allocates nothing.",
    k.Rng: (
        "SplitMix64. Written out rather than taken from <random> because the standard library's "
        "distributions are not specified to agree across implementations, which would break the "
        "determinism claim."
    ),
    k.RunManifest: (
        "SIM-06. What was simulated and what it was simulated with. Its hash is what two parties "
        "compare when they disagree about a result."
    ),
    k.Simulation: (
        "N agents, one fixed step, in lockstep. Every policy sees the world as it was at the "
        "start of the step, so a result cannot depend on the order agents were added in."
    ),
    k.TrajectoryHash: (
        "FNV-1a 64 over the bit patterns of the state doubles. Chosen for being trivial to "
        "reimplement correctly elsewhere, since every binding must agree with it digit for digit. "
        "Not cryptographic and not used as such: it detects divergence, it does not resist forgery."
    ),
    k.TyreCoefficients: None,
    k.AgentManifest: None,
    k.SimulationConfig: None,
    k.AgentSpec: None,
    k.StepSteerSpec: None,
    k.ConformanceSpec: None,
}

ENUM_DOCS = {
    k.Tier: (
        "Fidelity level, selected at construction. Not the roadmap phases P0-P5.",
        {
            "L0_Kinematic": "4 states. Ackermann geometry only. Mass, CoG, tyres and drivetrain "
            "have no effect on the trajectory, by design.",
            "L1_Bicycle": "6 states. Sideslip, yaw dynamics, linear tyres clipped at the friction "
            "limit. No saturation shape, so no spin.",
            "L2_DoubleTrack": "13 states. Double-track: four contact patches with per-corner "
            "vertical loads, MF-lite tyres with a real peak and falling branch, combined slip, "
            "tyre relaxation, quasi-static load transfer, and the drivetrain: open/spool/LSD "
            "differential with 2WD or 4WD, ESC torque-speed curve with current and regen limits, "
            "battery sag and state of charge, and a slew-limited second-order steering servo. "
            "Braking is motor braking through the driven axle only. Still absent, deliberately: "
            "wheel rotational dynamics (no lockup or wheelspin events), a low-voltage cutoff, "
            "Ackermann geometry (parallel steer), and suspension.",
            "L3_Extended": "Not implemented. Requesting it raises rather than silently "
            "substituting a lower tier.",
        },
    ),
    k.Integrator: (
        None,
        {
            "RK4": "Fourth order, four evaluations. Default.",
            "SemiImplicitEuler": "Symplectic, one evaluation. Cheaper; first order.",
        },
    ),
    k.Provenance: (
        "How a parameter set was obtained (NFR-08).",
        {
            "Provisional": "Literature- or plausibility-derived. Not measured.",
            "Identified": "Fitted from vehicle data, with residuals.",
            "Measured": "Directly measured.",
        },
    ),
    k.DriveLayout: (
        "Which axles the motor drives. Modelled from L2; a 4WD centre is locked 50/50, because a "
        "typical 1/10-scale 4WD is a belt with no centre diff.",
        {
            "RearWheelDrive": 'schema "2WD_rear"; the common competition layout',
            "FrontWheelDrive": 'schema "2WD_front"',
            "AllWheelDrive": 'schema "4WD", locked centre, 50/50',
        },
    ),
    k.Differential: (
        "How the driven axle splits torque between its wheels. Modelled from L2.",
        {
            "Open": "equal torque; the weaker wheel caps both",
            "Spool": "locked axle: one shared wheel speed",
            "Lsd": "preloaded limited-slip; set lsd_preload",
        },
    ),
}

ATTRIBUTE_DOCS = {
    k.TyreCoefficients: {
        "mu_y0": "peak lateral friction at the nominal load [-]",
        "mu_x0": "peak longitudinal friction at the nominal load [-]",
        "k_mu": "load sensitivity exponent, positive [-]",
        "relax_length": "relaxation length [m]",
        "shape_c": "Magic Formula shape factor C, above 1 [-]",
        "curvature_e": "Magic Formula curvature factor E, at most 1 [-]",
    },
    k.MfLite: {
        "b": "stiffness factor, derived from cornering stiffness [-]",
        "c": "shape factor [-]",
        "e": "curvature factor [-]",
        "mu_y0": "peak lateral friction at fz_nom [-]",
        "mu_x0": "peak longitudinal friction at fz_nom [-]",
        "k_mu": "load sensitivity exponent [-]",
        "fz_nom": "the static per-tyre load the coefficients are stated at [N]",
    },
    k.CombinedForce: {
        "fx": "longitudinal, positive forward [N]",
        "fy": "lateral, positive left, ISO 8855 [N]",
        "saturated": "the demand exceeded the ellipse and was scaled back",
    },
    k.VehicleParams: {
        "mass": "total mass [kg]",
        "izz": "yaw inertia [kg m^2]",
        "ixx": "roll inertia, L3 [kg m^2]",
        "iyy": "pitch inertia, L3 [kg m^2]",
        "lf": "CoG to front axle [m]",
        "lr": "CoG to rear axle [m]",
        "track_front": "[m]",
        "track_rear": "[m]",
        "h_cog": "CoG height [m]." + NO_EFFECT,
        "wheel_radius": "[m]",
        "c_alpha_f": "front AXLE cornering stiffness, positive [N/rad]",
        "c_alpha_r": "rear AXLE cornering stiffness, positive [N/rad]",
        "mu_clip": "peak friction used to clip L1's linear tyre [-]",
        "tyre_front": "front MF-lite coefficients." + NO_EFFECT,
        "tyre_rear": "rear MF-lite coefficients." + NO_EFFECT,
        "c_kappa": "longitudinal slip stiffness per tyre, positive [N per unit slip]." + NO_EFFECT,
        "accel_max": "command bound [m/s^2]. From L2 the ESC curve decides what is delivered.",
        "decel_max": "command bound, positive magnitude [m/s^2]. From L2 the regen limit is "
        "usually the operative brake limit.",
        "v_max": "[m/s]",
        "layout": "driven axles." + NO_EFFECT,
        "differential": "axle torque split." + NO_EFFECT,
        "lsd_preload": "LSD locking preload torque across the axle [N m]. Consumed only when "
        "differential is Lsd.",
        "torque_stall": "total wheel torque at zero wheel speed, full throttle, at "
        "pack_nominal_v, before the current limit [N m]." + NO_EFFECT,
        "omega_free": "wheel speed at which drive torque reaches zero, at pack_nominal_v "
        "[rad/s]." + NO_EFFECT,
        "torque_per_amp": "wheel torque per ampere of motor current [N m/A]; what turns the "
        "current limits into torque caps." + NO_EFFECT,
        "drive_efficiency": "wheel power over battery-terminal power, in (0, 1] [-]. Loses power "
        "in both directions." + NO_EFFECT,
        "current_max": "ESC drive current limit [A]." + NO_EFFECT,
        "regen_current_max": "regen current limit [A]; the only brake the model has." + NO_EFFECT,
        "pack_nominal_v": "the voltage the ESC curve is stated at [V]." + NO_EFFECT,
        "pack_v_full": "open-circuit voltage at soc 1 [V]." + NO_EFFECT,
        "pack_v_empty": "open-circuit voltage at soc 0 [V]." + NO_EFFECT,
        "pack_capacity_ah": "[A h]." + NO_EFFECT,
        "pack_internal_resistance": "[ohm]; produces sag under load." + NO_EFFECT,
        "steer_max": "road wheel travel, symmetric magnitude [rad]",
        "steer_rate_max": "servo slew limit [rad/s]." + NO_EFFECT,
        "steer_bandwidth": "servo second-order natural frequency [rad/s]." + NO_EFFECT,
        "steer_damping": "servo damping ratio [-]; below 1 the servo overshoots." + NO_EFFECT,
        "drag_coeff": "0.5 rho Cd A [kg/m]",
        "roll_resist": "[-]",
        "v_eps": "slip-angle speed floor [m/s]. Numerical, not physical.",
        "provenance": None,
        "wheelbase": "[m]",
    },
    k.VehicleState: {
        "pos": "world position of the CoG [m]",
        "yaw": "heading, positive counter-clockwise [rad]",
        "pitch": "L3 only [rad]",
        "roll": "L3 only [rad]",
        "vel_body": "body-frame velocity: x forward, y left [m/s]",
        "rates": "body roll, pitch and yaw rate [rad/s]",
        "steer": "ACHIEVED road wheel angle [rad]",
        "steer_rate": "L2 on [rad/s]",
        "soc": "fraction in [0, 1]",
        "pack_v": "[V]",
        "omega_w": "wheel speeds, L2 on",
        "Fz": "vertical tyre loads, L2 on [N]",
        "alpha_lag": "lagged slip angle per wheel, L2 on [rad]",
        "yaw_rate": "[rad/s]",
        "vx": "[m/s]",
        "vy": "[m/s]",
    },
    k.DriveInput: {
        "steer_cmd": "road wheel angle, positive left [rad]",
        "accel_cmd": "longitudinal acceleration demand [m/s^2]",
    },
    k.StepDiagnostics: {
        "alpha": "per-wheel slip angle [rad]",
        "kappa": "per-wheel slip ratio [-]",
        "fx": "[N]",
        "fy": "[N]",
        "fz": "[N]",
        "tyre_saturated": None,
        "alpha_front": "[rad]",
        "alpha_rear": "[rad]",
        "fy_front": "[N]",
        "fy_rear": "[N]",
        "fz_front": "[N]",
        "fz_rear": "[N]",
        "ax": "specific force [m/s^2]",
        "ay": "specific force [m/s^2]",
        "load_transfer_long": "[N]. NaN below L2, which cannot transfer load.",
        "load_transfer_lat": "[N]. NaN below L2.",
        "drive_torque": "total wheel torque the ESC delivered, after the curve, current and "
        "regen limits [N m]. Negative when braking. NaN below L2, which has no ESC.",
        "pack_current": "battery terminal current [A], positive discharging, negative charging "
        "under regen. NaN below L2.",
        "steer_saturated": None,
        "accel_saturated": None,
        "speed_saturated": None,
        "esc_saturated": "torque demand clipped by the ESC curve, current limit or regen limit. "
        "Always False below L2.",
        "tier": "which tier produced these numbers, so a plot cannot be mislabelled",
    },
    k.VehicleModel: {
        "tier": None,
        "integrator": None,
        "params": None,
        "state_dimension": None,
    },
    k.RunManifest: {
        "korvo_core_version": None,
        "schema_version": None,
        "dt": None,
        "steps": None,
        "integrator": None,
        "master_seed": None,
        "agents": None,
        "compiler_id": None,
        "git_sha": None,
        "libc_id": "The C library the run executed against, read at run time. The trajectory "
        "hash tracks libm, so a run that differs here was never entitled to agree.",
        "libc_version": "Version as the library reports it, e.g. '2.39'. Empty on platforms "
        "that offer no runtime version.",
        "trajectory_hash": None,
        "agent_trajectory_hashes": None,
    },
    k.SimulationConfig: {
        "dt": "fixed step [s], default 1 kHz",
        "integrator": None,
        "master_seed": None,
        "hash_stride": None,
        "schema_version": None,
    },
    k.AgentSpec: {
        "name": None,
        "tier": None,
        "params": None,
        "initial_state": None,
        "policy": "callable(state, time, rng) -> DriveInput. Must be a pure function of those "
        "three if the run is to replay.",
    },
    k.Simulation: {
        "time": "steps * dt, never an accumulated sum [s]",
        "agent_count": None,
        "step_count": None,
        "dt": None,
        "input_logging": None,
    },
    k.StepSteerSpec: {
        "target_speed": "[m/s]",
        "steer": "[rad]",
        "t_step": "[s]",
        "speed_gain": None,
    },
}

FUNCTION_DOCS = [
    (k.make_mf_lite, "Build a tyre. c_alpha is the cornering stiffness of ONE tyre at fz_nom "
     "[N/rad]; a VehicleParams axle value is twice this. fz_nom is the static vertical load on "
     "that one tyre [N].\n\nThe stiffness factor B is derived here and is never read from a "
     "parameter set, so MF-lite reproduces the linear tyre exactly at small slip."),
    (k.mf_lite_fy, "Pure-slip lateral force [N] at slip angle alpha [rad] and vertical load fz "
     "[N]. ISO 8855: a positive slip angle gives a negative lateral force."),
    (k.peak_lateral_force, "Peak lateral force magnitude [N] at a vertical load [N]. Falls short "
     "of mu_y0 * fz above the nominal load, which is load sensitivity."),
    (k.peak_longitudinal_force, "Peak longitudinal force magnitude [N] at a vertical load [N]."),
    (k.cornering_stiffness_at_load, "Cornering stiffness [N/rad] at a vertical load [N], "
     "positive: the slope of -Fy against alpha at the origin. The quantity a skidpad measures."),
    (k.friction_ellipse, "Spend one contact patch's budget on two demands. Returns the pair "
     "scaled back onto the ellipse when the demand exceeds it, and unchanged when it does not."),
    (k.VehicleParams.validate, "None if the parameters describe a possible object, otherwise "
     "the reason. This is a physical sanity check, not schema validation: competition legality "
     "is korvo_schema's job."),
    (k.VehicleState.speed, "[m/s]"),
    (k.VehicleState.sideslip, "body slip angle, positive when the velocity is to the left [rad]"),
    (k.VehicleState.copy, "A snapshot. The type is trivially copyable, so this is a memcpy."),
    (k.VehicleState.__copy__, None),
    (k.Vec3.norm, None),
    (k.VehicleModel.create, "Raises ValueError if the tier is not implemented or the parameters "
     "are physically impossible. An unimplemented tier is never silently substituted."),
    (k.VehicleModel.step, "Advance state in place by dt. Passing diagnostics=None is the cheap "
     "path and does not change the trajectory."),
    (k.derive_seed, "One agent's stream seed. Mixed rather than added, so adjacent agents do not "
     "get correlated streams."),
    (k.Rng.next_u64, None),
    (k.RunManifest.configuration_digest, "Digest of the setup, excluding the result. Two runs "
     "whose digests agree should produce the same trajectory hash."),
    (k.RunManifest.to_json, None),
    (k.RunManifest.write, "False if the file could not be written; does not raise, so a run that "
     "finished still reports its result."),
    (k.Simulation.add_agent, "Returns the agent's index. No upper bound on the count."),
    (k.Simulation.advance, "One step for every agent."),
    (k.Simulation.run, None),
    (k.Simulation.run_for, "Rounds to whole steps: a partial step would be a second step size."),
    (k.Simulation.reset, "Back to the initial states, clock, hashes and random streams. Does not "
     "rebuild the models, so a reset run is the same run."),
    (k.Simulation.replay, "Re-run from a recorded input sequence, ignoring the policies. What a "
     "leaderboard appeal does when the policies are gone."),
    (k.Simulation.state, None),
    (k.Simulation.manifest, None),
    (k.Simulation.input_log, "Flat, step-major: entry (step * agent_count + agent)."),
    (k.step_steer, "The P0 exit-gate manoeuvre: straight run-up, then one steer step held to the "
     "end."),
    (k.hold_speed, "Proportional speed hold on the body longitudinal component."),
    (k.make_conformance_run, "The canonical scenario behind the published reference hashes. Uses "
     "the VehicleParams defaults, which are PROVISIONAL and describe no measured car: it is a "
     "determinism check, not a physics claim."),
    (k.TrajectoryHash.hex, None),
    (k.hash_text, None),
]


def text_of(function):
    """The documentation text of a bound function, without its signature lines."""
    doc = function.__doc__
    signature, _, rest = doc.partition("\n")
    assert "(" in signature, doc
    return rest.strip("\n") or None


@pytest.mark.parametrize("cls", CLASS_DOCS, ids=lambda c: c.__name__)
def test_class_docs(cls):
    assert cls.__doc__ == CLASS_DOCS[cls]


@pytest.mark.parametrize("enum", ENUM_DOCS, ids=lambda e: e.__name__)
def test_enum_docs(enum):
    type_doc, member_docs = ENUM_DOCS[enum]
    doc = enum.__doc__
    if type_doc is not None:
        assert doc.startswith(type_doc)
    for name, text in member_docs.items():
        assert f"  {name} : {text}" in doc


@pytest.mark.parametrize(
    "cls, attr",
    [(cls, attr) for cls, attrs in ATTRIBUTE_DOCS.items() for attr in attrs],
    ids=lambda x: getattr(x, "__name__", x),
)
def test_attribute_docs(cls, attr):
    prop = cls.__dict__[attr]
    assert isinstance(prop, property)
    # An undocumented property carries an empty text.
    assert prop.__doc__ == (ATTRIBUTE_DOCS[cls][attr] or "")


@pytest.mark.parametrize("function, text", FUNCTION_DOCS, ids=lambda x: getattr(x, "__name__", ""))
def test_function_docs(function, text):
    assert text_of(function) == text


def test_overloaded_uniform_documents_its_first_form():
    doc = k.Rng.uniform.__doc__
    assert "1. uniform(self: _korvo.Rng) -> float\n\n[0, 1)\n" in doc
    assert "2. uniform(self: _korvo.Rng, lo: " in doc
