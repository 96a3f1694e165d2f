"""What `import korvo` adds to the records of `_korvo`.

The native classes stay as they are; this module installs Python methods on
them when the package is imported:

- keyword constructors: ``SimulationConfig(dt=0.002, master_seed=7)``. Each
  keyword is assigned exactly as the attribute of that name would be, after the
  library defaults; an unknown keyword or a value of the wrong type raises
  TypeError naming the keyword. The no-argument constructor is unchanged.
  `Vec3` and `DriveInput` keep the keyword constructors they already have.
- ``==`` comparing every field bit for bit: two records are equal when every
  double has the same bit pattern, so a NaN equals a NaN of the same bits and
  0.0 differs from -0.0. That is the equality the trajectory hash sees (equal
  states hash equally) rather than IEEE comparison. Records with ``==`` are
  mutable and so unhashable.
- `pickle`, `copy.copy` and `copy.deepcopy`, exact to the bit at every pickle
  protocol. A pickle refers to this module, so unpickling imports `korvo`.
- a ``repr`` for the records that have none, writing floats with Python's
  ``repr`` (which round-trips) and enumerations as ``Tier.L1_Bicycle``.

`AgentSpec` pickles and copies (its policy is pickled or copied as an object;
a built-in policy such as `step_steer`'s cannot be pickled) but has no ``==``,
since two callables cannot be compared for what they would do.
"""

from __future__ import annotations

import copy
import inspect
import struct
import types
from typing import Any, Callable

import _korvo as _k

# Kinds of field.
FLOAT = "float"
INT = "int"  # unsigned 64-bit
STR = "str"
BOOL = "bool"
FLOAT4 = "four floats"
BOOL4 = "four bools"
POLICY = "policy"
TIER_INT = "tier"  # StepDiagnostics.tier: read as a Tier member

_TYRE = [(name, FLOAT) for name in
         ("mu_y0", "mu_x0", "k_mu", "relax_length", "shape_c", "curvature_e")]

# Fields in the library record's declaration order (the order of the
# parameter digest and of the trajectory hash).
FIELDS: dict[Any, list[tuple[str, Any]]] = {
    _k.Vec3: [("x", FLOAT), ("y", FLOAT), ("z", FLOAT)],
    _k.TyreCoefficients: _TYRE,
    _k.MfLite: [(name, FLOAT) for name in ("b", "c", "e", "mu_y0", "mu_x0", "k_mu", "fz_nom")],
    _k.CombinedForce: [("fx", FLOAT), ("fy", FLOAT), ("saturated", BOOL)],
    _k.VehicleParams: [
        ("mass", FLOAT), ("izz", FLOAT), ("ixx", FLOAT), ("iyy", FLOAT), ("lf", FLOAT),
        ("lr", FLOAT), ("track_front", FLOAT), ("track_rear", FLOAT), ("h_cog", FLOAT),
        ("wheel_radius", FLOAT), ("c_alpha_f", FLOAT), ("c_alpha_r", FLOAT),
        ("mu_clip", FLOAT), ("tyre_front", _k.TyreCoefficients),
        ("tyre_rear", _k.TyreCoefficients), ("c_kappa", FLOAT), ("accel_max", FLOAT),
        ("decel_max", FLOAT), ("v_max", FLOAT), ("layout", _k.DriveLayout),
        ("differential", _k.Differential), ("lsd_preload", FLOAT), ("torque_stall", FLOAT),
        ("omega_free", FLOAT), ("torque_per_amp", FLOAT), ("drive_efficiency", FLOAT),
        ("current_max", FLOAT), ("regen_current_max", FLOAT), ("pack_nominal_v", FLOAT),
        ("pack_v_full", FLOAT), ("pack_v_empty", FLOAT), ("pack_capacity_ah", FLOAT),
        ("pack_internal_resistance", FLOAT), ("steer_max", FLOAT),
        ("steer_rate_max", FLOAT), ("steer_bandwidth", FLOAT), ("steer_damping", FLOAT),
        ("drag_coeff", FLOAT), ("roll_resist", FLOAT), ("provenance", _k.Provenance),
        ("v_eps", FLOAT),
    ],
    _k.VehicleState: [
        ("pos", _k.Vec3), ("yaw", FLOAT), ("pitch", FLOAT), ("roll", FLOAT),
        ("vel_body", _k.Vec3), ("rates", _k.Vec3), ("omega_w", FLOAT4), ("steer", FLOAT),
        ("steer_rate", FLOAT), ("soc", FLOAT), ("pack_v", FLOAT), ("Fz", FLOAT4),
        ("alpha_lag", FLOAT4),
    ],
    _k.DriveInput: [("steer_cmd", FLOAT), ("accel_cmd", FLOAT)],
    _k.StepDiagnostics: [
        ("alpha", FLOAT4), ("kappa", FLOAT4), ("fx", FLOAT4), ("fy", FLOAT4), ("fz", FLOAT4),
        ("tyre_saturated", BOOL4), ("alpha_front", FLOAT), ("alpha_rear", FLOAT),
        ("fy_front", FLOAT), ("fy_rear", FLOAT), ("fz_front", FLOAT), ("fz_rear", FLOAT),
        ("ax", FLOAT), ("ay", FLOAT), ("load_transfer_long", FLOAT),
        ("load_transfer_lat", FLOAT), ("drive_torque", FLOAT), ("pack_current", FLOAT),
        ("steer_saturated", BOOL), ("accel_saturated", BOOL), ("speed_saturated", BOOL),
        ("esc_saturated", BOOL), ("tier", TIER_INT),
    ],
    _k.SimulationConfig: [
        ("dt", FLOAT), ("integrator", _k.Integrator), ("master_seed", INT),
        ("hash_stride", INT), ("schema_version", STR),
    ],
    _k.AgentSpec: [
        ("name", STR), ("tier", _k.Tier), ("params", _k.VehicleParams),
        ("initial_state", _k.VehicleState), ("policy", POLICY),
    ],
    _k.StepSteerSpec: [(name, FLOAT) for name in ("target_speed", "steer", "t_step",
                                                    "speed_gain")],
    _k.ConformanceSpec: [
        ("tier", _k.Tier), ("integrator", _k.Integrator), ("dt", FLOAT), ("duration", FLOAT),
        ("initial_speed", FLOAT), ("seed", INT),
    ],
}

# Records whose constructor gains keywords (Vec3 and DriveInput have theirs).
KEYWORD_RECORDS: tuple[Any, ...] = (_k.TyreCoefficients, _k.MfLite, _k.VehicleParams,
                                    _k.VehicleState,
                   _k.SimulationConfig, _k.AgentSpec, _k.StepSteerSpec, _k.ConformanceSpec)
# Records that pickle and copy: every field is writable from Python.
PICKLED_RECORDS: tuple[Any, ...] = KEYWORD_RECORDS + (_k.Vec3, _k.DriveInput)
# Records compared bit for bit (read-only ones included).
COMPARED_RECORDS = tuple(cls for cls in FIELDS if cls is not _k.AgentSpec)
# Records whose text representation is specified by the module and kept.
NATIVE_REPRS = (_k.Vec3, _k.VehicleParams, _k.VehicleState, _k.DriveInput, _k.VehicleModel)

_DOUBLE = struct.Struct("<d")
_BITS = struct.Struct("<Q")


def _bits(x: float) -> int:
    return _BITS.unpack(_DOUBLE.pack(x))[0]


def _from_bits(b: int) -> float:
    return _DOUBLE.unpack(_BITS.pack(b))[0]


def _encode(obj: Any) -> tuple:
    """The record's fields as plain values, doubles as their 64-bit patterns:
    both the equality key and the pickled state."""
    out: list[Any] = []
    for name, kind in FIELDS[type(obj)]:
        value = getattr(obj, name)
        if kind is FLOAT:
            out.append(_bits(value))
        elif kind is FLOAT4:
            out.append(tuple(_bits(v) for v in value))
        elif kind is BOOL4:
            out.append(tuple(value))
        elif kind is TIER_INT or isinstance(kind, type) and kind not in FIELDS:
            out.append(int(value))  # an enumeration member
        elif isinstance(kind, type):
            out.append(_encode(value))
        else:
            out.append(value)
    return tuple(out)


def _decode_into(obj: Any, state: tuple) -> None:
    fields = FIELDS[type(obj)]
    if not isinstance(state, tuple) or len(state) != len(fields):
        raise ValueError(f"cannot restore a {type(obj).__name__} from {state!r}")
    for (name, kind), value in zip(fields, state):
        if kind is FLOAT:
            value = _from_bits(value)
        elif kind is FLOAT4:
            value = [_from_bits(v) for v in value]
        elif isinstance(kind, type) and kind in FIELDS:
            record = kind()
            _decode_into(record, value)
            value = record
        elif isinstance(kind, type):
            value = kind(value)
        setattr(obj, name, value)


def _restore(cls: type, state: tuple) -> Any:
    """Rebuilds a pickled record (the reconstructor pickles refer to)."""
    obj = cls()
    _decode_into(obj, state)
    return obj


def _reduce_ex(self: Any, protocol: int) -> tuple:
    if isinstance(self, _k.AgentSpec) and isinstance(self.policy, types.BuiltinFunctionType):
        raise TypeError("cannot pickle an AgentSpec whose policy is a built-in one (such as "
                        "step_steer's); pickle its parameters, e.g. the StepSteerSpec, and "
                        "set the policy again after unpickling")
    return (_restore, (type(self), _encode(self)))


def _copy(self: Any) -> Any:
    return _restore(type(self), _encode(self))


def _deepcopy(self: Any, memo: dict) -> Any:
    return _restore(type(self), copy.deepcopy(_encode(self), memo))


def _eq(self: Any, other: Any) -> Any:
    if type(other) is not type(self):
        return NotImplemented
    return _encode(self) == _encode(other)


def _ne(self: Any, other: Any) -> Any:
    result = _eq(self, other)
    return result if result is NotImplemented else not result


def _text(value: Any) -> str:
    if isinstance(value, (int, float, str, list, tuple, bool)) or value is None:
        return repr(value)
    if type(value) in FIELDS or type(value) in NATIVE_REPRS:
        return repr(value)
    if hasattr(type(value), "__members__"):
        return f"{type(value).__name__}.{value.name}"
    return repr(value)


def _field_repr(self: Any) -> str:
    parts = []
    for name, kind in FIELDS[type(self)]:
        value = getattr(self, name)
        if kind is POLICY and value is not None:
            if isinstance(value, types.BuiltinFunctionType):
                text = "built-in policy"
            else:
                text = getattr(value, "__qualname__", None) or type(value).__name__
            parts.append(f"{name}=<{text}>")
        else:
            parts.append(f"{name}={_text(value)}")
    return f"{type(self).__name__}({', '.join(parts)})"


def _attribute_repr(*names: str) -> Callable[[Any], str]:
    def __repr__(self: Any) -> str:
        parts = ", ".join(f"{name}={_text(getattr(self, name))}" for name in names)
        return f"{type(self).__name__}({parts})"
    return __repr__


def _simulation_repr(self: Any) -> str:
    return (f"Simulation(agent_count={self.agent_count}, step_count={self.step_count}, "
            f"dt={self.dt!r})")


def _run_manifest_repr(self: Any) -> str:
    return (f"RunManifest(trajectory_hash={self.trajectory_hash!r}, steps={self.steps}, "
            f"dt={self.dt!r}, integrator={self.integrator!r}, agents={len(self.agents)})")


def _hash_repr(self: Any) -> str:
    return f"TrajectoryHash({self.hex()!r})"


_KIND_TEXT = {FLOAT: "a float", INT: "a non-negative int", STR: "a str",
              FLOAT4: "a sequence of four floats", POLICY: "a callable or None"}


def _keyword_init(cls: Any) -> None:
    native = cls.__init__
    kinds = dict(FIELDS[cls])
    defaults = cls()

    def __init__(self: Any, *args: Any, **kwargs: Any) -> None:
        for name in kwargs:
            if name not in kinds:
                raise TypeError(f"{cls.__name__}() got an unexpected keyword argument {name!r}")
        native(self, *args)
        for name, value in kwargs.items():
            try:
                setattr(self, name, value)
            except TypeError:
                kind = kinds[name]
                wanted = _KIND_TEXT.get(kind) or f"a {kind.__name__}"
                raise TypeError(f"{cls.__name__}() argument {name!r} must be {wanted}, "
                                f"not {type(value).__name__}") from None

    __init__.__qualname__ = f"{cls.__name__}.__init__"
    __init__.__doc__ = (
        f"{cls.__name__}(**fields): the library defaults, then each keyword assigned to the "
        f"attribute of that name ({', '.join(kinds)}). An unknown keyword or a value of the "
        "wrong type raises TypeError.")
    params = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_ONLY)]
    params += [inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY,
                                 default=getattr(defaults, name)) for name in kinds]
    # setattr: a type checker rejects a new attribute on a function object.
    setattr(__init__, "__signature__", inspect.Signature(params))  # noqa: B010
    _set(cls, __init__=__init__)


_installed = False


def install() -> None:
    """Installs the methods above on the classes of `_korvo` (idempotent)."""
    global _installed
    if _installed:
        return
    _installed = True
    for cls in KEYWORD_RECORDS:
        _keyword_init(cls)
    for cls in PICKLED_RECORDS:
        _set(cls, __reduce_ex__=_reduce_ex, __reduce__=lambda self: _reduce_ex(self, 2),
             __deepcopy__=_deepcopy)
        if "__copy__" not in cls.__dict__:  # VehicleState has its own
            _set(cls, __copy__=_copy)
    for cls in COMPARED_RECORDS:
        _set(cls, __eq__=_eq, __ne__=_ne, __hash__=None)
    for cls in FIELDS:
        if cls not in NATIVE_REPRS:
            _set(cls, __repr__=_field_repr)
    _set(_k.AgentManifest, __repr__=_attribute_repr("name", "tier", "params_digest", "seed"))
    _set(_k.RunManifest, __repr__=_run_manifest_repr)
    _set(_k.Simulation, __repr__=_simulation_repr)
    _set(_k.TrajectoryHash, __repr__=_hash_repr)


def _set(cls: type, **methods: Any) -> None:
    for name, method in methods.items():
        setattr(cls, name, method)
