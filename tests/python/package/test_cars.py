"""Car files: load_car, save_car and the cars shipped with the package."""

import math
import os
import pathlib
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import korvo


def digest(params):
    """The parameter digest a run manifest records for params."""
    sim = korvo.Simulation()
    sim.add_agent(korvo.AgentSpec(params=params))
    return sim.manifest().agents[0].params_digest


def bits(x):
    return struct.pack("<d", x)


DEFAULT_TEXT = korvo.car_path("default").read_text()


def test_the_default_car_is_the_library_default_bit_for_bit():
    assert korvo.load_car("default") == korvo.VehicleParams()
    assert digest(korvo.load_car("default")) == digest(korvo.VehicleParams())


def test_shipped_cars_load_and_are_provisional():
    assert korvo.cars() == ["buggy_2wd", "default", "touring_4wd"]
    layouts = set()
    for name in korvo.cars():
        params = korvo.load_car(name)
        assert params.validate() is None
        assert params.provenance == korvo.Provenance.Provisional
        assert 'provenance = "provisional"' in korvo.car_path(name).read_text()
        layouts.add(params.layout)
        model = korvo.VehicleModel.create(korvo.Tier.L2_DoubleTrack, params)
        state = korvo.VehicleState()
        for _ in range(200):
            model.step(state, korvo.DriveInput(0.2, 3.0), 0.001)
        assert math.isfinite(state.pos.x) and state.vx > 0.0
    assert korvo.DriveLayout.AllWheelDrive in layouts


@pytest.mark.parametrize("name", korvo.cars())
def test_save_then_load_keeps_every_bit_and_the_digest(tmp_path, name):
    params = korvo.load_car(name)
    written = korvo.save_car(params, tmp_path / name)
    assert written == tmp_path / name / "car.toml"
    back = korvo.load_car(tmp_path / name)
    assert back == params and digest(back) == digest(params)


def test_awkward_doubles_round_trip(tmp_path):
    params = korvo.VehicleParams(
        mass=0.1 + 0.2, lsd_preload=5e-324, v_max=math.inf, drag_coeff=-0.0,
        current_max=1.7976931348623157e308, c_kappa=1e-7, pack_v_full=12.600000000000001,
        differential=korvo.Differential.Spool, layout=korvo.DriveLayout.FrontWheelDrive,
        provenance=korvo.Provenance.Identified)
    params.tyre_front.curvature_e = -1e22
    path = korvo.save_car(params, tmp_path / "odd.toml", description='quote " and \\ and \n')
    back = korvo.load_car(path)
    assert back == params and digest(back) == digest(params)
    assert bits(back.drag_coeff) == bits(-0.0)


@settings(max_examples=60, deadline=None)
@given(mass=st.floats(min_value=5e-324, allow_infinity=True),
       steer_max=st.floats(min_value=5e-324, max_value=1.5707963267948963),
       k_mu=st.floats(min_value=0.0, max_value=1e300))
def test_any_valid_double_round_trips(tmp_path_factory, mass, steer_max, k_mu):
    params = korvo.VehicleParams(mass=mass, steer_max=steer_max)
    params.tyre_rear.k_mu = k_mu
    path = korvo.save_car(params, tmp_path_factory.mktemp("car"))
    assert korvo.load_car(path.parent) == params


def test_a_car_is_found_by_directory_file_or_name(tmp_path, monkeypatch):
    korvo.save_car(korvo.load_car("touring_4wd"), tmp_path / "mine")
    expected = korvo.load_car("touring_4wd")
    for where in (tmp_path / "mine", str(tmp_path / "mine"), tmp_path / "mine" / "car.toml"):
        assert korvo.load_car(where) == expected
    # A bare word names a shipped car before a directory of that name.
    monkeypatch.chdir(tmp_path)
    assert korvo.load_car("mine") == expected
    korvo.save_car(korvo.VehicleParams(mass=1.0), tmp_path / "default")
    assert korvo.load_car("default") == korvo.VehicleParams()
    assert korvo.load_car("./default") == korvo.VehicleParams(mass=1.0)


def test_save_refuses_parameters_that_fail_validation(tmp_path):
    with pytest.raises(ValueError, match=r"car\.toml: not writing a car that fails validation: "
                                         r"mass must be positive \[kg\]"):
        korvo.save_car(korvo.VehicleParams(mass=0.0), tmp_path)
    assert not (tmp_path / "car.toml").exists()


def test_a_failed_save_leaves_the_car_that_was_there(tmp_path):
    # A directory name that is not UTF-8 cannot be the car's name; writing
    # used to truncate car.toml before finding out.
    car = tmp_path / os.fsdecode(b"car\xff")
    korvo.save_car(korvo.VehicleParams(), car, name="good")
    before = (car / "car.toml").read_bytes()
    with pytest.raises(ValueError, match="not valid Unicode text"):
        korvo.save_car(korvo.VehicleParams(mass=2.0), car)
    assert (car / "car.toml").read_bytes() == before
    assert sorted(p.name for p in car.iterdir()) == ["car.toml"]


def edit(old, new):
    assert old in DEFAULT_TEXT, old
    return DEFAULT_TEXT.replace(old, new, 1)


# (case, file text, key named, reason)
ERRORS = [
    ("unknown key", edit("mass = 3.5", "mass = 3.5\nmasss = 3.5"), "chassis.masss",
     "unknown key"),
    ("unknown table", DEFAULT_TEXT + "\n[engine]\nrpm = 1.0\n", "engine", "unknown key"),
    ("unknown tyre key", edit("c_alpha = 455.0", "c_alpha = 455.0\nc_beta = 1.0"),
     "tyres.rear.c_beta", "unknown key"),
    ("missing key", edit("izz = 0.05", ""), "chassis.izz", "missing key"),
    ("missing provenance", edit('provenance = "provisional"', ""), "car.provenance",
     "missing key"),
    ("missing table", DEFAULT_TEXT.split("[battery]")[0] + "[tyres]" +
     DEFAULT_TEXT.split("[tyres]")[1], "battery", "missing table"),
    ("string for a number", edit("mass = 3.5", 'mass = "3.5"'), "chassis.mass",
     "expected a number, got string '3.5'"),
    ("boolean for a number", edit("lf = 0.16", "lf = true"), "chassis.lf",
     "expected a number, got boolean True"),
    ("integer too big for a double", edit("lr = 0.16", "lr = 9007199254740993"), "chassis.lr",
     "integer 9007199254740993 is not exactly a double"),
    ("number for a layout", edit('layout = "2WD_rear"', "layout = 0"), "drivetrain.layout",
     "expected a string, got integer 0"),
    ("unknown layout", edit('layout = "2WD_rear"', 'layout = "RWD"'), "drivetrain.layout",
     "unknown value 'RWD'; expected one of \"2WD_rear\", \"2WD_front\", \"4WD\""),
    ("unknown provenance", edit('provenance = "provisional"', 'provenance = "guessed"'),
     "car.provenance", "unknown value 'guessed'"),
    ("table for a value", edit("steer_max = 0.4", "steer_max = { deg = 22.9 }"),
     "steering.steer_max", "expected a number, got table"),
    ("value for a table", "schema_version = 1\nchassis = 3\n", "chassis",
     "expected a table, got integer"),
    ("text that is not a string", edit('name = "default"', "name = 3"), "car.name",
     "expected a string, got integer 3"),
    ("invalid value", edit("mass = 3.5", "mass = -1.0"), "chassis.mass",
     "-1.0 is invalid: mass must be positive [kg]"),
    ("degrees", edit("steer_max = 0.4", "steer_max = 22.9"), "steering.steer_max",
     "22.9 is invalid: steer_max must be below pi/2 [rad]; degrees are not SI"),
    ("invalid rear tyre", DEFAULT_TEXT[::-1].replace("86.1 = c_epahs", "0.1 = c_epahs", 1)[::-1],
     "tyres.rear.shape_c", "1.0 is invalid: tyre shape_c must exceed 1 [-]"),
    ("invalid front tyre", edit("shape_c = 1.68", "shape_c = 1.0"), "tyres.front.shape_c",
     "1.0 is invalid: tyre shape_c must exceed 1 [-]"),
    ("invalid axle stiffness", edit("c_alpha = 420.0", "c_alpha = 0.0"), "tyres.front.c_alpha",
     "0.0 is invalid: c_alpha_f must be positive [N/rad]"),
    ("nan", edit("v_eps = 0.5", "v_eps = nan"), "tyres.v_eps",
     "nan is invalid: v_eps must be positive [m/s]"),
    ("voltages out of order", edit("pack_v_empty = 9.9", "pack_v_empty = 11.5"),
     "battery.pack_nominal_v", "11.1 is invalid: pack voltages must be ordered"),
    ("newer schema", edit("schema_version = 1", "schema_version = 2"), "schema_version",
     "unsupported schema version 2; this korvo reads version 1"),
    ("schema version as text", edit("schema_version = 1", 'schema_version = "1"'),
     "schema_version", "expected an integer, got string '1'"),
    ("no schema version", edit("schema_version = 1", ""), "schema_version", "missing key"),
    ("not TOML", edit("mass = 3.5", "mass = = 3.5"), "", "not valid TOML: "),
    ("nested too deeply", "a = " + "[" * 100_000 + "]" * 100_000, "",
     "not valid TOML: nested too deeply"),
]


@pytest.mark.parametrize("text, key, reason", [case[1:] for case in ERRORS],
                         ids=[case[0] for case in ERRORS])
def test_load_errors_name_the_file_the_key_and_the_reason(tmp_path, text, key, reason):
    path = tmp_path / "car.toml"
    path.write_text(text)
    with pytest.raises(korvo.CarFileError) as info:
        korvo.load_car(tmp_path)
    where = f"{path}: {key}: " if key else f"{path}: "
    assert str(info.value).startswith(where + reason), str(info.value)
    assert isinstance(info.value, ValueError)
    assert (info.value.path, info.value.key) == (str(path), key)


def test_a_missing_car_names_the_file_and_the_shipped_cars(tmp_path):
    for where in ("no_such_car", tmp_path / "nothing"):
        with pytest.raises(FileNotFoundError) as info:
            korvo.load_car(where)
        expected = pathlib.Path(where) / "car.toml"
        assert str(info.value).startswith(f"{expected}: no car file here (a car is a directory "
                                          "holding car.toml; shipped cars: buggy_2wd, default, "
                                          "touring_4wd)")


def test_the_format_document_lists_every_key_with_its_unit():
    document = (pathlib.Path(__file__).resolve().parents[3] / "docs" / "car_format.md").read_text()
    rows = [f"| `{section}` | `{key}` | `{field}` | {unit} |"
            for section, key, field, unit, _ in korvo._cars.TABLE]
    assert [row for row in rows if row not in document] == []
    # Every field of VehicleParams has exactly one key ([car] holds provenance).
    leaves = []
    for name, kind in korvo._records.FIELDS[korvo.VehicleParams]:
        if kind is korvo.TyreCoefficients:
            leaves += [f"{name}.{sub}" for sub, _ in korvo._records.FIELDS[kind]]
        elif name != "provenance":
            leaves.append(name)
    assert sorted(field for _, _, field, _, _ in korvo._cars.TABLE) == sorted(leaves)


@settings(max_examples=300, deadline=None)
@given(data=st.data())
def test_fuzzed_car_files_load_or_name_the_problem(tmp_path_factory, data):
    # Whatever a car file holds, load_car gives a car or a CarFileError.
    lines = DEFAULT_TEXT.splitlines(keepends=True)
    how = data.draw(st.sampled_from(["drop", "value", "bytes", "line"]))
    at = data.draw(st.integers(0, len(lines) - 1))
    if how == "drop":
        del lines[at]
    elif how == "value" and "=" in lines[at]:
        key = lines[at].split("=")[0]
        value = data.draw(st.one_of(
            st.integers(), st.floats().map(repr), st.text(max_size=12).map(repr),
            st.sampled_from(["inf", "nan", "-0.0", "true", "[1, 2]", "{ a = 1 }", '"4WD"',
                             "1979-05-27", "0x10", "1_000"])))
        lines[at] = f"{key}= {value}\n"
    elif how == "bytes":
        blob = "".join(lines).encode()
        cut = data.draw(st.integers(0, len(blob)))
        blob = blob[:cut] + data.draw(st.binary(max_size=6)) + blob[cut:]
        path = tmp_path_factory.mktemp("car") / "car.toml"
        path.write_bytes(blob)
        lines = None
    else:
        lines.insert(at, data.draw(st.text(max_size=30)) + "\n")
    if lines is not None:
        path = tmp_path_factory.mktemp("car") / "car.toml"
        path.write_text("".join(lines), encoding="utf-8", errors="surrogatepass")
    try:
        params = korvo.load_car(path)
    except korvo.CarFileError as e:
        assert str(e).startswith(str(path))
    else:
        assert params.validate() is None
