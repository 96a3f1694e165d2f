"""Python callables as agent policies: streams, replay, errors, re-entry, cycles."""

import weakref

import pytest

import _korvo as k


def spec_with(policy, tier=k.Tier.L1_Bicycle, speed=5.0):
    spec = k.AgentSpec()
    spec.tier = tier
    spec.initial_state.vel_body.x = speed
    spec.policy = policy
    return spec


def python_step_steer(state, time, rng):
    """The built-in step-steer manoeuvre with its default settings, in Python."""
    return k.DriveInput(0.1 if time >= 1.0 else 0.0, (5.0 - state.vel_body.x) * 4.0)


def noisy(state, time, rng):
    return k.DriveInput(rng.normal(0.0, 0.05), rng.uniform(-1.0, 1.0))


def test_policy_attribute():
    spec = k.AgentSpec()
    assert spec.policy is None
    spec.policy = noisy
    assert spec.policy is noisy
    spec.policy = None
    assert spec.policy is None
    builtin = k.step_steer()
    spec.policy = builtin
    assert callable(spec.policy)
    state = k.VehicleState()
    assert spec.policy(state, 1.0, k.Rng()).steer_cmd == 0.1
    with pytest.raises(TypeError):
        spec.policy = 3


def test_empty_policy_gives_zero_input():
    sim = k.Simulation()
    sim.add_agent(spec_with(None))
    sim.set_input_logging(True)
    sim.run(3)
    assert [(u.steer_cmd, u.accel_cmd) for u in sim.input_log()] == [(0.0, 0.0)] * 3


def test_builtin_and_python_step_steer_agree():
    hashes = []
    for policy in (k.step_steer(), k.step_steer(k.StepSteerSpec()), python_step_steer):
        spec = k.ConformanceSpec()
        sim = k.make_conformance_run(spec)
        sim.add_agent(spec_with(policy))
        sim.run_for(2.0)
        hashes.append(sim.agent_trajectory_hash(1))
        assert sim.agent_trajectory_hash(0) == sim.agent_trajectory_hash(1)
    assert len(set(hashes)) == 1


def test_draws_advance_the_agents_stream():
    seen = []

    def draw(state, time, rng):
        seen.append(rng.uniform())
        return k.DriveInput()

    sim = k.Simulation(k.SimulationConfig())
    sim.add_agent(spec_with(draw))
    sim.run(5)
    expected = k.Rng(k.derive_seed(0, 0))
    assert seen == [expected.uniform() for _ in range(5)]
    # The agent's own stream moved on by exactly those draws.
    assert sim.rng(0).next_u64() == expected.next_u64()


def test_python_policy_matches_the_same_policy_in_cpp_terms():
    # A policy that draws noise replays from its log and restarts identically.
    sim = k.Simulation()
    sim.add_agent(spec_with(noisy))
    sim.add_agent(spec_with(noisy, k.Tier.L0_Kinematic))
    sim.set_input_logging(True)
    sim.run(200)
    first = sim.trajectory_hash()
    log = sim.input_log()
    sim.reset()
    sim.run(200)
    assert sim.trajectory_hash() == first
    sim.replay(log)
    assert sim.trajectory_hash() == first


def test_arguments_are_copies_the_policy_may_keep():
    kept = []

    def keeper(state, time, rng):
        kept.append((state, rng))
        state.vel_body.x = 100.0
        rng.next_u64()
        return k.DriveInput()

    sim = k.Simulation()
    sim.add_agent(spec_with(keeper))
    sim.run(3)
    assert sim.state(0).vel_body.x < 6.0
    advanced = sim.rng(0).next_u64()
    for state, rng in kept:
        rng.next_u64()  # drawing later reaches nothing in the simulation
        state.pos.x = 1.0
    assert sim.state(0).pos.x != 1.0
    reference = k.Rng(k.derive_seed(0, 0))
    for _ in range(3):
        reference.next_u64()
    assert advanced == reference.next_u64()


class Boom(Exception):
    pass


def test_raising_policy():
    calls = []

    def fine(state, time, rng):
        rng.next_u64()
        calls.append(time)
        return k.DriveInput()

    def boom(state, time, rng):
        rng.next_u64()
        if time > 0.0015:
            raise Boom("no")
        return k.DriveInput()

    sim = k.Simulation()
    sim.add_agent(spec_with(fine))
    sim.add_agent(spec_with(boom))
    sim.set_input_logging(True)
    with pytest.raises(Boom):
        sim.run(10)
    assert sim.step_count == 2 and len(sim.input_log()) == 4
    # Both policies ran three times; the raising one's draw still counts.
    for index in (0, 1):
        reference = k.Rng(k.derive_seed(0, index))
        for _ in range(3):
            reference.next_u64()
        assert sim.rng(index).next_u64() == reference.next_u64()


@pytest.mark.parametrize("result", [None, 1.0, (0.1, 0.2), k.VehicleState()])
def test_wrong_result_type(result):
    sim = k.Simulation()
    sim.add_agent(spec_with(lambda s, t, r: result))
    with pytest.raises(RuntimeError):
        sim.advance()
    assert sim.step_count == 0


@pytest.mark.parametrize("policy", [lambda: None, lambda s: None, print])
def test_wrong_signature(policy):
    sim = k.Simulation()
    sim.add_agent(spec_with(policy))
    with pytest.raises((TypeError, RuntimeError)):
        sim.advance()


@pytest.mark.parametrize("operation",
                         ["add_agent", "advance", "run", "run_for", "reset", "replay", "rng"])
def test_policy_calling_back_into_its_simulation(operation):
    sim = k.Simulation()
    calls = {
        "add_agent": lambda: sim.add_agent(k.AgentSpec()),
        "advance": sim.advance,
        "run": lambda: sim.run(1),
        "run_for": lambda: sim.run_for(0.01),
        "reset": sim.reset,
        "replay": lambda: sim.replay([]),
        # Its draws would be overwritten by the policy's own stream.
        "rng": lambda: sim.rng(0).next_u64(),
    }

    def reentrant(state, time, rng):
        # Reading is fine; changing the agents, clock, log or streams is refused.
        assert sim.state(0).vel_body.x == state.vel_body.x
        calls[operation]()
        return k.DriveInput()

    sim.add_agent(spec_with(reentrant))
    with pytest.raises(RuntimeError) as raised:
        sim.advance()
    assert str(raised.value) == (
        f"korvo_sim: {operation} cannot be called from a policy while the simulation is advancing"
    )
    assert (sim.step_count, sim.agent_count) == (0, 1)
    spec = k.AgentSpec()
    sim.add_agent(spec)  # usable afterwards
    assert sim.agent_count == 2


def finalised(obj):
    """A flag that turns true once obj has been freed."""
    flag = []
    weakref.finalize(obj, flag.append, True)
    return flag


def test_policy_referring_to_its_simulation_is_collected(collect):
    sim = k.Simulation()

    def closure(state, time, rng):
        # sim is deleted below: the closure is the cycle under test.
        return k.DriveInput(0.0, float(sim.step_count))  # noqa: F821

    sim.add_agent(spec_with(closure))
    sim.run(2)
    flag = finalised(sim)
    del sim, closure
    collect()
    assert flag == [True]


def test_bound_method_of_an_owner_is_collected(collect):
    class Team:
        def __init__(self):
            self.sim = k.Simulation()
            self.sim.add_agent(spec_with(self.drive))

        def drive(self, state, time, rng):
            return k.DriveInput()

    team = Team()
    team.sim.run(2)
    flags = finalised(team), finalised(team.sim)
    del team
    collect()
    assert flags == ([True], [True])


def test_agent_spec_referring_to_itself_is_collected(collect):
    spec = k.AgentSpec()
    spec.policy = lambda s, t, r, spec=spec: k.DriveInput()
    flag = finalised(spec)
    del spec
    collect()
    assert flag == [True]


def test_builtin_policy_objects_are_freed(collect):
    spec = k.AgentSpec()
    policy = k.step_steer()
    spec.policy = policy
    flag = finalised(policy)
    del policy
    collect()
    assert flag == [True]
    assert spec.policy is not None  # the AgentSpec holds the policy itself
    sim = k.Simulation()
    sim.add_agent(spec)
    sim.run(1)


# Views that keep a simulation alive, reached the ways a policy would capture them.
SIMULATION_VIEWS = {
    "state": lambda sim: sim.state(0),
    "state.pos": lambda sim: sim.state(0).pos,
    "diagnostics": lambda sim: sim.diagnostics(0),
    "rng": lambda sim: sim.rng(0),
    "model.params.tyre_front": lambda sim: sim.model(0).params.tyre_front,
}


@pytest.mark.parametrize("view_of", SIMULATION_VIEWS.values(), ids=SIMULATION_VIEWS.keys())
def test_policy_holding_a_view_of_its_simulation_is_collected(collect, view_of):
    # A policy that reads another car through a view captured once: the view
    # keeps the simulation alive and the simulation keeps the policy.
    sim = k.Simulation()
    sim.add_agent(spec_with(None))
    view = view_of(sim)
    sim.add_agent(spec_with(lambda s, t, r, view=view: k.DriveInput(0.0, 0.0)))
    sim.run(2)
    flag = finalised(sim)
    del sim, view
    collect()
    assert flag == [True]


SPEC_VIEWS = {
    "params": lambda spec: spec.params,
    "params.tyre_rear": lambda spec: spec.params.tyre_rear,
    "initial_state.vel_body": lambda spec: spec.initial_state.vel_body,
}


@pytest.mark.parametrize("view_of", SPEC_VIEWS.values(), ids=SPEC_VIEWS.keys())
def test_policy_holding_a_view_of_its_spec_is_collected(collect, view_of):
    spec = k.AgentSpec()
    # The default holds the view for the policy's lifetime: the reference under test.
    spec.policy = lambda s, t, r, view=view_of(spec): k.DriveInput()  # noqa: B008
    sim = k.Simulation()
    sim.add_agent(spec)
    sim.run(1)
    flags = finalised(spec), finalised(sim)
    del spec, sim
    collect()
    assert flags == ([True], [True])


WRITE_REFUSED = ("korvo_sim: an agent's state cannot be changed from a policy while the "
                 "simulation is advancing")


@pytest.mark.parametrize("route", ["state", "held-view", "held-vec3"])
def test_a_policy_cannot_change_what_a_later_policy_sees(route):
    """A meddler tries to push the other car; a follower reads its own state.

    The write is refused, through a view asked for inside the policy or one kept
    from before the run, so whichever of the two runs first the follower sees the
    start-of-step world and the run does not depend on agent order.
    """

    def run(meddler_first):
        sim = k.Simulation()
        roles, refusals, seen = {}, [], []

        def meddler(state, time, rng):
            try:
                if route == "state":
                    sim.state(roles["follower"]).vel_body.x = 100.0
                elif route == "held-view":
                    held.vel_body = k.Vec3(100.0, 0.0)
                else:
                    held_velocity.x = 100.0
            except RuntimeError as e:
                refusals.append(str(e))
            return k.DriveInput()

        def follower(state, time, rng):
            seen.append(state.vel_body.x)
            return k.DriveInput(0.0, 5.0 - state.vel_body.x)

        for role in (["meddler", "follower"] if meddler_first else ["follower", "meddler"]):
            roles[role] = sim.add_agent(spec_with(meddler if role == "meddler" else follower))
        held = sim.state(roles["follower"])
        held_velocity = held.vel_body
        sim.run(50)
        assert refusals == [WRITE_REFUSED] * 50
        # Between steps the same views write again.
        held_velocity.x = 4.0
        assert sim.state(roles["follower"]).vel_body.x == 4.0
        return seen, sim.state(roles["meddler"]).vel_body.x

    first = run(True)
    assert run(False) == first
    assert max(first[0]) < 6.0


def test_a_policy_returning_an_unconstructed_input_is_refused():
    sim = k.Simulation()
    sim.add_agent(spec_with(lambda s, t, r: k.DriveInput.__new__(k.DriveInput)))
    sim.set_input_logging(True)
    with pytest.raises(TypeError, match=r"__new__\(\) alone would leave the object unconstructed"):
        sim.advance()
    assert (sim.step_count, sim.input_log(), sim.state(0).vel_body.x) == (0, [], 5.0)
