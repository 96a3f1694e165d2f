"""
Array operations of the korvo package over the _korvo records.
"""
from __future__ import annotations

import typing

import numpy

from korvo._api import Simulation, VehicleModel

__all__: list[str] = ['BatchPolicy', 'counts', 'diagnostics_dtype', 'input_dtype', 'input_log',
                      'record_into', 'replay', 'run', 'set_batch_policy',
                      'signal_check_agent_steps', 'state_dtype', 'states', 'step_many',
                      'steps_for']

class BatchPolicy:
    pass

def counts(sim: Simulation) -> tuple[int, int]: ...
def input_log(sim: Simulation, drain: bool = False) -> numpy.ndarray: ...
def record_into(sim: Simulation, t: numpy.ndarray, states: numpy.ndarray,
                inputs: numpy.ndarray, first: typing.SupportsIndex,
                count: typing.SupportsIndex,
                diagnostics: numpy.ndarray | None = None,
                threads: typing.SupportsIndex | None = 1) -> None: ...
def replay(sim: Simulation, log: numpy.ndarray,
           threads: typing.SupportsIndex | None = 1) -> None: ...
def run(sim: Simulation, steps: typing.SupportsIndex,
        threads: typing.SupportsIndex | None = 1) -> None: ...
def set_batch_policy(sim: Simulation, policy: typing.Callable[..., typing.Any],
                     agents: list[int] | None = None) -> None: ...
def states(sim: Simulation) -> numpy.ndarray: ...
def step_many(model: VehicleModel, states: numpy.ndarray, inputs: numpy.ndarray,
              dt: float, threads: typing.SupportsIndex | None = 1) -> None: ...
def steps_for(sim: Simulation, duration: float) -> int: ...

diagnostics_dtype: numpy.dtype[numpy.void]
input_dtype: numpy.dtype[numpy.void]
signal_check_agent_steps: int
state_dtype: numpy.dtype[numpy.void]
