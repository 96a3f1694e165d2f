"""The korvo package: what users import, and what it adds to the module's records."""

import copy
import importlib
import inspect
import math
import pathlib
import pickle
import struct
import subprocess
import sys
import textwrap

import pytest

import _korvo
import korvo
import korvo._native
import korvo._world


def test_package_re_exports_every_public_name_of_the_module():
    public = {name for name in dir(_korvo) if not name.startswith("_")}
    assert public <= set(korvo.__all__)
    for name in public:
        assert getattr(korvo, name) is getattr(_korvo, name), name
    assert korvo.__version__ == _korvo.__version__
    # Every exported name once, and each one there.
    assert len(korvo.__all__) == len(set(korvo.__all__))
    assert all(hasattr(korvo, name) for name in korvo.__all__)


# --- records: keyword constructors, bit-for-bit ==, pickling and copies, reprs ---

NAN_PAYLOAD = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_0000_1234))[0]
SUBNORMAL = 5e-324


def bits(x):
    return struct.pack("<d", x)


def drive_policy(state, time, rng):
    return korvo.DriveInput(0.1, 1.0)


def exotic_records():
    """One of each copyable record, holding values an ordinary comparison gets wrong."""
    params = korvo.VehicleParams(mass=4.25, layout=korvo.DriveLayout.AllWheelDrive,
                                 differential=korvo.Differential.Lsd, lsd_preload=SUBNORMAL,
                                 provenance=korvo.Provenance.Measured)
    params.tyre_rear.curvature_e = -0.0
    state = korvo.VehicleState(yaw=NAN_PAYLOAD, steer=-0.0, omega_w=[1.0, -0.0, math.inf, 2.5])
    state.pos.z = -math.inf
    return [
        korvo.Vec3(-0.0, NAN_PAYLOAD, 1e308),
        korvo.DriveInput(-0.0, NAN_PAYLOAD),
        korvo.TyreCoefficients(mu_y0=0.1 + 0.2, curvature_e=-0.0),
        korvo.MfLite(b=NAN_PAYLOAD, fz_nom=SUBNORMAL),
        params,
        state,
        korvo.SimulationConfig(dt=0.002, master_seed=2**64 - 1, hash_stride=3,
                               integrator=korvo.Integrator.SemiImplicitEuler,
                               schema_version="ä\x00b"),
        korvo.StepSteerSpec(target_speed=-0.0, steer=NAN_PAYLOAD),
        korvo.ConformanceSpec(tier=korvo.Tier.L2_DoubleTrack, seed=7, duration=0.25),
    ]


def test_keyword_constructors_set_the_named_fields_and_keep_the_defaults():
    spec = korvo.AgentSpec(name="a", tier=korvo.Tier.L2_DoubleTrack, policy=drive_policy,
                           params=korvo.VehicleParams(mass=4.0),
                           initial_state=korvo.VehicleState(vel_body=korvo.Vec3(2.0, 0.0)))
    assert (spec.name, spec.tier, spec.policy) == ("a", korvo.Tier.L2_DoubleTrack, drive_policy)
    assert spec.params == korvo.VehicleParams(mass=4.0) != korvo.VehicleParams()
    assert spec.initial_state.vel_body.x == 2.0

    config = korvo.SimulationConfig(dt=0.002, master_seed=7)
    assert (config.dt, config.master_seed) == (0.002, 7)
    default = korvo.SimulationConfig()
    assert (config.integrator, config.hash_stride) == (default.integrator, default.hash_stride)

    # Every field of every record is a keyword; a record built from all of a
    # record's fields equals it.
    for record in exotic_records():
        fields = {name: getattr(record, name)
                  for name, _ in korvo._records.FIELDS[type(record)]}
        assert type(record)(**fields) == record


@pytest.mark.parametrize("cls", korvo._records.KEYWORD_RECORDS, ids=lambda c: c.__name__)
def test_keyword_constructor_errors_name_the_keyword(cls):
    with pytest.raises(TypeError, match=rf"^{cls.__name__}\(\) got an unexpected keyword "
                                        r"argument 'no_such_field'$"):
        cls(no_such_field=1.0)
    name, kind = korvo._records.FIELDS[cls][0]
    with pytest.raises(TypeError, match=rf"^{cls.__name__}\(\) argument '{name}' must be"):
        cls(**{name: object()})
    with pytest.raises(TypeError):
        cls(1.0)  # no positional fields: the constructor is keyword-only


def test_vec3_and_drive_input_keep_their_own_constructors():
    assert korvo.Vec3(x=1.0, y=2.0) == korvo.Vec3(1.0, 2.0, 0.0)
    assert korvo.DriveInput(accel_cmd=2.0) == korvo.DriveInput(0.0, 2.0)
    with pytest.raises(TypeError, match="steer=1"):  # the binding layer names the keyword
        korvo.DriveInput(steer=1)


@pytest.mark.parametrize(
    "make, change",
    [
        (korvo.VehicleState, lambda s: setattr(s, "yaw", -0.0)),
        (lambda: korvo.VehicleState(yaw=math.nan), lambda s: setattr(s, "yaw", -math.nan)),
        (korvo.VehicleState, lambda s: setattr(s.rates, "z", SUBNORMAL)),
        (korvo.VehicleState, lambda s: setattr(s, "alpha_lag", [0.0, 0.0, 0.0, -0.0])),
        (korvo.VehicleParams, lambda p: setattr(p.tyre_rear, "curvature_e",
                                                math.nextafter(0.42, 0.0))),
        (korvo.VehicleParams, lambda p: setattr(p, "provenance", korvo.Provenance.Measured)),
        (korvo.DriveInput, lambda d: setattr(d, "accel_cmd", -0.0)),
        (korvo.SimulationConfig, lambda c: setattr(c, "schema_version", "x")),
        (korvo.ConformanceSpec, lambda c: setattr(c, "seed", 1)),
        (korvo.Vec3, lambda v: setattr(v, "z", 1e-300)),
    ],
    ids=["zero-sign", "nan-sign", "nested-vec3", "wheel-list", "nested-tyre", "enum",
         "drive-input", "text", "int", "vec3"],
)
def test_equality_compares_every_field_bit_for_bit(make, change):
    a, b = make(), make()
    assert a == b and not a != b
    change(b)
    assert a != b and not a == b


def test_equality_details():
    nan = korvo.VehicleState(yaw=math.nan)
    assert nan == korvo.VehicleState(yaw=math.nan)  # the same bits, unlike IEEE nan != nan
    assert korvo.VehicleState() != korvo.DriveInput()  # another type is never equal
    assert korvo.DriveInput() != (0.0, 0.0)
    # Read-only records compare too: diagnostics of one step, filled twice.
    model = korvo.VehicleModel.create(korvo.Tier.L2_DoubleTrack, korvo.VehicleParams())
    first, second = korvo.StepDiagnostics(), korvo.StepDiagnostics()
    for d in (first, second):
        model.step(korvo.VehicleState(), korvo.DriveInput(0.1, 2.0), 0.001, d)
    assert first == second != korvo.StepDiagnostics()
    with pytest.raises(TypeError, match="unhashable"):
        hash(korvo.VehicleParams())  # mutable values with == are unhashable


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trips_exactly(protocol):
    for record in exotic_records():
        back = pickle.loads(pickle.dumps(record, protocol))
        assert type(back) is type(record) and back == record, type(record).__name__
    state = exotic_records()[5]
    assert bits(pickle.loads(pickle.dumps(state, protocol)).yaw) == bits(NAN_PAYLOAD)


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_copies_are_equal_and_independent(duplicate):
    for record in exotic_records():
        twin = duplicate(record)
        assert twin == record and twin is not record
        name = next(n for n, kind in korvo._records.FIELDS[type(record)] if kind == "float")
        setattr(twin, name, 7.0)
        assert twin != record and getattr(record, name) != 7.0


def test_agent_specs_copy_and_pickle_with_their_policy():
    spec = korvo.AgentSpec(name="p", tier=korvo.Tier.L0_Kinematic, policy=drive_policy,
                           params=exotic_records()[4], initial_state=exotic_records()[5])
    for twin in (copy.copy(spec), copy.deepcopy(spec), pickle.loads(pickle.dumps(spec))):
        assert (twin.name, twin.tier, twin.policy) == ("p", korvo.Tier.L0_Kinematic, drive_policy)
        assert twin.params == spec.params and twin.initial_state == spec.initial_state
    built_in = korvo.AgentSpec(policy=korvo.step_steer())
    assert copy.deepcopy(built_in).policy is not None
    with pytest.raises(TypeError, match="built-in one .* pickle its parameters"):
        pickle.dumps(built_in)


def test_a_fresh_process_unpickles_records_without_importing_korvo_first():
    # What a worker process does: the pickle names the korvo reconstructor.
    records = exotic_records()
    code = textwrap.dedent("""\
        import pickle, sys
        records = pickle.loads(sys.stdin.buffer.read())
        sys.stdout.write(repr([repr(r) for r in records]))
    """)
    result = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(records),
                            capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode() == repr([repr(r) for r in records])


@pytest.mark.parametrize(
    "obj, text",
    [
        (korvo.TyreCoefficients(),
         "TyreCoefficients(mu_y0=1.1, mu_x0=1.2, k_mu=0.15, relax_length=0.08, shape_c=1.68, "
         "curvature_e=0.42)"),
        (korvo.SimulationConfig(dt=0.002),
         "SimulationConfig(dt=0.002, integrator=Integrator.RK4, master_seed=0, hash_stride=1, "
         "schema_version='')"),
        (korvo.StepSteerSpec(steer=-0.0, target_speed=0.1 + 0.2),
         "StepSteerSpec(target_speed=0.30000000000000004, steer=-0.0, t_step=1.0, "
         "speed_gain=4.0)"),
        (korvo.AgentSpec(name="a", policy=drive_policy),
         "AgentSpec(name='a', tier=Tier.L1_Bicycle, params=VehicleParams(mass=3.5, "
         "wheelbase=0.32, izz=0.05), initial_state=VehicleState(pos=(0, 0), yaw=0, "
         "vel_body=(0, 0), yaw_rate=0, steer=0), policy=<drive_policy>)"),
        (korvo.TrajectoryHash(), "TrajectoryHash('cbf29ce484222325')"),
        (korvo.Simulation(), "Simulation(agent_count=0, step_count=0, dt=0.001)"),
    ],
    ids=lambda o: type(o).__name__ if not isinstance(o, str) else "",
)
def test_reprs_of_records_that_had_none(obj, text):
    assert repr(obj) == text


def test_reprs_of_run_records():
    sim = korvo.make_conformance_run()
    sim.run(2)
    manifest = sim.manifest()
    assert repr(manifest) == (f"RunManifest(trajectory_hash='{sim.trajectory_hash()}', steps=2, "
                              "dt=0.001, integrator='rk4', agents=1)")
    agent = manifest.agents[0]
    assert repr(agent) == (f"AgentManifest(name='conformance', tier='L1_Bicycle', "
                           f"params_digest='{agent.params_digest}', seed={agent.seed})")
    assert repr(korvo.StepDiagnostics()).startswith(
        "StepDiagnostics(alpha=[0.0, 0.0, 0.0, 0.0], ")
    assert repr(korvo.StepDiagnostics()).endswith(", tier=Tier.L0_Kinematic)")


def test_a_type_checker_reads_the_package_api(tmp_path, mypy_errors):
    source = tmp_path / "use_package.py"
    source.write_text(textwrap.dedent("""\
        import pathlib
        import korvo
        config = korvo.SimulationConfig(dt=0.002, master_seed=7)
        sim = korvo.Simulation(config)
        spec = korvo.AgentSpec(name="a", tier=korvo.Tier.L2_DoubleTrack,
                               params=korvo.load_car("default"),
                               policy=lambda state, time, rng: korvo.DriveInput(0.1, 1.0))
        sim.add_agent(spec)
        state: korvo.VehicleState = sim.state(0)
        same: bool = state == korvo.VehicleState(yaw=0.5, omega_w=[0.0] * 4)
        written: pathlib.Path = korvo.save_car(sim.model(0).params, "car", name="mine")
        names: list[str] = korvo.cars()
        korvo.SimulationConfig(dt="fast")
        korvo.VehicleParams(mas=3.0)
        korvo.load_car(3)
    """))
    errors, output = mypy_errors(source)
    assert errors == ["use_package.py:13 arg-type]", "use_package.py:14 call-arg]",
                      "use_package.py:15 arg-type]"], output


# The package's public modules; what each exports is its public API.
PUBLIC_MODULES = ["korvo", "korvo.race", "korvo.race_directory", "korvo.arrays", "korvo.envs",
                  "korvo.sweep", "korvo.viewer", "korvo.league", "korvo.conformance",
                  "korvo.drivers.pure_pursuit", "korvo.drivers.gap_follower"]


def unannotated(qualname, function):
    """The parameters (and "return") of a Python function that carry no type."""
    signature = inspect.signature(function)
    missing = [name for name, p in signature.parameters.items()
               if p.annotation is inspect.Parameter.empty and name not in ("self", "cls")]
    if signature.return_annotation is inspect.Signature.empty and function.__name__ != "__init__":
        missing.append("return")
    return [f"{qualname}: {name}" for name in missing]


@pytest.mark.parametrize("module_name", PUBLIC_MODULES)
def test_the_public_api_is_annotated(module_name):
    # The native modules' names are typed by their stubs; these are the
    # package's own functions, and the public methods of its own classes.
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as e:
        pytest.skip(f"{module_name} needs {e.name}")
    # Without __all__, the public names the module defines (not those it imports).
    names = getattr(module, "__all__", [n for n, obj in vars(module).items() if n[0] != "_"
                                        and getattr(obj, "__module__", None) == module_name])
    missing = []
    for name in names:
        obj = getattr(module, name)
        if inspect.isfunction(obj) and obj.__module__.startswith("korvo"):
            missing += unannotated(f"{module_name}.{name}", obj)
        elif inspect.isclass(obj) and obj.__module__.startswith("korvo."):
            for attr, value in vars(obj).items():
                value = getattr(value, "__func__", value)
                if inspect.isfunction(value) and (not attr.startswith("_") or attr == "__init__"):
                    missing += unannotated(f"{module_name}.{name}.{attr}", value)
    assert missing == []


def test_the_package_type_checks(mypy_errors):
    # mypy over the package's sources with the repository's configuration
    # (pyproject.toml): the hints agree with the code and with the stubs.
    root = pathlib.Path(__file__).resolve().parents[3]
    errors, output = mypy_errors(root / "pyproject.toml", ["--config-file", "pyproject.toml"])
    assert errors == [], output


PACKAGE_NATIVE_TYPES = sorted(
    (obj for module in (korvo._world, korvo._native) for obj in vars(module).values()
     if isinstance(obj, type)),
    key=lambda t: t.__qualname__)


@pytest.mark.parametrize("cls", PACKAGE_NATIVE_TYPES + [korvo.Race], ids=lambda t: t.__qualname__)
def test_bare_new_of_the_package_types_is_refused(cls):
    # An instance from __new__ alone holds a C++ object that was never
    # constructed (a track of garbage points, a race stepping freed memory).
    with pytest.raises(TypeError, match=r"__new__\(\) alone would leave the object unconstructed"):
        cls.__new__(cls)


def test_the_package_race_is_still_built_by_calling_it():
    race = korvo.Race(korvo.Track.load("oval"), korvo.RaceConfig())
    race.add_car("a", korvo.Tier.L1_Bicycle)
    assert race.step(3) == 3
