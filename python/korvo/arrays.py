"""numpy in and out: records as structured arrays, recorded runs, the input log
as one block of memory, many states stepped in one call, and batch policies.

The arrays hold the C++ records byte for byte: a row of `state_dtype` is a
`VehicleState` (28 doubles, 224 bytes, fields in declaration order, vectors as
sub-arrays) and a row of `input_dtype` a `DriveInput` (16 bytes). The loops run
in C++ (`korvo._native`); nothing here costs a Python object per agent-step.

`run`, `record`, `replay` (from an array) and `step_many` run without the
interpreter lock, so other Python threads run meanwhile, and take `threads`
to spread one call's models over several threads (None: one per core); the
results are the same bit for bit for every number. Meanwhile the simulation
is in use: any other use of it, or of a view of it (`sim.state(0)`), from
another thread raises RuntimeError. The arrays handed in are not guarded:
do not write to them from another thread during the call. A simulation with a
Python (or batch) policy runs with the lock held, as `Simulation.run` does.
"""

from __future__ import annotations

import dataclasses
import io
import operator
import os
from typing import TYPE_CHECKING, Callable, Sequence

import numpy as np

from korvo import _native
from korvo._files import write_atomic
from korvo._progress import Progress

if TYPE_CHECKING:
    # The classes as `import korvo` leaves them (with keyword constructors).
    from korvo._api import DriveInput, Rng, Simulation, VehicleModel

#: A `VehicleState` as a numpy record: pos (3,), yaw, pitch, roll, vel_body (3,),
#: rates (3,), omega_w (4,), steer, steer_rate, soc, pack_v, Fz (4,),
#: alpha_lag (4,), all float64, at the C++ record's offsets.
state_dtype: np.dtype = _native.state_dtype
#: A `DriveInput` as a numpy record: steer_cmd [rad], accel_cmd [m/s^2].
input_dtype: np.dtype = _native.input_dtype
#: A `StepDiagnostics` as a numpy record: alpha, kappa, fx, fy, fz (4,) per wheel,
#: tyre_saturated (4,) bool, the axle and body figures (alpha_front ... ax, ay,
#: ..., pack_current) float64, the four saturation flags bool and tier int32,
#: at the C++ record's offsets (272 bytes, padding included).
diagnostics_dtype: np.dtype = _native.diagnostics_dtype

__all__ = [
    "Trajectory",
    "diagnostics_dtype",
    "input_dtype",
    "input_log",
    "record",
    "replay",
    "run",
    "set_batch_policy",
    "state_dtype",
    "states_from",
    "step_many",
]


@dataclasses.dataclass(eq=False)
class Trajectory:
    """A recorded run: row k is what the simulation held after its k-th recorded step.

    t: (steps,) float64, the simulation time after each step [s].
    states: (steps, agents) of `state_dtype`, every agent's state after each step.
    inputs: (steps, agents) of `input_dtype`, the inputs applied in each step.
    diagnostics: (steps, agents) of `diagnostics_dtype`, what each step reported
    of each agent (lateral acceleration, slip, saturation, ...), or None when
    not recorded.
    """

    t: np.ndarray
    states: np.ndarray
    inputs: np.ndarray
    diagnostics: np.ndarray | None = None

    def __post_init__(self):
        steps = len(self.t)
        if self.t.dtype != np.float64 or self.t.ndim != 1:
            raise ValueError(f"t must be a (steps,) float64 array, "
                             f"got {self.t.shape} {self.t.dtype}")
        if self.states.dtype != state_dtype or self.states.ndim != 2 or len(self.states) != steps:
            raise ValueError(f"states must be a (steps, agents) array of korvo.state_dtype with "
                             f"{steps} steps, got {self.states.shape} {self.states.dtype}")
        if self.inputs.dtype != input_dtype or self.inputs.shape != self.states.shape:
            raise ValueError(f"inputs must be a {self.states.shape} array of korvo.input_dtype, "
                             f"got {self.inputs.shape} {self.inputs.dtype}")
        d = self.diagnostics
        if d is not None and (not isinstance(d, np.ndarray) or d.dtype != diagnostics_dtype
                              or d.shape != self.states.shape):
            got = f"{d.shape} {d.dtype}" if isinstance(d, np.ndarray) else type(d).__name__
            raise ValueError(f"diagnostics must be None or a {self.states.shape} array of "
                             f"korvo.diagnostics_dtype, got {got}")

    @property
    def steps(self) -> int:
        return self.states.shape[0]

    @property
    def agents(self) -> int:
        return self.states.shape[1]

    def save(self, path: str | os.PathLike) -> None:
        """Writes the arrays to a .npz file (with the suffix added if missing),
        atomically: an existing file stays as it was if anything fails."""
        buffer = io.BytesIO()
        if self.diagnostics is None:
            np.savez(buffer, t=self.t, states=self.states, inputs=self.inputs)
        else:
            np.savez(buffer, t=self.t, states=self.states, inputs=self.inputs,
                     diagnostics=self.diagnostics)
        target = os.fsdecode(path)
        write_atomic(target if target.endswith(".npz") else target + ".npz", buffer.getvalue())

    @classmethod
    def load(cls, path: str | os.PathLike) -> "Trajectory":
        """Reads a file written by `save`; ValueError if it holds anything else."""
        with np.load(path, allow_pickle=False) as data:
            missing = {"t", "states", "inputs"} - set(data.files)
            if missing:
                raise ValueError(f"{os.fspath(path)}: not a korvo trajectory, it lacks "
                                 f"{', '.join(sorted(missing))}")
            diagnostics = data["diagnostics"] if "diagnostics" in data.files else None
            return cls(t=data["t"], states=data["states"], inputs=data["inputs"],
                       diagnostics=diagnostics)


def run(sim: Simulation, steps: int, threads: int | None = 1) -> None:
    """Advances `sim` by `steps` steps, as `sim.run(steps)` does, without the interpreter lock.

    threads: the agents' models of each step spread over this many threads
    (None: one per core); the policies, the input log and the hashes stay on
    the calling thread, so the run is the same bit for bit for every number.
    Ctrl-C raises KeyboardInterrupt at a step boundary, every step taken so far
    complete. Python policies run as under `sim.run`, with the lock held.
    """
    _native.run(sim, _count(steps, "steps", 0), threads)


def record(sim: Simulation, steps: int, progress: bool = False,
           callback: Callable[[int, int], object] | None = None,
           every: int = 1000, diagnostics: bool = False,
           threads: int | None = 1) -> Trajectory:
    """Advances `sim` by `steps` steps and returns what each step did.

    The states and inputs are copied in C++ into arrays allocated once, after
    the simulation's own step, hashing and logging: recording never changes a
    trajectory hash or the input log. Python policies run as they would in
    `sim.run`.

    progress: show a progress bar (tqdm where installed, otherwise a plain line
    on standard error). callback: called as callback(steps_done, steps) every
    `every` steps and at the end; updates of the bar come at the same points.
    diagnostics: also record every agent's `StepDiagnostics` of each step
    (`Trajectory.diagnostics`, 272 bytes per agent-step). threads: as for `run`.

    Ctrl-C is honoured between two steps. On KeyboardInterrupt, or any
    exception raised by a policy or the callback, the steps taken stay taken
    and the exception carries them as `exc.trajectory`, a Trajectory of the
    recorded steps.
    """
    steps = _count(steps, "steps", 0)
    every = _count(every, "every", 1)
    if callback is not None and not callable(callback):
        raise TypeError("callback must be callable(steps_done, steps)")
    agents, start = _native.counts(sim)
    t = np.empty(steps, dtype=np.float64)
    states = np.empty((steps, agents), dtype=state_dtype)
    inputs = np.empty((steps, agents), dtype=input_dtype)
    diag = np.empty((steps, agents), dtype=diagnostics_dtype) if diagnostics else None
    bar = Progress(steps, "step", "record") if progress else None
    done = 0
    try:
        while done < steps:
            chunk = min(every, steps - done)
            _native.record_into(sim, t, states, inputs, done, chunk, diag, threads)
            done += chunk
            if bar is not None:
                bar.update(chunk)
            if callback is not None:
                callback(done, steps)
    except BaseException as exc:
        taken = _native.counts(sim)[1] - start
        if 0 <= taken <= steps and not isinstance(exc, (SystemExit, GeneratorExit)):
            try:
                # setattr: a type checker rejects a new attribute on an exception.
                setattr(exc, "trajectory", Trajectory(  # noqa: B010
                    t[:taken].copy(), states[:taken].copy(), inputs[:taken].copy(),
                    None if diag is None else diag[:taken].copy()))
            except AttributeError:
                pass
        raise
    finally:
        if bar is not None:
            bar.close()
    return Trajectory(t, states, inputs, diag)


def _count(value, name, least):
    """An integer argument (int or numpy integer, not bool) of at least `least`."""
    if isinstance(value, (bool, np.bool_)) or not hasattr(type(value), "__index__"):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    value = operator.index(value)
    if value < least:
        raise ValueError(f"{name} must be at least {least}, got {value}")
    return value


def input_log(sim: Simulation, *, drain: bool = False) -> np.ndarray:
    """The simulation's input log as a flat, step-major array of `input_dtype`.

    Entry (step * agent_count + agent), 16 bytes each, like
    `Simulation.input_log()` but without a Python object per entry; with the
    set of agents unchanged, `.reshape(-1, sim.agent_count)` gives
    (steps, agents). drain=True hands the log's memory over to the array and
    leaves the simulation's log empty (logging carries on if it is on).
    """
    return _native.input_log(sim, bool(drain))


def replay(sim: Simulation, log: np.ndarray | Sequence[DriveInput],
           threads: int | None = 1) -> None:
    """`Simulation.replay` from an array or from a list of DriveInputs.

    log: an array of `input_dtype` (flat, or (steps, agents); read in C order),
    a float array whose last axis is (steer_cmd, accel_cmd), or a sequence of
    `DriveInput` as `Simulation.replay` takes it. An array replays without the
    interpreter lock, spread over `threads` as for `run`.
    """
    if isinstance(log, np.ndarray):
        _native.replay(sim, log, threads)
    else:
        sim.replay(log)


def step_many(model: VehicleModel, states: np.ndarray, inputs: np.ndarray,
              dt: float, threads: int | None = 1) -> None:
    """Steps every state of a one-dimensional `state_dtype` array in place.

    inputs: (n,) of `input_dtype` or (n, 2) floats (steer_cmd, accel_cmd).
    Bit for bit what `model.step(state, input, dt)` gives one state at a time.
    The array is stepped in place, never converted: any other dtype is a
    TypeError. Ctrl-C is honoured between states; the states before it are
    stepped, the rest are not. Runs without the interpreter lock, the states
    spread over `threads` threads (None: one per core), with the same result
    for every number; several threads may step states with one model at once.
    """
    _native.step_many(model, states, inputs, dt, threads)


def set_batch_policy(sim: Simulation,
                     policy: Callable[[np.ndarray, float, Sequence[Rng]], object],
                     agents: Sequence[int] | None = None) -> None:
    """Gives the agents (default: all agents present) one policy called once per step.

    policy(states, time, rngs) gets the agents' start-of-step states as an
    (n,) array of `state_dtype` in ascending agent order, the time [s] and a
    tuple of n `Rng`, each a copy of that agent's own stream; what it draws is
    written back into that stream, as for a one-agent Python policy. It
    returns the n inputs as an (n, 2) float array (steer_cmd, accel_cmd) or an
    (n,) array of `input_dtype`. The inputs are logged and replay like any
    other. An agent given another batch policy later leaves this one; the
    simulation keeps the callable alive.
    """
    _native.set_batch_policy(sim, policy, None if agents is None else list(agents))


def states_from(sim: Simulation) -> np.ndarray:
    """The agents' current states as an (agents,) array of `state_dtype` (a copy)."""
    return _native.states(sim)
