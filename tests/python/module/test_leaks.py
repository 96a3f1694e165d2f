"""Creating, running and dropping many simulations whose Python policies refer
back to them frees everything: no simulation survives, and resident memory
stays flat."""

import gc
import os

import pytest

import _korvo as k

# The sanitizer's allocator holds freed memory in quarantine, so resident
# memory says nothing about leaks in that run.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Team:
    def __init__(self, sim):
        self.sim = sim

    def drive(self, state, time, rng):
        return k.DriveInput(0.05 * rng.uniform(-1.0, 1.0), 1.0)


class Boom(Exception):
    pass


def one_run(i):
    """A simulation with every kind of policy that refers back to it."""
    sim = k.Simulation()

    def follow(state, time, rng):  # a closure over the simulation
        return k.DriveInput(0.0, sim.state(0).vel_body.x - state.vel_body.x)

    spec = k.AgentSpec()
    spec.policy = follow
    sim.add_agent(spec)

    spec = k.AgentSpec()
    spec.tier = k.Tier.L2_DoubleTrack
    spec.policy = Team(sim).drive  # a bound method of an object holding the simulation
    sim.add_agent(spec)

    # A spec referring to itself, and a view of the simulation in a default.
    spec = k.AgentSpec()
    spec.policy = lambda s, t, r, spec=spec, view=sim.state(1): k.DriveInput(  # noqa: B008
        0.0, view.vel_body.x - s.vel_body.x)
    sim.add_agent(spec)

    spec = k.AgentSpec()
    spec.tier = k.Tier.L0_Kinematic
    spec.policy = k.step_steer()
    sim.add_agent(spec)

    sim.set_input_logging(True)
    sim.run(20)
    if i % 10 == 0:
        sim.replay(sim.input_log())
        sim.manifest().to_json()
        spec = k.AgentSpec()

        def failing(state, time, rng):
            if time > 0.0:
                raise Boom
            sim.reset()  # refused while advancing

        spec.policy = failing
        sim.reset()  # agents join before the first step
        sim.add_agent(spec)
        for _ in range(2):
            with pytest.raises((Boom, RuntimeError)):
                sim.advance()


def live_simulations():
    return sum(isinstance(obj, k.Simulation) for obj in gc.get_objects())


def test_dropped_simulations_are_all_freed():
    gc.collect()
    before = live_simulations()
    for i in range(1000):
        one_run(i)
    gc.collect()
    assert live_simulations() == before


@pytest.mark.skipif(SANITIZED, reason="resident memory is meaningless under the sanitizer")
def test_resident_memory_stays_flat():
    # Warm-up first: allocator pools, the interpreter's caches.
    for i in range(300):
        one_run(i)
    gc.collect()
    before = resident_bytes()
    for i in range(3000):
        one_run(i)
    gc.collect()
    grown = resident_bytes() - before
    assert grown < 4 * 2**20, f"resident memory grew by {grown} bytes over 3000 simulations"
