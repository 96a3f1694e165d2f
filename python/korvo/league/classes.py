"""Car classes: the competition legality of a car, beyond the physical `validate`.

A class is a TOML file (docs/league.md) of rules on `VehicleParams`: bounds on
any numeric field or on a few derived quantities, drive layouts (or other
choices) it allows, and fields whose value it fixes. `check_car` reports every
rule a car breaks, each with the field, the limit and the car's value.
"""

from __future__ import annotations

import math
import os
import pathlib
import tomllib
from dataclasses import dataclass
from typing import Any, Callable

from korvo import _cars, _values

SCHEMA_VERSION = 1
SHIPPED = pathlib.Path(__file__).resolve().parent.parent / "classes"

# Full-charge voltage of one lithium-polymer cell [V]: a pack's cell count is
# its full voltage over this, rounded up.
LIPO_CELL_FULL_V = 4.2

# Numeric fields of VehicleParams with their units, by field name
# ("tyre_front.mu_y0" for a field of an axle's tyre).
UNITS: dict[str, str] = {field: unit for _, _, field, unit, _ in _cars.TABLE
                         if field not in _cars.ENUM_NAMES}
# Fields that take a name (the car file's names: "4WD", "spool", ...).
CHOICES: dict[str, dict[str, Any]] = dict(_cars.ENUM_NAMES)


def _field(params: Any, field: str) -> Any:
    owner = params
    for part in field.split("."):
        owner = getattr(owner, part)
    return owner


# Quantities a class may bound that are not single fields: (unit, meaning, value).
DERIVED: dict[str, tuple[str, str, Callable[[Any], float]]] = {
    "wheelbase": ("m", "lf + lr", lambda p: p.lf + p.lr),
    "track_width": ("m", "wider of the two track widths",
                    lambda p: max(p.track_front, p.track_rear)),
    "pack_cells": ("cells", f"pack_v_full over {LIPO_CELL_FULL_V} V per cell, rounded up",
                   lambda p: math.ceil(p.pack_v_full / LIPO_CELL_FULL_V - 1e-9)),
    "tyre_mu": ("-", "highest peak friction of the four tyre coefficients",
                lambda p: max(p.tyre_front.mu_y0, p.tyre_front.mu_x0,
                              p.tyre_rear.mu_y0, p.tyre_rear.mu_x0)),
}


class ClassFileError(ValueError):
    """A class file that cannot be read: names the file, the key and the reason."""

    def __init__(self, where: str, key: str, reason: str) -> None:
        self.key = key
        self.reason = reason
        super().__init__(f"{where}: {key}: {reason}" if key else f"{where}: {reason}")


@dataclass(frozen=True)
class Violation:
    """One broken rule: the field, the rule ("min", "max", "fixed", "allowed"),
    the limit and the car's value."""

    field: str
    rule: str
    limit: Any
    value: Any

    def __str__(self) -> str:
        unit = UNITS.get(self.field) or DERIVED.get(self.field, ("",))[0]
        unit = f" {unit}" if unit and unit != "-" else ""
        if (isinstance(self.value, int) and isinstance(self.limit, float)
                and self.limit.is_integer()):
            return str(Violation(self.field, self.rule, int(self.limit), self.value))
        if self.rule == "min":
            return f"{self.field} = {self.value!r}{unit} is below the minimum {self.limit!r}{unit}"
        if self.rule == "max":
            return f"{self.field} = {self.value!r}{unit} is above the maximum {self.limit!r}{unit}"
        if self.rule == "fixed":
            return f"{self.field} = {self.value!r}{unit} must be {self.limit!r}{unit}"
        allowed = ", ".join(repr(x) for x in self.limit)
        return f"{self.field} = {self.value!r} is not allowed; allowed: {allowed}"


@dataclass(frozen=True)
class CarClass:
    """A parsed class file. bounds: {quantity: (min or None, max or None)};
    allowed: {choice field: names}; fixed: {numeric field: value}."""

    name: str
    description: str
    source: str
    bounds: dict[str, tuple[float | None, float | None]]
    allowed: dict[str, tuple[str, ...]]
    fixed: dict[str, float]
    text: str

    def check(self, params: Any) -> list[Violation]:
        """Every rule `params` breaks, in the file's order: bounds, choices, fixed values."""
        out: list[Violation] = []
        for quantity, (low, high) in self.bounds.items():
            value = (DERIVED[quantity][2](params) if quantity in DERIVED
                     else _field(params, quantity))
            # A NaN fails both bounds; validate refuses it before a class sees it.
            if low is not None and not value >= low:
                out.append(Violation(quantity, "min", low, value))
            if high is not None and not value <= high:
                out.append(Violation(quantity, "max", high, value))
        for field, names in self.allowed.items():
            value = _cars._names_of(CHOICES[field], _field(params, field))
            if value not in names:
                out.append(Violation(field, "allowed", names, value))
        for field, want in self.fixed.items():
            value = _field(params, field)
            if not (value == want and math.copysign(1.0, value) == math.copysign(1.0, want)):
                out.append(Violation(field, "fixed", want, value))
        return out


def check_car(params: Any, car_class: CarClass) -> list[Violation]:
    """Every rule of `car_class` that `params` breaks (empty when the car is legal)."""
    return car_class.check(params)


def _flatten(table: dict[str, Any], prefix: str = "") -> dict[str, Any]:
    """{"tyre_front": {"mu_y0": x}} as {"tyre_front.mu_y0": x}; a bound's own table
    ({"min": .., "max": ..}) is a leaf."""
    out: dict[str, Any] = {}
    for key, value in table.items():
        name = f"{prefix}{key}"
        if isinstance(value, dict) and not (set(value) <= {"min", "max"} and value):
            out.update(_flatten(value, name + "."))
        else:
            out[name] = value
    return out


def _number(where: str, key: str, value: Any) -> float:
    try:
        return _values.number(key, value, finite=False)
    except (TypeError, ValueError) as exc:
        raise ClassFileError(where, key, str(exc).removeprefix(key).lstrip(": ")) from None


def parse_class(text: str, where: str = "<class>") -> CarClass:
    """A CarClass from the text of a class file; ClassFileError names what is wrong."""
    try:
        doc = tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        raise ClassFileError(where, "", f"not valid TOML: {exc}") from None
    if doc.get("schema_version") != SCHEMA_VERSION:
        raise ClassFileError(where, "schema_version", f"expected {SCHEMA_VERSION}, got "
                             f"{doc.get('schema_version')!r}")
    unknown = set(doc) - {"schema_version", "class", "bounds", "allowed", "fixed"}
    if unknown:
        raise ClassFileError(where, sorted(unknown)[0], "unknown key")
    for section in ("class", "bounds", "allowed", "fixed"):
        if type(doc.get(section, {})) is not dict:
            raise ClassFileError(where, section, "expected a table")
    head = doc.get("class", {})
    for key in head:
        if key not in ("name", "description", "source"):
            raise ClassFileError(where, f"class.{key}", "unknown key")
        if type(head[key]) is not str:
            raise ClassFileError(where, f"class.{key}", "expected a string")
    name = head.get("name", "")
    if not name:
        raise ClassFileError(where, "class.name", "missing")

    bounds: dict[str, tuple[float | None, float | None]] = {}
    for key, rule in _flatten(doc.get("bounds", {})).items():
        where_key = f"bounds.{key}"
        if key not in UNITS and key not in DERIVED:
            raise ClassFileError(where, where_key, "not a numeric VehicleParams field nor one of "
                                 + ", ".join(DERIVED))
        if type(rule) is not dict or not rule or set(rule) - {"min", "max"}:
            raise ClassFileError(where, where_key, "expected a table with min and/or max")
        low = _number(where, f"{where_key}.min", rule["min"]) if "min" in rule else None
        high = _number(where, f"{where_key}.max", rule["max"]) if "max" in rule else None
        if any(v is not None and math.isnan(v) for v in (low, high)):
            raise ClassFileError(where, where_key, "a bound is NaN")
        if low is not None and high is not None and low > high:
            raise ClassFileError(where, where_key, f"min {low!r} is above max {high!r}")
        bounds[key] = (low, high)

    allowed: dict[str, tuple[str, ...]] = {}
    for key, names in doc.get("allowed", {}).items():
        where_key = f"allowed.{key}"
        if key not in CHOICES:
            raise ClassFileError(where, where_key, "not one of " + ", ".join(CHOICES))
        names = [names] if type(names) is str else names
        if type(names) is not list or not names or any(n not in CHOICES[key] for n in names):
            raise ClassFileError(where, where_key, "expected names from "
                                 + ", ".join(repr(n) for n in CHOICES[key]))
        allowed[key] = tuple(names)

    fixed: dict[str, float] = {}
    for key, value in _flatten(doc.get("fixed", {})).items():
        if key not in UNITS:
            raise ClassFileError(where, f"fixed.{key}", "not a numeric VehicleParams field")
        fixed[key] = _number(where, f"fixed.{key}", value)

    return CarClass(name=name, description=head.get("description", ""),
                    source=head.get("source", ""), bounds=bounds, allowed=allowed,
                    fixed=fixed, text=text)


def shipped_classes() -> list[str]:
    """Names of the classes shipped with korvo."""
    return sorted(p.stem for p in SHIPPED.glob("*.toml"))


def load_class(path_or_name: str | os.PathLike[str]) -> CarClass:
    """A class from a TOML file, or one shipped with korvo by name."""
    text = os.fspath(path_or_name)
    path = SHIPPED / f"{text}.toml" if text in shipped_classes() else pathlib.Path(text)
    try:
        data = path.read_bytes()
    except OSError as exc:
        raise FileNotFoundError(f"{text}: no class file or shipped class of that name "
                                f"(shipped: {', '.join(shipped_classes())}): "
                                f"{exc.strerror}") from None
    try:
        return parse_class(data.decode("utf-8"), str(path))
    except UnicodeDecodeError as exc:
        raise ClassFileError(str(path), "", f"not UTF-8: {exc}") from None
