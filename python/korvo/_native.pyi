"""
Array operations of the korvo package over the _korvo records.
"""
from __future__ import annotations

import typing

import numpy

import _korvo

__all__: list[str] = ['BatchPolicy', 'counts', 'input_dtype', 'input_log', 'record_into', 'replay',
                      'set_batch_policy', 'signal_check_agent_steps', 'state_dtype', 'states',
                      'step_many']

class BatchPolicy:
    pass

def counts(sim: _korvo.Simulation) -> tuple[int, int]: ...
def input_log(sim: _korvo.Simulation, drain: bool = False) -> numpy.ndarray: ...
def record_into(sim: _korvo.Simulation, t: numpy.ndarray, states: numpy.ndarray,
                inputs: numpy.ndarray, first: typing.SupportsIndex,
                count: typing.SupportsIndex) -> None: ...
def replay(sim: _korvo.Simulation, log: numpy.ndarray) -> None: ...
def set_batch_policy(sim: _korvo.Simulation, policy: typing.Callable[..., typing.Any],
                     agents: list[int] | None = None) -> None: ...
def states(sim: _korvo.Simulation) -> numpy.ndarray: ...
def step_many(model: _korvo.VehicleModel, states: numpy.ndarray, inputs: numpy.ndarray,
              dt: float) -> None: ...

input_dtype: numpy.dtype[numpy.void]
signal_check_agent_steps: int
state_dtype: numpy.dtype[numpy.void]
