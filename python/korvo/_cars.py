"""Car files: a VehicleParams as a car builder writes it down (docs/car_format.md).

A car is a directory holding ``car.toml``. `load_car` reads one (or a car shipped
with the package, by name), `save_car` writes one, `cars` lists the shipped ones.
"""

from __future__ import annotations

import os
import pathlib
import tomllib
from typing import TYPE_CHECKING, Any, Union

from ._files import write_atomic
from ._values import to_double

if TYPE_CHECKING:
    from . import _api as _k
else:
    import _korvo as _k

SCHEMA_VERSION = 1
CAR_FILE = "car.toml"
SHIPPED = pathlib.Path(__file__).resolve().parent / "cars"

PathLike = Union[str, "os.PathLike[str]"]

LAYOUTS = {"2WD_rear": _k.DriveLayout.RearWheelDrive,
           "2WD_front": _k.DriveLayout.FrontWheelDrive,
           "4WD": _k.DriveLayout.AllWheelDrive}
DIFFERENTIALS = {"open": _k.Differential.Open, "spool": _k.Differential.Spool,
                 "lsd": _k.Differential.Lsd}
PROVENANCES = {"provisional": _k.Provenance.Provisional,
               "identified": _k.Provenance.Identified,
               "measured": _k.Provenance.Measured}
ENUM_NAMES: dict[str, dict[str, Any]] = {
    "layout": LAYOUTS, "differential": DIFFERENTIALS, "provenance": PROVENANCES}

# (section, key, field of VehicleParams, unit, meaning). A field "tyre_front.x"
# is field x of that axle's TyreCoefficients. The order is the file's order.
TABLE: list[tuple[str, str, str, str, str]] = [
    ("chassis", "mass", "mass", "kg", "total mass"),
    ("chassis", "izz", "izz", "kg m^2", "yaw inertia"),
    ("chassis", "ixx", "ixx", "kg m^2", "roll inertia (reserved)"),
    ("chassis", "iyy", "iyy", "kg m^2", "pitch inertia (reserved)"),
    ("chassis", "lf", "lf", "m", "CoG to front axle"),
    ("chassis", "lr", "lr", "m", "CoG to rear axle"),
    ("chassis", "track_front", "track_front", "m", "front track width"),
    ("chassis", "track_rear", "track_rear", "m", "rear track width"),
    ("chassis", "h_cog", "h_cog", "m", "CoG height"),
    ("chassis", "wheel_radius", "wheel_radius", "m", "wheel radius"),
    ("chassis", "drag_coeff", "drag_coeff", "kg/m", "aerodynamic drag, 0.5 rho Cd A"),
    ("chassis", "roll_resist", "roll_resist", "-", "rolling-resistance coefficient"),
    ("steering", "steer_max", "steer_max", "rad", "road-wheel travel, symmetric"),
    ("steering", "steer_rate_max", "steer_rate_max", "rad/s", "servo slew limit"),
    ("steering", "steer_bandwidth", "steer_bandwidth", "rad/s", "servo natural frequency"),
    ("steering", "steer_damping", "steer_damping", "-", "servo damping ratio"),
    ("drivetrain", "layout", "layout", "-", '"2WD_rear", "2WD_front" or "4WD"'),
    ("drivetrain", "differential", "differential", "-", '"open", "spool" or "lsd"'),
    ("drivetrain", "lsd_preload", "lsd_preload", "N m", "limited-slip preload (lsd only)"),
    ("drivetrain", "drive_efficiency", "drive_efficiency", "-",
     "wheel power over battery power, (0, 1]"),
    ("esc", "torque_stall", "torque_stall", "N m",
     "total wheel torque at standstill, full throttle, nominal voltage"),
    ("esc", "omega_free", "omega_free", "rad/s", "wheel speed where drive torque reaches 0"),
    ("esc", "torque_per_amp", "torque_per_amp", "N m/A", "wheel torque per motor ampere"),
    ("esc", "current_max", "current_max", "A", "drive current limit"),
    ("esc", "regen_current_max", "regen_current_max", "A", "regen (brake) current limit"),
    ("esc", "accel_max", "accel_max", "m/s^2", "acceleration command bound"),
    ("esc", "decel_max", "decel_max", "m/s^2", "braking command bound, a magnitude"),
    ("esc", "v_max", "v_max", "m/s", "speed limit"),
    ("battery", "pack_nominal_v", "pack_nominal_v", "V", "voltage the ESC curve is stated at"),
    ("battery", "pack_v_full", "pack_v_full", "V", "open-circuit voltage when full"),
    ("battery", "pack_v_empty", "pack_v_empty", "V", "open-circuit voltage when empty"),
    ("battery", "pack_capacity_ah", "pack_capacity_ah", "A h", "capacity"),
    ("battery", "pack_internal_resistance", "pack_internal_resistance", "ohm",
     "internal resistance"),
    ("tyres", "c_kappa", "c_kappa", "N per unit slip", "longitudinal slip stiffness per tyre"),
    ("tyres", "mu_clip", "mu_clip", "-", "peak friction of the L1 linear tyre"),
    ("tyres", "v_eps", "v_eps", "m/s", "slip-angle speed floor (numerical)"),
]
for _axle, _suffix in (("front", "f"), ("rear", "r")):
    TABLE += [
        (f"tyres.{_axle}", "c_alpha", f"c_alpha_{_suffix}", "N/rad",
         "AXLE cornering stiffness (each tyre has half)"),
        (f"tyres.{_axle}", "mu_y0", f"tyre_{_axle}.mu_y0", "-", "peak lateral friction"),
        (f"tyres.{_axle}", "mu_x0", f"tyre_{_axle}.mu_x0", "-", "peak longitudinal friction"),
        (f"tyres.{_axle}", "k_mu", f"tyre_{_axle}.k_mu", "-", "load sensitivity exponent"),
        (f"tyres.{_axle}", "relax_length", f"tyre_{_axle}.relax_length", "m",
         "relaxation length"),
        (f"tyres.{_axle}", "shape_c", f"tyre_{_axle}.shape_c", "-", "Magic Formula C, above 1"),
        (f"tyres.{_axle}", "curvature_e", f"tyre_{_axle}.curvature_e", "-",
         "Magic Formula E, at most 1"),
    ]
# [car]: texts describing the car; only provenance reaches VehicleParams.
CAR_KEYS = {"name": "", "description": "", "source": ""}  # optional, with these defaults
SECTIONS = ["car", "chassis", "steering", "drivetrain", "esc", "battery", "tyres",
            "tyres.front", "tyres.rear"]
FIELD_KEY = {field: f"{section}.{key}" for section, key, field, _, _ in TABLE}
FIELD_KEY["provenance"] = "car.provenance"


class CarFileError(ValueError):
    """A car file that cannot be read: names the file, the key and the reason."""

    def __init__(self, path: PathLike, key: str, reason: str) -> None:
        self.path = os.fspath(path)
        self.key = key
        self.reason = reason
        where = f"{self.path}: {key}" if key else self.path
        super().__init__(f"{where}: {reason}")


def cars() -> list[str]:
    """Names of the cars shipped with korvo, for `load_car(name)`. All are
    provisional: plausible numbers, not measurements of a real car."""
    return sorted(p.name for p in SHIPPED.iterdir() if (p / CAR_FILE).is_file())


def car_path(path_or_name: PathLike) -> pathlib.Path:
    """The car.toml that `load_car` reads for this argument."""
    text = os.fspath(path_or_name)
    is_name = (isinstance(path_or_name, str) and os.sep not in text and "/" not in text
               and not text.endswith(".toml") and text not in ("", ".", ".."))
    if is_name and (SHIPPED / text / CAR_FILE).is_file():
        return SHIPPED / text / CAR_FILE
    path = pathlib.Path(text)
    return path if path.suffix == ".toml" else path / CAR_FILE


def _type_name(value: Any) -> str:
    return {bool: "boolean", int: "integer", float: "float", str: "string", dict: "table",
            list: "array"}.get(type(value), type(value).__name__)


def _number(path: pathlib.Path, key: str, value: Any) -> float:
    try:
        return to_double(value)
    except TypeError:
        raise CarFileError(path, key,
                           f"expected a number, got {_type_name(value)} {value!r}") from None
    except ValueError as e:
        raise CarFileError(path, key, str(e)) from None


def _choice(path: pathlib.Path, key: str, value: Any, names: dict[str, Any]) -> Any:
    if type(value) is not str:
        raise CarFileError(path, key, f"expected a string, got {_type_name(value)} {value!r}")
    if value not in names:
        choices = ", ".join(f'"{name}"' for name in names)
        raise CarFileError(path, key, f"unknown value {value!r}; expected one of {choices}")
    return names[value]


def _validation_key(params: _k.VehicleParams, reason: str) -> str:
    if reason.startswith("tyre "):
        alone = _k.VehicleParams()
        alone.tyre_front = params.tyre_front
        axle = "front" if alone.validate() == reason else "rear"
        return f"tyres.{axle}.{reason.split()[1]}"
    if reason.startswith("pack voltages"):
        return "battery.pack_nominal_v"
    return FIELD_KEY.get(reason.split()[0], "")


def load_car(path_or_name: PathLike) -> _k.VehicleParams:
    """A VehicleParams from a car: a directory holding car.toml, the path of a
    .toml file, or the name of a car shipped with korvo (`korvo.cars()`).

    Raises CarFileError (a ValueError) naming the file, the key and the reason
    for unknown or missing keys, values of the wrong type, an unsupported
    schema version and values that fail `VehicleParams.validate`, and
    FileNotFoundError when there is no such file.
    """
    path = car_path(path_or_name)
    try:
        with open(path, "rb") as f:
            document = tomllib.load(f)
    except FileNotFoundError:
        shipped = ", ".join(cars())
        raise FileNotFoundError(
            f"{path}: no car file here (a car is a directory holding {CAR_FILE}; "
            f"shipped cars: {shipped})") from None
    except tomllib.TOMLDecodeError as e:
        raise CarFileError(path, "", f"not valid TOML: {e}") from None
    except UnicodeDecodeError as e:
        raise CarFileError(path, "", f"not valid TOML: {e}") from None
    except RecursionError:
        raise CarFileError(path, "", "not valid TOML: nested too deeply") from None

    if "schema_version" not in document:
        raise CarFileError(path, "schema_version", "missing key")
    version = document["schema_version"]
    if type(version) is not int:
        raise CarFileError(path, "schema_version",
                           f"expected an integer, got {_type_name(version)} {version!r}")
    if version != SCHEMA_VERSION:
        raise CarFileError(path, "schema_version",
                           f"unsupported schema version {version}; this korvo reads "
                           f"version {SCHEMA_VERSION}")

    # Every table of the schema, as a flat {"section.key": value}.
    tables: dict[str, dict[str, Any]] = {}
    for name, value in document.items():
        if name == "schema_version":
            continue
        if name not in SECTIONS:
            raise CarFileError(path, name, "unknown key")
        if type(value) is not dict:
            raise CarFileError(path, name, f"expected a table, got {_type_name(value)}")
        tables[name] = value
    tyres = tables.get("tyres", {})
    for axle in ("front", "rear"):
        if axle in tyres:
            if type(tyres[axle]) is not dict:
                raise CarFileError(path, f"tyres.{axle}",
                                   f"expected a table, got {_type_name(tyres[axle])}")
            tables[f"tyres.{axle}"] = tyres[axle]
    for section in SECTIONS:
        if section not in tables:
            raise CarFileError(path, section, "missing table")

    known = {section: {key for s, key, _, _, _ in TABLE if s == section}
             for section in SECTIONS}
    known["car"] = set(CAR_KEYS) | {"provenance"}
    known["tyres"] |= {"front", "rear"}
    for section in SECTIONS:
        for key in tables[section]:
            if key not in known[section]:
                raise CarFileError(path, f"{section}.{key}", "unknown key")
        for key in sorted(known[section] - set(tables[section])):
            if section == "car" and key in CAR_KEYS or section == "tyres" and key in (
                    "front", "rear"):
                continue
            raise CarFileError(path, f"{section}.{key}", "missing key")
    for key in CAR_KEYS:
        value = tables["car"].get(key, "")
        if type(value) is not str:
            raise CarFileError(path, f"car.{key}",
                               f"expected a string, got {_type_name(value)} {value!r}")

    params = _k.VehicleParams()
    params.provenance = _choice(path, "car.provenance", tables["car"]["provenance"],
                                PROVENANCES)
    for section, key, field, _, _ in TABLE:
        value = tables[section][key]
        where = f"{section}.{key}"
        if field in ENUM_NAMES:
            value = _choice(path, where, value, ENUM_NAMES[field])
        else:
            value = _number(path, where, value)
        owner: Any = params
        if "." in field:
            axle, field = field.split(".")
            owner = getattr(params, axle)  # a view: writing it writes params
        setattr(owner, field, value)

    reason = params.validate()
    if reason is not None:
        key = _validation_key(params, reason)
        section, _, name = key.rpartition(".")
        shown = f"{tables[section][name]!r} is invalid: " if section in tables else ""
        raise CarFileError(path, key, f"{shown}{reason}")
    return params


def _toml_text(text: str) -> str:
    out = []
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f"\\u{ord(ch):04x}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def _toml_float(x: float) -> str:
    # repr round-trips every double; TOML spells the non-finite ones alike.
    return repr(x)


def _names_of(names: dict[str, Any], value: Any) -> str:
    for name, member in names.items():
        if member == value:
            return name
    raise ValueError(f"{value!r} has no name in a car file")


def save_car(params: _k.VehicleParams, path: PathLike, *, name: str | None = None,
             description: str = "", source: str = "") -> pathlib.Path:
    """Writes params as a car: `path` is the car directory (created if needed)
    or the path of a .toml file. Returns the path of the file written.

    Every double is written with repr, so `load_car` gives back the same bits
    and the same parameter digest. The file is replaced atomically: an
    existing car stays as it was if anything fails. Raises ValueError for
    parameters that fail `VehicleParams.validate`, since `load_car` would
    refuse them, and for texts that are not valid Unicode.
    """
    target = pathlib.Path(os.fspath(path))
    if target.suffix != ".toml":
        target = target / CAR_FILE
    reason = params.validate()
    if reason is not None:
        raise ValueError(f"{target}: not writing a car that fails validation: {reason}")
    if name is None:
        name = target.parent.name if target.name == CAR_FILE else target.stem
    lines = [
        "# korvo car description (docs/car_format.md). SI units, ISO 8855 signs.",
        f"schema_version = {SCHEMA_VERSION}",
        "",
        "[car]",
        f"name = {_toml_text(name)}",
        f"description = {_toml_text(description)}",
        "# provisional (plausible, not measured), identified (fitted) or measured",
        f"provenance = {_toml_text(_names_of(PROVENANCES, params.provenance))}",
        f"source = {_toml_text(source)}",
    ]
    section = None
    for table, key, field, unit, meaning in TABLE:
        if table != section:
            section = table
            lines += ["", f"[{table}]"]
        if field in ENUM_NAMES:
            value = _toml_text(_names_of(ENUM_NAMES[field], getattr(params, field)))
        elif "." in field:
            axle, sub = field.split(".")
            value = _toml_float(getattr(getattr(params, axle), sub))
        else:
            value = _toml_float(getattr(params, field))
        lines.append(f"{key} = {value}  # [{unit}] {meaning}")
    try:
        data = ("\n".join(lines) + "\n").encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{os.fsdecode(os.fsencode(target))}: the car's name, description or "
                         f"source is not valid Unicode text (a directory name that is not "
                         f"UTF-8 needs name=...)") from None
    target.parent.mkdir(parents=True, exist_ok=True)
    write_atomic(target, data)
    return target
