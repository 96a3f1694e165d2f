"""Module frame: attributes, enumerations, registration order, type kinds."""

import copy
import pickle

import pytest

import _korvo as k


def test_module_attributes():
    assert k.__version__ == "0.2.0"
    assert k.core_version == "0.2.0"
    assert k.__doc__ == (
        "Bindings for korvo_core and korvo_sim.\n\n"
        "Import the `korvo` package rather than this module directly; "
        "this is the extension it is built on."
    )


ENUMS = [
    (k.Tier, {"L0_Kinematic": 0, "L1_Bicycle": 1, "L2_DoubleTrack": 2, "L3_Extended": 3}),
    (k.Integrator, {"RK4": 0, "SemiImplicitEuler": 1}),
    (k.Provenance, {"Provisional": 0, "Identified": 1, "Measured": 2}),
    (k.DriveLayout, {"RearWheelDrive": 0, "FrontWheelDrive": 1, "AllWheelDrive": 2}),
    (k.Differential, {"Open": 0, "Spool": 1, "Lsd": 2}),
]


@pytest.mark.parametrize("enum, members", ENUMS, ids=lambda e: getattr(e, "__name__", ""))
def test_enumeration_members(enum, members):
    assert {name: int(v) for name, v in enum.__members__.items()} == members
    for name, value in members.items():
        member = getattr(enum, name)
        assert int(member) == value
        assert hash(member) == hash(getattr(enum, name))
        assert not hasattr(k, name), "members are not exported into the module"
        assert not hasattr(enum, "k" + name), "no k prefix"
    first = getattr(enum, next(iter(members)))
    # Scoped: equal only to members of the same enumeration, and not arithmetic.
    assert first != 0
    assert first != int(first)
    with pytest.raises(TypeError):
        first < first  # noqa: B015
    with pytest.raises(TypeError):
        first + 1  # noqa: B015


def test_enumerations_of_different_types_differ():
    assert k.Tier.L1_Bicycle != k.Integrator.SemiImplicitEuler
    assert k.Provenance.Identified != k.DriveLayout.FrontWheelDrive
    assert k.Tier.L1_Bicycle == k.Tier.L1_Bicycle


@pytest.mark.parametrize(
    "cls", [k.CombinedForce, k.VehicleModel, k.RunManifest, k.AgentManifest],
    ids=lambda c: c.__name__
)
def test_types_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize(
    "obj",
    [k.Vec3(), k.VehicleParams(), k.VehicleState(), k.DriveInput(), k.StepDiagnostics(),
     k.TyreCoefficients(), k.MfLite(), k.Rng(), k.SimulationConfig(), k.AgentSpec(),
     k.Simulation(), k.StepSteerSpec(), k.ConformanceSpec(), k.TrajectoryHash()],
    ids=lambda o: type(o).__name__,
)
def test_no_per_instance_attributes(obj):
    with pytest.raises(AttributeError):
        obj.not_a_field = 1
    assert not hasattr(obj, "__dict__")


def test_registration_order_shows_in_signatures():
    # Defaults and argument types render with their Python names only when the
    # types they refer to were registered first.
    signatures = [
        k.VehicleModel.create.__doc__,
        k.Simulation.__init__.__doc__,
        k.step_steer.__doc__,
        k.make_conformance_run.__doc__,
        k.hold_speed.__doc__,
        k.Simulation.add_agent.__doc__,
    ]
    for doc in signatures:
        assert "korvo::" not in doc, doc
    assert "integrator: _korvo.Integrator = <Integrator.RK4: 0>" in k.VehicleModel.create.__doc__
    assert "config: _korvo.SimulationConfig = " in k.Simulation.__init__.__doc__
    assert "spec: _korvo.StepSteerSpec = " in k.step_steer.__doc__
    assert "spec: _korvo.ConformanceSpec = " in k.make_conformance_run.__doc__
    assert "gain: typing.SupportsFloat | typing.SupportsIndex = 4.0" in k.hold_speed.__doc__


BOUND_TYPES = sorted((obj for obj in vars(k).values() if isinstance(obj, type)),
                     key=lambda t: t.__name__)


def test_every_bound_type_is_in_the_table():
    assert len(BOUND_TYPES) == 23


@pytest.mark.parametrize("cls", BOUND_TYPES, ids=lambda t: t.__name__)
def test_bare_new_is_refused(cls):
    # The instance would hold a C++ object that was never constructed; using
    # it read unconstructed memory (a crash, or garbage in a state or log).
    message = (f"_korvo.{cls.__name__}.__new__() alone would leave the object unconstructed; "
               f"call _korvo.{cls.__name__}(...) or the function that creates one")
    with pytest.raises(TypeError) as raised:
        cls.__new__(cls)
    assert str(raised.value) == message
    # A Python subclass cannot get one either: it is refused the same way.
    subclass = type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        subclass()


ENUMS = [k.Tier, k.Integrator, k.Provenance, k.DriveLayout, k.Differential]


@pytest.mark.parametrize("enum", ENUMS, ids=lambda t: t.__name__)
def test_enumerations_are_built_from_member_values_only(enum):
    values = [int(member) for member in enum.__members__.values()]
    for value in values:
        assert enum(value) == enum.__members__[enum(value).name]
    for value in (max(values) + 1, -1):
        with pytest.raises(ValueError) as raised:
            enum(value)
        assert str(raised.value) == f"{value} is not a valid {enum.__name__}"
    # Copying and pickling go through the checked constructor.
    for member in enum.__members__.values():
        assert copy.copy(member) == member
        assert pickle.loads(pickle.dumps(member)) == member
