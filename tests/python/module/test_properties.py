"""Properties over arbitrary input: the parameter check, stepping any state with
any command, replay of random multi-agent runs, and manifests of any names."""

import json
import math
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _korvo as k

TIERS = [k.Tier.L0_Kinematic, k.Tier.L1_Bicycle, k.Tier.L2_DoubleTrack]
INTEGRATORS = [k.Integrator.RK4, k.Integrator.SemiImplicitEuler]

# No deadline: the same examples run several times slower in the sanitizer run.
PROPERTY = settings(deadline=None, suppress_health_check=[HealthCheck.too_slow])

TYRE_FIELDS = ["mu_y0", "mu_x0", "k_mu", "relax_length", "shape_c", "curvature_e"]
PARAM_FIELDS = [
    "mass", "izz", "ixx", "iyy", "lf", "lr", "track_front", "track_rear", "h_cog", "wheel_radius",
    "c_alpha_f", "c_alpha_r", "mu_clip", "c_kappa", "accel_max", "decel_max", "v_max",
    "lsd_preload", "torque_stall", "omega_free", "torque_per_amp", "drive_efficiency",
    "current_max", "regen_current_max", "pack_nominal_v", "pack_v_full", "pack_v_empty",
    "pack_capacity_ah", "pack_internal_resistance", "steer_max", "steer_rate_max",
    "steer_bandwidth", "steer_damping", "drag_coeff", "roll_resist", "v_eps",
]
DEFAULTS = k.VehicleParams()
TYRE_DEFAULTS = k.TyreCoefficients()

# The documented checks, in their order: the first that does not hold names
# the reason. Written as what must hold, so a NaN fails its check.
TYRE_CHECKS = [
    ("tyre mu_y0 must be positive [-]", lambda t: t.mu_y0 > 0),
    ("tyre mu_x0 must be positive [-]", lambda t: t.mu_x0 > 0),
    ("tyre k_mu must not be negative [-]", lambda t: t.k_mu >= 0),
    ("tyre relax_length must be positive [m]", lambda t: t.relax_length > 0),
    ("tyre shape_c must exceed 1 [-]", lambda t: t.shape_c > 1),
    ("tyre curvature_e must not exceed 1 [-]", lambda t: t.curvature_e <= 1),
]
CHECKS = (
    [
        ("mass must be positive [kg]", lambda p: p.mass > 0),
        ("izz must be positive [kg m^2]", lambda p: p.izz > 0),
        ("ixx must be positive [kg m^2]", lambda p: p.ixx > 0),
        ("iyy must be positive [kg m^2]", lambda p: p.iyy > 0),
        ("lf must be positive [m]", lambda p: p.lf > 0),
        ("lr must be positive [m]", lambda p: p.lr > 0),
        ("track_front must be positive [m]", lambda p: p.track_front > 0),
        ("track_rear must be positive [m]", lambda p: p.track_rear > 0),
        ("h_cog must be positive [m]", lambda p: p.h_cog > 0),
        ("wheel_radius must be positive [m]", lambda p: p.wheel_radius > 0),
        ("h_cog implausibly high; SI units are metres", lambda p: p.h_cog < 1.0),
        ("c_alpha_f must be positive [N/rad]", lambda p: p.c_alpha_f > 0),
        ("c_alpha_r must be positive [N/rad]", lambda p: p.c_alpha_r > 0),
        ("mu_clip must be positive [-]", lambda p: p.mu_clip > 0),
        ("c_kappa must be positive [N per unit slip]", lambda p: p.c_kappa > 0),
    ]
    + [(text, lambda p, ok=ok: ok(p.tyre_front)) for text, ok in TYRE_CHECKS]
    + [(text, lambda p, ok=ok: ok(p.tyre_rear)) for text, ok in TYRE_CHECKS]
    + [
        ("accel_max must be positive [m/s^2]", lambda p: p.accel_max > 0),
        ("decel_max must be positive; it is a magnitude [m/s^2]", lambda p: p.decel_max > 0),
        ("v_max must be positive [m/s]", lambda p: p.v_max > 0),
        ("lsd_preload must not be negative [N m]", lambda p: p.lsd_preload >= 0),
        ("torque_stall must be positive [N m]", lambda p: p.torque_stall > 0),
        ("omega_free must be positive [rad/s]", lambda p: p.omega_free > 0),
        ("torque_per_amp must be positive [N m/A]", lambda p: p.torque_per_amp > 0),
        ("drive_efficiency must be in (0, 1] [-]", lambda p: 0 < p.drive_efficiency <= 1),
        ("current_max must be positive [A]", lambda p: p.current_max > 0),
        ("regen_current_max must not be negative [A]", lambda p: p.regen_current_max >= 0),
        ("pack_nominal_v must be positive [V]", lambda p: p.pack_nominal_v > 0),
        ("pack_capacity_ah must be positive [A h]", lambda p: p.pack_capacity_ah > 0),
        ("pack_internal_resistance must not be negative [ohm]",
         lambda p: p.pack_internal_resistance >= 0),
        ("pack_v_empty must be positive [V]", lambda p: p.pack_v_empty > 0),
        ("pack voltages must be ordered: v_empty <= v_nominal <= v_full [V]",
         lambda p: p.pack_v_empty <= p.pack_nominal_v <= p.pack_v_full),
        ("steer_max must be positive; it is a symmetric magnitude [rad]",
         lambda p: p.steer_max > 0),
        ("steer_max must be below pi/2 [rad]; degrees are not SI",
         lambda p: p.steer_max < 1.5707963267948966),
        ("steer_rate_max must be positive [rad/s]", lambda p: p.steer_rate_max > 0),
        ("steer_bandwidth must be positive [rad/s]", lambda p: p.steer_bandwidth > 0),
        ("steer_damping must be positive [-]", lambda p: p.steer_damping > 0),
        ("drag_coeff must not be negative [kg/m]", lambda p: p.drag_coeff >= 0),
        ("roll_resist must not be negative [-]", lambda p: p.roll_resist >= 0),
        ("v_eps must be positive [m/s]", lambda p: p.v_eps > 0),
    ]
)


def first_failed_check(p):
    return next((text for text, ok in CHECKS if not ok(p)), None)


# Values on the boundary of some check, and the ones arithmetic trips over.
BOUNDARIES = [0.0, -0.0, 1.0, -1.0, math.nan, math.inf, -math.inf, 1.5707963267948966, 1e-300,
              1e300, 5e-324, 1.0000000000000002]


def any_value_near(default):
    return st.one_of(st.just(default), st.sampled_from(BOUNDARIES), st.floats(),
                     st.floats(min_value=-2.0 * abs(default), max_value=2.0 * abs(default)))


def enum_members(enum):
    return st.sampled_from(list(enum.__members__.values()))


ALL_FIELDS = ([(None, name) for name in PARAM_FIELDS]
              + [(tyre, name) for tyre in ("tyre_front", "tyre_rear") for name in TYRE_FIELDS])


@st.composite
def parameter_sets(draw):
    """The defaults with a few fields, sometimes all, set to a boundary value or
    any float: so every check, not only the first few, gets to decide."""
    p = k.VehicleParams()
    chosen = draw(st.one_of(st.sets(st.sampled_from(ALL_FIELDS), max_size=4),
                            st.just(set(ALL_FIELDS))))
    for tyre, name in sorted(chosen, key=ALL_FIELDS.index):
        owner = p if tyre is None else getattr(p, tyre)
        default = getattr(DEFAULTS if tyre is None else TYRE_DEFAULTS, name)
        setattr(owner, name, draw(any_value_near(default)))
    p.layout = draw(enum_members(k.DriveLayout))
    p.differential = draw(enum_members(k.Differential))
    p.provenance = draw(enum_members(k.Provenance))
    return p


# Fields that may be zero, and fields with an upper bound or an ordering.
MAY_BE_ZERO = {"lsd_preload", "regen_current_max", "pack_internal_resistance", "drag_coeff",
               "roll_resist"}
BOUNDED = {
    "h_cog": st.floats(min_value=1e-3, max_value=0.9),
    "drive_efficiency": st.floats(min_value=0.05, max_value=1.0),
    "steer_max": st.floats(min_value=0.01, max_value=1.5),
}


@st.composite
def valid_parameter_sets(draw, extreme=False):
    """Parameter sets that pass the check: the defaults scaled, and with
    extreme=True also any positive value at all, infinity included."""
    p = k.VehicleParams()
    for name in PARAM_FIELDS:
        default = getattr(DEFAULTS, name)
        if name in BOUNDED:
            value = draw(BOUNDED[name])
        elif name in MAY_BE_ZERO:
            value = draw(st.floats(min_value=0.0, max_value=max(2.0 * default, 1.0)))
        else:
            value = default * draw(st.floats(min_value=0.2, max_value=5.0))
            if extreme:
                value = draw(st.one_of(st.just(value), st.floats(min_value=5e-324)))
        setattr(p, name, value)
    low, nominal, high = sorted(draw(st.floats(min_value=1.0, max_value=30.0)) for _ in range(3))
    p.pack_v_empty, p.pack_nominal_v, p.pack_v_full = low, nominal, high
    for tyre in (p.tyre_front, p.tyre_rear):
        tyre.mu_y0 = draw(st.floats(min_value=0.2, max_value=2.0))
        tyre.mu_x0 = draw(st.floats(min_value=0.2, max_value=2.0))
        tyre.k_mu = draw(st.floats(min_value=0.0, max_value=0.9))
        tyre.relax_length = draw(st.floats(min_value=0.005, max_value=0.5))
        tyre.shape_c = draw(st.floats(min_value=1.01, max_value=2.5))
        tyre.curvature_e = draw(st.floats(min_value=-2.0, max_value=1.0))
    p.layout = draw(enum_members(k.DriveLayout))
    p.differential = draw(enum_members(k.Differential))
    p.provenance = draw(enum_members(k.Provenance))
    assert p.validate() is None
    return p


def state_floats(s):
    return [s.pos.x, s.pos.y, s.pos.z, s.yaw, s.pitch, s.roll, s.vel_body.x, s.vel_body.y,
            s.vel_body.z, s.rates.x, s.rates.y, s.rates.z, *s.omega_w, s.steer, s.steer_rate,
            s.soc, s.pack_v, *s.Fz, *s.alpha_lag]


def bits(s):
    """The state's 28 doubles as bytes: equal exactly when every bit is."""
    return struct.pack("<28d", *state_floats(s))


def state_from(values):
    s = k.VehicleState()
    s.pos = k.Vec3(*values[0:3])
    s.yaw, s.pitch, s.roll = values[3:6]
    s.vel_body = k.Vec3(*values[6:9])
    s.rates = k.Vec3(*values[9:12])
    s.omega_w = values[12:16]
    s.steer, s.steer_rate, s.soc, s.pack_v = values[16:20]
    s.Fz = values[20:24]
    s.alpha_lag = values[24:28]
    return s


any_state = st.lists(st.one_of(st.floats(), st.floats(-50.0, 50.0)), min_size=28,
                     max_size=28).map(state_from)
any_input = st.builds(k.DriveInput, st.floats(), st.floats())
any_dt = st.one_of(st.floats(), st.sampled_from([0.001, -0.001, 0.0, 1e-9, 10.0]))


@settings(PROPERTY, max_examples=300)
@given(p=parameter_sets())
def test_validate_names_the_first_failed_check_and_creation_agrees(p):
    why = p.validate()
    assert why == first_failed_check(p)
    for tier in TIERS:
        if why is None:
            assert k.VehicleModel.create(tier, p).tier == tier
        else:
            with pytest.raises(ValueError) as raised:
                k.VehicleModel.create(tier, p)
            assert str(raised.value) == why


@settings(PROPERTY, max_examples=300)
@given(p=st.one_of(st.just(DEFAULTS), valid_parameter_sets(extreme=True)), start=any_state,
       inputs=st.lists(any_input, min_size=1, max_size=4), dt=any_dt,
       tier=st.sampled_from(TIERS), integrator=st.sampled_from(INTEGRATORS))
def test_every_tier_steps_any_state_and_command(p, start, inputs, dt, tier, integrator):
    model = k.VehicleModel.create(tier, p, integrator)
    with_diagnostics, without = start.copy(), start.copy()
    d = k.StepDiagnostics()
    for u in inputs:
        assert model.step(with_diagnostics, u, dt, d) is None
        model.step(without, u, dt)
        # Asking for diagnostics never changes the trajectory, NaN bits included.
        assert bits(with_diagnostics) == bits(without)
        assert d.tier == tier
        # What a tier cannot represent stays NaN or false, whatever it was fed.
        if tier != k.Tier.L2_DoubleTrack:
            for value in (d.load_transfer_long, d.load_transfer_lat, d.drive_torque,
                          d.pack_current):
                assert math.isnan(value)
            assert d.esc_saturated is False
    # Pitch and roll belong to a tier not built yet; no step writes them.
    assert bits(without)[32:48] == bits(start)[32:48]


def noisy_policy(scale):
    def policy(state, time, rng):
        return k.DriveInput(rng.normal(0.0, scale), rng.uniform(-2.0, 2.0) * scale)

    return policy


def tracking_policy(sim, leader):
    # Reads another agent's start-of-step state through the simulation.
    def policy(state, time, rng):
        other = sim.state(leader)
        return k.DriveInput(0.2 * (other.pos.y - state.pos.y), other.vel_body.x - state.vel_body.x)

    return policy


POLICY_KINDS = ["none", "step_steer", "noisy", "tracking"]


@st.composite
def agents(draw):
    initial = draw(st.lists(st.floats(-3.0, 3.0), min_size=3, max_size=3))
    steer_spec = k.StepSteerSpec()
    steer_spec.steer = draw(st.floats(-0.5, 0.5))
    steer_spec.t_step = draw(st.floats(0.0, 0.05))
    return {
        "name": draw(st.text(max_size=8)),
        "tier": draw(st.sampled_from(TIERS)),
        "params": draw(valid_parameter_sets()),
        "initial": initial,
        "policy": draw(st.sampled_from(POLICY_KINDS)),
        "steer_spec": steer_spec,
        "noise": draw(st.floats(0.0, 1.0)),
    }


@st.composite
def scenarios(draw):
    config = k.SimulationConfig()
    config.dt = draw(st.sampled_from([0.0005, 0.001, 0.002, 0.01]))
    config.integrator = draw(st.sampled_from(INTEGRATORS))
    config.master_seed = draw(st.integers(0, 2**64 - 1))
    config.hash_stride = draw(st.integers(1, 7))
    return config, draw(st.lists(agents(), min_size=1, max_size=4)), draw(st.integers(0, 40))


def build(config, specs, with_policies):
    sim = k.Simulation(config)
    for index, a in enumerate(specs):
        spec = k.AgentSpec()
        spec.name = a["name"]
        spec.tier = a["tier"]
        spec.params = a["params"]
        spec.initial_state.vel_body.x = 3.0 + a["initial"][0]
        spec.initial_state.vel_body.y = a["initial"][1]
        spec.initial_state.pos.y = a["initial"][2]
        if with_policies:
            spec.policy = {
                "none": lambda: None,
                "step_steer": lambda a=a: k.step_steer(a["steer_spec"]),
                "noisy": lambda a=a: noisy_policy(a["noise"]),
                "tracking": lambda index=index: tracking_policy(sim, (index + 1) % len(specs)),
            }[a["policy"]]()
        sim.add_agent(spec)
    return sim


def outcome(sim):
    return (sim.step_count, sim.trajectory_hash(),
            [sim.agent_trajectory_hash(i) for i in range(sim.agent_count)],
            [bits(sim.state(i)) for i in range(sim.agent_count)])


@settings(PROPERTY, max_examples=100)
@given(scenario=scenarios())
def test_random_scenarios_replay_from_their_input_logs(scenario):
    config, specs, steps = scenario
    sim = build(config, specs, with_policies=True)
    sim.set_input_logging(True)
    sim.run(steps)
    recorded = outcome(sim)
    log = sim.input_log()
    assert len(log) == steps * len(specs)

    # The policies gone: a new simulation of the same cars replays the log.
    appeal = build(config, specs, with_policies=False)
    appeal.replay(log)
    assert outcome(appeal) == recorded
    assert appeal.manifest().configuration_digest() == sim.manifest().configuration_digest()

    sim.replay(sim.input_log())
    assert outcome(sim) == recorded
    sim.reset()
    sim.run(steps)
    assert outcome(sim) == recorded


def as_read(text):
    """A text as the module hands it back: bytes that are not UTF-8 escaped."""
    return text.decode("utf-8", "surrogateescape") if isinstance(text, (bytes, bytearray)) else text


any_text = st.one_of(st.text(), st.binary())


@settings(PROPERTY, max_examples=150)
@given(names=st.lists(any_text, max_size=4), schema=any_text, steps=st.integers(0, 3))
def test_manifest_document_parses_and_keeps_any_names(names, schema, steps):
    config = k.SimulationConfig()
    config.schema_version = schema
    sim = k.Simulation(config)
    for name in names:
        spec = k.AgentSpec()
        spec.name = name
        sim.add_agent(spec)
    sim.run(steps)
    m = sim.manifest()
    document = json.loads(m.to_json())
    assert [a["name"] for a in document["agents"]] == [as_read(n) for n in names]
    assert [a.name for a in m.agents] == [as_read(n) for n in names]
    assert document["schema_version"] == as_read(schema)
    assert document["configuration_digest"] == m.configuration_digest()
    assert [a["trajectory_hash"] for a in document["agents"]] == m.agent_trajectory_hashes
    assert document["trajectory_hash"] == sim.trajectory_hash()
    assert document["run"]["steps"] == steps
