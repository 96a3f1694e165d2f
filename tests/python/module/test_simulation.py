"""The lockstep simulation from Python: errors, views, logs, conformance."""

import gc
import math

import pytest

import _korvo as k

TIERS = [k.Tier.L0_Kinematic, k.Tier.L1_Bicycle, k.Tier.L2_DoubleTrack]
INTEGRATORS = [k.Integrator.RK4, k.Integrator.SemiImplicitEuler]
OUT_OF_RANGE = "korvo_sim: agent index out of range"


def rolling(tier=k.Tier.L1_Bicycle, speed=5.0, name="car"):
    spec = k.AgentSpec()
    spec.name = name
    spec.tier = tier
    spec.initial_state.vel_body.x = speed
    return spec


def config(**fields):
    c = k.SimulationConfig()
    for name, value in fields.items():
        setattr(c, name, value)
    return c


def test_defaults():
    sim = k.Simulation()
    assert (sim.agent_count, sim.time, sim.step_count, sim.dt) == (0, 0.0, 0, 0.001)
    assert sim.trajectory_hash() == "cbf29ce484222325"
    assert sim.manifest().agents == []
    assert not sim.input_logging


@pytest.mark.parametrize(
    "make, exception, message",
    [
        (lambda: k.Simulation(config(dt=0.0)), ValueError, "korvo_sim: dt must be positive [s]"),
        (lambda: k.Simulation(config(dt=float("nan"))), ValueError,
         "korvo_sim: dt must be positive [s]"),
        (lambda: k.Simulation(config=config(hash_stride=0)), ValueError,
         "korvo_sim: hash_stride must be at least 1"),
        (lambda: k.Simulation().run_for(-0.0005), ValueError,
         "korvo_sim: duration must not be negative"),
        (lambda: k.Simulation().run_for(float("nan")), ValueError,
         "korvo_sim: duration must not be NaN"),
        (lambda: k.Simulation().run_for(1e300), ValueError,
         "korvo_sim: duration is too long; its step count does not fit in 64 bits"),
        (lambda: k.Simulation().state(0), IndexError, OUT_OF_RANGE),
        (lambda: k.Simulation().diagnostics(0), IndexError, OUT_OF_RANGE),
        (lambda: k.Simulation().model(index=0), IndexError, OUT_OF_RANGE),
        (lambda: k.Simulation().rng(0), IndexError, OUT_OF_RANGE),
        (lambda: k.Simulation().agent_trajectory_hash(0), IndexError, OUT_OF_RANGE),
        (lambda: k.make_conformance_run(spec=config_tier(k.Tier.L3_Extended)), ValueError,
         "Tier L3_Extended is not implemented yet (CORE-16, P4)."),
    ],
)
def test_errors(make, exception, message):
    with pytest.raises(exception) as raised:
        make()
    assert str(raised.value) == message


def config_tier(tier):
    spec = k.ConformanceSpec()
    spec.tier = tier
    return spec


def test_add_agent_and_replay_errors_leave_the_simulation_unchanged():
    sim = k.Simulation()
    assert [sim.add_agent(rolling()) for _ in range(3)] == [0, 1, 2]
    bad = rolling()
    bad.params.v_eps = 0.0
    with pytest.raises(ValueError, match=r"^v_eps must be positive \[m/s\]$"):
        sim.add_agent(spec=bad)
    assert sim.agent_count == 3
    sim.run(4)
    before = sim.trajectory_hash()
    with pytest.raises(ValueError) as raised:
        sim.replay([k.DriveInput()] * 4)
    assert str(raised.value) == (
        "korvo_sim: input log length is not a multiple of the agent count; "
        "it was recorded from a different scenario"
    )
    assert (sim.step_count, sim.trajectory_hash()) == (4, before)
    with pytest.raises(IndexError):
        sim.state(3)
    with pytest.raises(TypeError):
        sim.run(-1)


def test_inputs_are_copied_in_and_out():
    c = config(master_seed=9)
    sim = k.Simulation(c)
    c.dt = 0.5
    spec = rolling()
    sim.add_agent(spec)
    spec.initial_state.vel_body.x = 1.0
    assert sim.dt == 0.001 and sim.state(0).vel_body.x == 5.0

    assert sim.input_log() == []
    sim.run(2)
    assert sim.input_log() == []
    sim.reset()
    sim.set_input_logging(enabled=True)
    sim.add_agent(rolling())
    sim.run(3)
    log = sim.input_log()
    assert len(log) == 6 and sim.input_logging
    log.clear()
    assert len(sim.input_log()) == 6


def test_replay_reproduces_a_logged_run():
    sim = k.Simulation(config(master_seed=4))
    for tier in TIERS:
        sim.add_agent(rolling(tier))
    sim.set_input_logging(True)
    sim.add_agent(rolling())
    sim.agent_count  # noqa: B018
    spec = k.AgentSpec()
    spec.policy = k.step_steer()
    sim.add_agent(spec)
    sim.run_for(0.3)
    hashes = [sim.agent_trajectory_hash(i) for i in range(sim.agent_count)]
    overall = sim.trajectory_hash()
    log = sim.input_log()
    sim.run(7)
    sim.replay(log)
    assert sim.step_count == 300
    assert sim.trajectory_hash() == overall
    assert [sim.agent_trajectory_hash(i) for i in range(sim.agent_count)] == hashes
    sim.replay(sim.input_log())  # replay logs nothing: the log is now empty
    assert sim.step_count == 0 and sim.input_log() == []


def test_views_follow_their_agent_and_outlive_the_simulation():
    sim = k.Simulation()
    sim.add_agent(rolling(speed=3.0))
    state, diagnostics, model, rng = sim.state(0), sim.diagnostics(0), sim.model(0), sim.rng(0)
    for i in range(200):
        sim.add_agent(rolling(k.Tier.L0_Kinematic, speed=float(i)))
    sim.run(2)
    assert state.vel_body.x == sim.state(0).vel_body.x != 3.0
    assert diagnostics.tier == k.Tier.L1_Bicycle and model.tier == k.Tier.L1_Bicycle

    # Writing through a view changes the agent; drawing advances its stream.
    state.vel_body.x = 7.0
    assert sim.state(0).vel_body.x == 7.0
    first = rng.next_u64()
    other = sim.rng(0)
    assert other.next_u64() != first
    sim.reset()
    assert rng.next_u64() == first

    del sim, other
    gc.collect()
    assert state.vel_body.x == 3.0  # reset restored agent 0's initial state
    assert model.params.mass == 3.5
    assert diagnostics.tier == k.Tier.L0_Kinematic


@pytest.mark.parametrize("tier", TIERS, ids=str)
@pytest.mark.parametrize("integrator", INTEGRATORS, ids=str)
def test_conformance_run(tier, integrator):
    spec = k.ConformanceSpec()
    spec.tier, spec.integrator = tier, integrator
    sim = k.make_conformance_run(spec)
    assert (sim.agent_count, sim.step_count) == (1, 0)
    sim.set_input_logging(True)
    sim.run_for(spec.duration)
    assert sim.step_count == 5000
    first = sim.trajectory_hash()
    log = sim.input_log()
    sim.reset()
    sim.run_for(spec.duration)
    assert sim.trajectory_hash() == first
    sim.replay(log)
    assert sim.trajectory_hash() == first
    spec.seed = 12345
    again = k.make_conformance_run(spec)
    again.run_for(spec.duration)
    assert again.trajectory_hash() == first
    assert again.manifest().agents[0].tier == str(tier).split(".")[1]


def test_agents_join_only_before_the_first_step():
    sim = k.Simulation(config(master_seed=2))
    sim.add_agent(rolling())
    sim.set_input_logging(True)
    sim.run(3)
    with pytest.raises(RuntimeError) as raised:
        sim.add_agent(rolling())
    assert str(raised.value) == ("korvo_sim: add_agent after the first step; agents join before "
                                 "the run starts (or after reset)")
    assert (sim.agent_count, sim.step_count, len(sim.input_log())) == (1, 3, 3)
    # After a reset the fleet may grow, and its log replays exactly.
    sim.reset()
    assert sim.add_agent(rolling(k.Tier.L2_DoubleTrack)) == 1
    sim.run(4)
    recorded = sim.trajectory_hash()
    sim.replay(sim.input_log())
    assert sim.trajectory_hash() == recorded


@pytest.mark.parametrize(
    "dt, message",
    [(math.inf, "korvo_sim: dt must be finite [s]"),
     (-math.inf, "korvo_sim: dt must be positive [s]"),
     (math.nan, "korvo_sim: dt must be positive [s]")],
)
def test_step_size_must_be_positive_and_finite(dt, message):
    with pytest.raises(ValueError) as raised:
        k.Simulation(config(dt=dt))
    assert str(raised.value) == message
    spec = k.ConformanceSpec()
    spec.dt = dt
    with pytest.raises(ValueError):
        k.make_conformance_run(spec)


def test_first_non_finite_step_is_reported_per_agent():
    sim = k.Simulation()
    healthy = sim.add_agent(rolling())
    fast = rolling()
    fast.initial_state.vel_body.x = 1e308  # drag overflows on the first step
    too_fast = sim.add_agent(fast)
    broken = rolling()
    broken.initial_state.alpha_lag = [0.0, math.nan, 0.0, 0.0]
    born_broken = sim.add_agent(broken)
    assert [sim.first_non_finite_step(i) for i in range(3)] == [None, None, 0]
    sim.run(5)
    assert sim.first_non_finite_step(healthy) is None
    assert sim.first_non_finite_step(too_fast) == 1
    assert sim.first_non_finite_step(born_broken) == 0
    sim.state(healthy).yaw = math.inf
    sim.advance()
    assert sim.first_non_finite_step(healthy) == 6
    with pytest.raises(IndexError, match="korvo_sim: agent index out of range"):
        sim.first_non_finite_step(3)
    sim.reset()
    assert [sim.first_non_finite_step(i) for i in range(3)] == [None, None, 0]
    # Nothing of it enters the manifest.
    assert "finite" not in sim.manifest().to_json()
