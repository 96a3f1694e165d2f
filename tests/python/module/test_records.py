"""Records: constructors, attribute access, views, lists, reprs and copies."""

import copy
import math
import subprocess
import sys
import textwrap

import pytest

import _korvo as k


def test_vec3_constructors_and_protocols():
    v = k.Vec3(1.0, 2.0)
    assert (v.x, v.y, v.z) == (1.0, 2.0, 0.0)
    assert len(k.Vec3()) == 3
    items = list(k.Vec3(1, 2, 3))
    assert items == [1.0, 2.0, 3.0] and all(type(i) is float for i in items)
    a, b = k.Vec3(), k.Vec3(x=0.0, y=0.0)
    assert list(a) == list(b)
    assert k.Vec3(3.0, 4.0, 12.0).norm() == 13.0
    with pytest.raises(TypeError):
        k.Vec3(1.0)


def test_drive_input_constructors():
    assert (k.DriveInput().steer_cmd, k.DriveInput().accel_cmd) == (0.0, 0.0)
    u = k.DriveInput(accel_cmd=2.0)
    assert (u.steer_cmd, u.accel_cmd) == (0.0, 2.0)
    u = k.DriveInput(0.1, -2)
    assert (u.steer_cmd, u.accel_cmd) == (0.1, -2.0)


def test_defaults():
    s = k.VehicleState()
    assert s.soc == 1.0 and s.pack_v == 11.1
    assert s.omega_w == [0.0] * 4 and s.alpha_lag == [0.0] * 4
    p = k.VehicleParams()
    assert p.validate() is None
    assert p.wheelbase == pytest.approx(0.32)
    assert p.layout == k.DriveLayout.RearWheelDrive
    assert p.provenance == k.Provenance.Provisional
    assert k.TyreCoefficients().shape_c == 1.68
    assert k.MfLite().b == 0.0
    d = k.StepDiagnostics()
    assert d.tier == k.Tier.L0_Kinematic and d.alpha_front == 0.0


def state_with(**fields):
    s = k.VehicleState()
    for name, value in fields.items():
        if name in ("pos", "vel_body"):
            for axis, component in zip("xyz", value):
                setattr(getattr(s, name), axis, component)
        else:
            setattr(s, name, value)
    return s


@pytest.mark.parametrize(
    "obj, text",
    [
        (k.Vec3(1, 2.5, 0), "Vec3(1, 2.5, 0)"),
        (k.Vec3(-0.0, float("nan"), 1234567.0), "Vec3(-0, nan, 1.23457e+06)"),
        (k.Vec3(1e-07, float("inf"), -float("inf")), "Vec3(1e-07, inf, -inf)"),
        (k.VehicleState(), "VehicleState(pos=(0, 0), yaw=0, vel_body=(0, 0), yaw_rate=0, steer=0)"),
        (state_with(pos=(1.5, -2.0), yaw=0.1, vel_body=(5.0, -0.0), steer=0.4),
         "VehicleState(pos=(1.5, -2), yaw=0.1, vel_body=(5, -0), yaw_rate=0, steer=0.4)"),
        (k.DriveInput(0.1, -2.0), "DriveInput(steer_cmd=0.1, accel_cmd=-2)"),
        (k.VehicleParams(), "VehicleParams(mass=3.5, wheelbase=0.32, izz=0.05)"),
        (k.VehicleModel.create(k.Tier.L1_Bicycle, k.VehicleParams()),
         "VehicleModel(tier=L1_Bicycle, integrator=rk4)"),
        (k.VehicleModel.create(k.Tier.L0_Kinematic, k.VehicleParams(),
                               k.Integrator.SemiImplicitEuler),
         "VehicleModel(tier=L0_Kinematic, integrator=semi_implicit_euler)"),
    ],
)
def test_repr(obj, text):
    assert repr(obj) == text


def test_repr_of_negative_nan():
    assert repr(k.Vec3(-math.nan, 0, 0)).startswith("Vec3(-nan")


def test_record_members_are_views():
    s = k.VehicleState()
    s.vel_body.x = 3.0
    assert s.vel_body.x == 3.0
    view = s.pos
    del s
    view.x = 1.0  # the view keeps its owner alive
    assert view.x == 1.0

    p = k.VehicleParams()
    p.tyre_front.mu_y0 = 0.9
    assert p.tyre_front.mu_y0 == 0.9
    p.tyre_rear = k.TyreCoefficients()  # assignment copies the record in
    assert p.tyre_rear.mu_y0 == 1.1

    spec = k.AgentSpec()
    spec.params.mass = 4.0
    spec.initial_state.vel_body.x = 2.0
    assert spec.params.mass == 4.0 and spec.initial_state.vel_body.x == 2.0


def test_arrays_are_new_lists():
    s = k.VehicleState()
    s.omega_w[0] = 5.0  # changes a temporary list only
    assert s.omega_w == [0.0, 0.0, 0.0, 0.0]
    s.omega_w = [1.0, 2.0, 3.0, 4.0]  # whole-list assignment reaches the state
    assert s.omega_w == [1.0, 2.0, 3.0, 4.0]
    s.Fz = (1, 2, 3, 4)
    assert s.Fz == [1.0, 2.0, 3.0, 4.0]
    for bad in ([1.0, 2.0, 3.0], [1.0] * 5, None, "abcd", [1, 2, "x", 4]):
        with pytest.raises(TypeError):
            s.alpha_lag = bad
    assert s.alpha_lag == [0.0] * 4


def test_copies_are_independent():
    s = state_with(pos=(1.0, 2.0), yaw=0.5)
    s.omega_w = [1, 2, 3, 4]
    for c in (s.copy(), copy.copy(s), s.__copy__()):
        assert repr(c) == repr(s) and c.omega_w == s.omega_w
        c.pos.x = 9.0
        c.omega_w = [0, 0, 0, 0]
        assert s.pos.x == 1.0 and s.omega_w == [1.0, 2.0, 3.0, 4.0]


def test_the_module_alone_registers_no_deep_copy():
    # `import korvo` adds deep copies and pickling; `_korvo` by itself has none.
    code = textwrap.dedent("""\
        import copy, sys
        import _korvo as k
        assert "korvo" not in sys.modules
        for record in (k.VehicleParams(), k.DriveInput(), k.Vec3()):
            try:
                copy.deepcopy(record)
            except TypeError:
                continue
            raise SystemExit(f"deepcopy of {type(record).__name__} did not raise")
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr


def test_read_only_attributes():
    d = k.StepDiagnostics()
    for name in ("alpha", "ax", "tyre_saturated", "esc_saturated", "tier", "drive_torque"):
        with pytest.raises(AttributeError):
            setattr(d, name, getattr(d, name))
    s = k.VehicleState()
    for name in ("yaw_rate", "vx", "vy"):
        with pytest.raises(AttributeError):
            setattr(s, name, 1.0)
    with pytest.raises(AttributeError):
        k.VehicleParams().wheelbase = 1.0
    force = k.friction_ellipse(1.0, 0.0, 2.0, 2.0)
    with pytest.raises(AttributeError):
        force.fx = 3.0


@pytest.mark.parametrize("value", [-1, 2**64, 2**100, 1.5, "1"])
def test_unsigned_fields_refuse_what_they_cannot_hold(value):
    config = k.SimulationConfig()
    with pytest.raises(TypeError):
        config.master_seed = value
    with pytest.raises(TypeError):
        k.Rng(value)
    assert config.master_seed == 0
    config.master_seed = 2**64 - 1
    assert config.master_seed == 2**64 - 1


def test_enumeration_fields_take_members_only():
    p = k.VehicleParams()
    with pytest.raises(TypeError):
        p.layout = 1
    with pytest.raises(TypeError):
        p.differential = k.DriveLayout.AllWheelDrive
    p.differential = k.Differential.Lsd
    assert p.differential == k.Differential.Lsd


def test_records_are_not_built_from_tuples():
    spec = k.AgentSpec()
    with pytest.raises(TypeError):
        spec.initial_state = (0.0, 0.0)
    with pytest.raises(TypeError):
        k.VehicleModel.create(k.Tier.L1_Bicycle, {"mass": 3.5})


class ShiftingLength:
    """A sequence whose __len__ answers 4, then 0, then 1, and whose items never end."""

    def __init__(self):
        self.lengths = iter([4, 0, 1, 1, 1, 1])

    def __len__(self):
        return next(self.lengths)

    def __getitem__(self, index):
        return 7.0


class LengthRaises:
    def __len__(self):
        raise RuntimeError("no length today")

    def __getitem__(self, index):
        return 1.0


class ShortItems:
    """Claims four items but has two."""

    def __len__(self):
        return 4

    def __getitem__(self, index):
        if index >= 2:
            raise IndexError(index)
        return 1.0


class Shrinking:
    """An item whose conversion empties the list it came from."""

    def __float__(self):
        self.owner.clear()
        return 3.0


def shrinking_list():
    items = [Shrinking(), 2.0, 2.0, 2.0]
    items[0].owner = items
    return items


@pytest.mark.parametrize("field", ["omega_w", "Fz", "alpha_lag"])
@pytest.mark.parametrize(
    "make, expected",
    [
        # One length, asked once; the four items it promised, fetched once.
        (ShiftingLength, [7.0, 7.0, 7.0, 7.0]),
        (shrinking_list, [3.0, 2.0, 2.0, 2.0]),
        (LengthRaises, TypeError),
        (ShortItems, TypeError),
        (lambda: [1.0, 2.0, 3.0], TypeError),
    ],
    ids=["shifting-length", "item-shrinks-the-list", "length-raises", "short-items", "three"],
)
def test_fixed_size_arrays_convert_from_one_snapshot(field, make, expected):
    state = k.VehicleState()
    before = getattr(state, field)
    if expected is TypeError:
        with pytest.raises(TypeError):
            setattr(state, field, make())
        assert getattr(state, field) == before
    else:
        setattr(state, field, make())
        assert getattr(state, field) == expected
