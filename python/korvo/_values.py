"""Values users give by name or by number, read the same way across the package:
tiers and integrators by name, the settable fields of a record, numbers and seeds.

The checks raise TypeError for a value of the wrong type and ValueError for one
out of range, with a message that starts with the name of what was given; a
caller with an error type of its own (a scenario error, a car-file error)
wraps them.
"""

from __future__ import annotations

import difflib
import math
from typing import TYPE_CHECKING, Any, Iterable

import numpy as np

if TYPE_CHECKING:
    from . import _api as _k
else:
    import _korvo as _k

# Integrators by the texts the run manifest uses for them.
INTEGRATORS: dict[str, Any] = {
    "rk4": _k.Integrator.RK4,
    "semi_implicit_euler": _k.Integrator.SemiImplicitEuler,
}
INTEGRATOR_NAMES: dict[Any, str] = {member: text for text, member in INTEGRATORS.items()}

# Seeds and step counts are unsigned 64-bit.
SEED_LIMIT = 2**64


def tier_named(text: str) -> Any:
    """The tier by its full name (L1_Bicycle) or its level (L1), in any case; None
    for a text that names no tier."""
    for name, member in _k.Tier.__members__.items():
        if text.lower() in (name.lower(), name.split("_")[0].lower()):
            return member
    return None


def settable_fields(cls: type) -> list[str]:
    """The fields of a bound record class that can be written, in declaration order."""
    return [name for name, value in vars(cls).items()
            if isinstance(value, property) and value.fset is not None]


def describe(value: Any) -> str:
    """A value with its type, for a message: "str 'fast'"."""
    return f"{type(value).__name__} {value!r}"


def unknown(what: str, key: Any, known: Iterable[str]) -> str:
    """The message for a name that is not one of `known`, with the closest one as a hint."""
    known = list(known)
    close = difflib.get_close_matches(str(key), known, n=1)
    hint = f" (did you mean {close[0]!r}?)" if close else ""
    return f"unknown {what} {key!r}{hint}; known: {', '.join(known)}"


def to_double(value: Any) -> float:
    """A float, or an integer a double holds exactly, as a float.

    TypeError for anything else (a bool included: it is no number a user means);
    ValueError for an integer that would be rounded, since the run would then
    use another value than the one written down.
    """
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"not a number: {describe(value)}")
    if isinstance(value, (float, np.floating)):
        return float(value)
    if isinstance(value, (int, np.integer)):
        try:
            exact = float(value) == value
        except OverflowError:
            exact = False
        if not exact:
            raise ValueError(f"integer {value} is not exactly a double")
        return float(value)
    raise TypeError(f"not a number: {describe(value)}")


def number(name: str, value: Any, *, finite: bool = True) -> float:
    """`value` as a float; with `finite`, infinities and not-a-number are refused."""
    try:
        x = to_double(value)
    except TypeError:
        raise TypeError(f"{name} must be a number, got {describe(value)}") from None
    except ValueError as e:
        raise ValueError(f"{name}: {e}") from None
    if finite and not math.isfinite(x):
        raise ValueError(f"{name} must be a finite number, got {x!r}")
    return x


def whole(name: str, value: Any, minimum: int) -> int:
    """`value` as an int of at least `minimum`; an int or numpy integer, not a bool."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a whole number, got {describe(value)}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return int(value)


def seed(name: str, value: Any) -> int:
    """An unsigned 64-bit seed."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {describe(value)}")
    if not 0 <= value < SEED_LIMIT:
        raise ValueError(f"{name} must lie in [0, 2^64), got {value}")
    return int(value)
