"""numpy in and out: recording, the input log as an array, batch stepping, batch policies."""

import os
import signal
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import korvo
from korvo import _native

STATE_FIELDS = ["pos", "yaw", "pitch", "roll", "vel_body", "rates", "omega_w", "steer",
                "steer_rate", "soc", "pack_v", "Fz", "alpha_lag"]
VECTORS = {"pos", "vel_body", "rates"}


def row_of(state):
    """A state's fields as one state_dtype record, read attribute by attribute."""
    row = np.zeros((), dtype=korvo.state_dtype)
    for name in STATE_FIELDS:
        value = getattr(state, name)
        row[name] = tuple(value) if name in VECTORS else value
    return row


def state_of(row):
    state = korvo.VehicleState()
    for name in STATE_FIELDS:
        if name in VECTORS:
            setattr(state, name, korvo.Vec3(*(float(v) for v in row[name])))
        else:
            value = row[name]
            setattr(state, name, [float(v) for v in value] if value.shape else float(value))
    return state


def diagnostics_row(d):
    """A StepDiagnostics as one diagnostics_dtype record, read attribute by attribute."""
    row = np.zeros((), dtype=korvo.diagnostics_dtype)
    for name in korvo.diagnostics_dtype.names:
        value = getattr(d, name)
        row[name] = int(value) if name == "tier" else value
    return row


def assert_same_diagnostics(got, want):
    """Field by field, doubles bit for bit (the padding is no field)."""
    for name in korvo.diagnostics_dtype.names:
        a, b = got[name], want[name]
        if a.dtype.base == np.float64:
            a, b = bits(a), bits(b)
        assert np.array_equal(a, b), name


def bits(array):
    """Every double of a record array as its bit pattern."""
    return np.ascontiguousarray(array).view(np.uint64)


def noisy(state, time, rng):
    return korvo.DriveInput(0.1 * np.sin(time) + rng.normal(0.0, 0.02),
                            (4.0 - state.vel_body.x) * 2.0 + rng.uniform(-0.5, 0.5))


def fleet(policies, tier=korvo.Tier.L2_DoubleTrack, seed=11):
    config = korvo.SimulationConfig()
    config.master_seed = seed
    sim = korvo.Simulation(config)
    for i, policy in enumerate(policies):
        spec = korvo.AgentSpec()
        spec.tier = tier
        spec.initial_state.vel_body.x = 2.0 + i
        spec.initial_state.pos.y = float(i)
        spec.policy = policy
        sim.add_agent(spec)
    return sim


MIXED = [noisy, korvo.step_steer(), None, noisy]


def test_state_dtype_is_the_record():
    assert list(korvo.state_dtype.names) == STATE_FIELDS
    assert korvo.state_dtype.itemsize == 224
    assert korvo.state_dtype["omega_w"].shape == (4,) and korvo.state_dtype["pos"].shape == (3,)
    assert list(korvo.input_dtype.names) == ["steer_cmd", "accel_cmd"]
    assert korvo.input_dtype.itemsize == 16
    # The doubles lie in the order a trajectory hash absorbs them.
    state = korvo.VehicleState()
    state.pos.x, state.soc, state.alpha_lag = 1.5, 0.25, [1.0, 2.0, 3.0, 4.0]
    flat = row_of(state).reshape(1).view(np.float64)
    assert flat[0] == 1.5 and flat[18] == 0.25 and list(flat[24:]) == [1.0, 2.0, 3.0, 4.0]


def test_recorded_run_equals_the_states_read_step_by_step():
    steps = 300
    recorded, stepped = fleet(MIXED), fleet(MIXED)
    recorded.set_input_logging(True)
    stepped.set_input_logging(True)
    trajectory = korvo.record(recorded, steps, every=64, diagnostics=True)

    rows, times, diagnostics = [], [], []
    for _ in range(steps):
        stepped.advance()
        times.append(stepped.time)
        rows.append([row_of(stepped.state(i)) for i in range(stepped.agent_count)])
        diagnostics.append([diagnostics_row(stepped.diagnostics(i))
                            for i in range(stepped.agent_count)])
    expected = np.array(rows, dtype=korvo.state_dtype)
    expected_diagnostics = np.array(diagnostics, dtype=korvo.diagnostics_dtype)

    assert trajectory.states.shape == (steps, len(MIXED))
    for name in STATE_FIELDS:
        assert np.array_equal(bits(trajectory.states[name]), bits(expected[name])), name
    assert np.array_equal(bits(trajectory.t), bits(np.array(times)))
    assert_same_diagnostics(trajectory.diagnostics, expected_diagnostics)
    assert (trajectory.diagnostics["tier"] == 2).all()
    assert (trajectory.diagnostics["ay"] != 0.0).any()
    log = np.array([(u.steer_cmd, u.accel_cmd) for u in stepped.input_log()],
                   dtype=korvo.input_dtype).reshape(steps, len(MIXED))
    assert np.array_equal(bits(trajectory.inputs), bits(log))
    # Recording changes neither the hashes nor the log.
    assert recorded.trajectory_hash() == stepped.trajectory_hash()
    assert np.array_equal(bits(korvo.input_log(recorded)), bits(log.reshape(-1)))


def test_record_progress_callback_and_file(tmp_path, monkeypatch, capsys):
    calls = []
    sim = fleet([korvo.step_steer()] * 2, tier=korvo.Tier.L1_Bicycle)
    monkeypatch.setitem(sys.modules, "tqdm", None)  # no tqdm: a plain line
    trajectory = korvo.record(sim, np.int64(25), progress=True, every=10,
                              callback=lambda done, total: calls.append((done, total)))
    assert calls == [(10, 25), (20, 25), (25, 25)]
    assert capsys.readouterr().err.endswith("record: 25/25 steps\n")
    # Chunking changes nothing.
    again = fleet([korvo.step_steer()] * 2, tier=korvo.Tier.L1_Bicycle)
    assert np.array_equal(bits(korvo.record(again, 25).states), bits(trajectory.states))

    trajectory.save(tmp_path / "run.npz")
    loaded = korvo.Trajectory.load(tmp_path / "run.npz")
    for name in ("t", "states", "inputs"):
        assert np.array_equal(bits(getattr(loaded, name)), bits(getattr(trajectory, name)))
    assert loaded.diagnostics is None
    with_diagnostics = korvo.record(again, 5, diagnostics=True)
    with_diagnostics.save(tmp_path / "diagnostics.npz")
    loaded = korvo.Trajectory.load(tmp_path / "diagnostics.npz")
    assert_same_diagnostics(loaded.diagnostics, with_diagnostics.diagnostics)
    np.savez(tmp_path / "other.npz", t=trajectory.t)
    with pytest.raises(ValueError,
                       match="other.npz: not a korvo trajectory, it lacks inputs, states"):
        korvo.Trajectory.load(tmp_path / "other.npz")


def test_a_raising_policy_leaves_the_steps_taken_recorded():
    def fails_late(state, time, rng):
        if time >= 0.0045:
            raise RuntimeError("policy gave up")
        return korvo.DriveInput(0.0, 1.0)

    sim = fleet([korvo.step_steer(), fails_late], tier=korvo.Tier.L1_Bicycle)
    with pytest.raises(RuntimeError, match="policy gave up") as caught:
        korvo.record(sim, 100, every=3)
    partial = caught.value.trajectory
    assert sim.step_count == partial.steps == 5
    assert np.array_equal(bits(partial.states[-1]), bits(korvo.states_from(sim)))


def test_ctrl_c_stops_a_recording_between_two_steps():
    sim = fleet([korvo.step_steer()] * 8)
    interrupted = []
    armed = True

    def on_sigint(signum, frame):
        if armed:
            interrupted.append(signum)
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, on_sigint)
    # From another process: a thread of this one would wait for the
    # interpreter lock, which the recording holds, as a real Ctrl-C does not.
    sender = subprocess.Popen(["sh", "-c", f"sleep 0.2; kill -INT {os.getpid()}"])
    try:
        with pytest.raises(KeyboardInterrupt) as caught:
            korvo.record(sim, 40_000, every=40_000)
    finally:
        sender.wait()
        armed = False
        signal.signal(signal.SIGINT, previous)
    assert interrupted == [signal.SIGINT]
    partial = caught.value.trajectory
    assert 0 < sim.step_count == partial.steps < 40_000
    assert partial.t[-1] == sim.time
    assert np.array_equal(bits(partial.states[-1]), bits(korvo.states_from(sim)))
    sim.advance()  # the simulation carries on


@pytest.mark.parametrize("form", ["flat", "steps_by_agents", "floats", "list"])
def test_input_log_array_replays_to_the_same_hash(form):
    sim = fleet([noisy, noisy, korvo.step_steer()])
    sim.set_input_logging(True)
    sim.run(200)
    expected = sim.trajectory_hash()
    log = korvo.input_log(sim)
    assert log.dtype == korvo.input_dtype and log.shape == (600,) and log.nbytes == 600 * 16
    given = {
        "flat": log,
        "steps_by_agents": log.reshape(-1, sim.agent_count),
        "floats": log.view(np.float64).reshape(-1, 2),
        "list": sim.input_log(),
    }[form]
    korvo.replay(sim, given)
    assert sim.step_count == 200
    assert sim.trajectory_hash() == expected


def test_drain_takes_the_log_and_logging_carries_on():
    sim = fleet([noisy, noisy])
    sim.set_input_logging(True)
    sim.run(5)
    kept = korvo.input_log(sim)
    drained = korvo.input_log(sim, drain=True)
    assert np.array_equal(bits(drained), bits(kept))
    assert len(korvo.input_log(sim)) == 0 and sim.input_log() == []
    assert len(korvo.input_log(sim, drain=True)) == 0
    sim.run(3)
    assert len(korvo.input_log(sim)) == 6
    # The two pieces together are the whole run.
    expected = sim.trajectory_hash()
    korvo.replay(sim, np.concatenate([drained, korvo.input_log(sim)]))
    assert sim.trajectory_hash() == expected


@pytest.mark.parametrize("tier", [korvo.Tier.L0_Kinematic, korvo.Tier.L1_Bicycle,
                                  korvo.Tier.L2_DoubleTrack])
@pytest.mark.parametrize("integrator", [korvo.Integrator.RK4, korvo.Integrator.SemiImplicitEuler])
def test_step_many_is_bit_identical_to_one_at_a_time(tier, integrator):
    rng = np.random.default_rng(5)
    model = korvo.VehicleModel.create(tier, korvo.VehicleParams(), integrator)
    sim = fleet([noisy] * 6, tier=tier)
    sim.run(50)
    states = korvo.states_from(sim)
    states["vel_body"][:, 0] += rng.uniform(0.0, 3.0, len(states))
    inputs = np.stack([rng.uniform(-0.3, 0.3, 6), rng.uniform(-4, 4, 6)], axis=1)
    expected = []
    for row, (steer, accel) in zip(states, inputs):
        state = state_of(row)
        for _ in range(3):
            model.step(state, korvo.DriveInput(steer, accel), 0.002)
        expected.append(row_of(state))
    as_records = inputs.copy().view(korvo.input_dtype).reshape(-1)
    for _ in range(3):
        korvo.step_many(model, states, inputs if tier != korvo.Tier.L1_Bicycle else as_records,
                        0.002)
    assert np.array_equal(bits(states), bits(np.array(expected, dtype=korvo.state_dtype)))


def test_step_many_steps_a_strided_view_in_place():
    model = korvo.VehicleModel.create(korvo.Tier.L1_Bicycle, korvo.VehicleParams())
    states = np.zeros(6, dtype=korvo.state_dtype)
    states["vel_body"][:, 0] = 3.0
    untouched = states[1::2].copy()
    one = state_of(states[0])
    korvo.step_many(model, states[::2], np.full((3, 2), 0.1), 0.001)
    assert np.array_equal(bits(states[1::2]), bits(untouched))
    model.step(one, korvo.DriveInput(0.1, 0.1), 0.001)
    assert np.array_equal(bits(states[::2]), bits(np.array([row_of(one)] * 3)))


def batch_noisy(states, time, rngs):
    """noisy() for every agent at once, drawing in the same order from each stream."""
    out = np.empty((len(states), 2))
    for k, (state, rng) in enumerate(zip(states, rngs)):
        out[k] = (0.1 * np.sin(time) + rng.normal(0.0, 0.02),
                  (4.0 - state["vel_body"][0]) * 2.0 + rng.uniform(-0.5, 0.5))
    return out


def test_batch_policy_gives_the_hashes_of_per_agent_policies():
    per_agent = fleet([noisy, korvo.step_steer(), noisy, noisy])
    per_agent.run(150)
    batched = fleet([None, korvo.step_steer(), None, None])
    calls = []
    korvo.set_batch_policy(batched, lambda s, t, r: calls.append(len(s)) or batch_noisy(s, t, r),
                           agents=[3, 0, 2])
    batched.set_input_logging(True)
    batched.run(150)
    assert calls == [3] * 150
    assert batched.trajectory_hash() == per_agent.trajectory_hash()
    for i in range(4):
        assert batched.rng(i).next_u64() == per_agent.rng(i).next_u64()
    expected = batched.trajectory_hash()
    korvo.replay(batched, korvo.input_log(batched))
    assert batched.trajectory_hash() == expected


def test_an_agent_given_to_another_batch_policy_leaves_the_first():
    first, second = [], []

    def recording(seen):
        def policy(states, time, rngs):
            seen.append(len(states))
            return np.zeros(len(states), dtype=korvo.input_dtype)
        return policy

    sim = fleet([None] * 3)
    korvo.set_batch_policy(sim, recording(first))
    korvo.set_batch_policy(sim, recording(second), agents=[0])
    sim.run(2)
    assert first == [2, 2] and second == [1, 1]


def test_a_batch_policy_referring_to_its_simulation_is_collected(collect):
    sim = fleet([None, None])
    # sim is deleted below: the policy is the cycle under test.
    korvo.set_batch_policy(sim, lambda s, t, r: np.zeros((len(s), 2)) + sim.time)  # noqa: F821
    sim.run(2)
    gone = weakref.ref(sim)
    del sim
    collect()
    assert gone() is None


def test_builtin_policy_is_stored_as_cpp():
    # A built-in policy handed back keeps no reference to the Python object:
    # the agent calls the C++ policy without entering the interpreter.
    builtin = korvo.step_steer()
    before = sys.getrefcount(builtin)
    spec = korvo.AgentSpec()
    spec.policy = builtin
    assert sys.getrefcount(builtin) == before
    assert spec.policy is not builtin


def model():
    return korvo.VehicleModel.create(korvo.Tier.L1_Bicycle, korvo.VehicleParams())


STATES = np.zeros(3, dtype=korvo.state_dtype)
INPUTS = np.zeros((3, 2))
READ_ONLY = np.zeros(3, dtype=korvo.state_dtype)
READ_ONLY.flags.writeable = False


def returns(value):
    def install(sim):
        korvo.set_batch_policy(sim, lambda s, t, r: value)
        sim.advance()
    return install


@pytest.mark.parametrize("call, exception, message", [
    (lambda: korvo.record(korvo.Simulation.__new__(korvo.Simulation), 3), TypeError,
     r"__new__\(\) alone would leave the object unconstructed"),
    (lambda: korvo.input_log(None), TypeError, "sim must be a korvo.Simulation, got NoneType"),
    (lambda: korvo.step_many(korvo.VehicleModel.__new__(korvo.VehicleModel), STATES, INPUTS,
                             0.001), TypeError,
     r"__new__\(\) alone would leave the object unconstructed"),
    (lambda: korvo.step_many(model(), [korvo.VehicleState()], INPUTS, 0.001), TypeError,
     "states must be a numpy array of korvo.state_dtype, got list"),
    (lambda: korvo.step_many(model(), np.zeros(3), INPUTS, 0.001), TypeError,
     "states must have dtype korvo.state_dtype, got float64"),
    (lambda: korvo.step_many(model(), STATES.reshape(3, 1), INPUTS, 0.001), ValueError,
     r"states must be one-dimensional \(n,\), got shape \(3, 1\)"),
    (lambda: korvo.step_many(model(), READ_ONLY, INPUTS, 0.001), ValueError,
     "states must be writable"),
    (lambda: korvo.step_many(model(), STATES, INPUTS[:2], 0.001), ValueError,
     r"inputs must hold one input per state \(3\), got 2"),
    (lambda: korvo.step_many(model(), STATES, np.zeros((3, 3)), 0.001), ValueError,
     r"last axis of length 2 \(steer_cmd, accel_cmd\), got shape \(3, 3\)"),
    (lambda: korvo.step_many(model(), STATES, np.zeros((3, 2), dtype=complex), 0.001), TypeError,
     "inputs must have dtype korvo.input_dtype, or be a float array"),
    (lambda: korvo.replay(fleet([None] * 2), np.zeros(3, dtype=korvo.input_dtype)), ValueError,
     "input log length is not a multiple of the agent count"),
    (lambda: korvo.record(fleet([None]), -1), ValueError, "steps must be at least 0, got -1"),
    (lambda: korvo.record(fleet([None]), 2.0), TypeError, "steps must be an int, got float"),
    (lambda: korvo.record(fleet([None]), True), TypeError, "steps must be an int, got bool"),
    (lambda: korvo.record(fleet([None]), 5, every=0), ValueError,
     "every must be at least 1, got 0"),
    (lambda: _native.record_into(fleet([None]), np.zeros(2), np.zeros((2, 1), korvo.state_dtype),
                                 np.zeros((2, 1), korvo.input_dtype), 0, 2, np.zeros((2, 1))),
     TypeError, "diagnostics must have dtype korvo.diagnostics_dtype, got float64"),
    (lambda: _native.record_into(fleet([None]), np.zeros(2), np.zeros((2, 1), korvo.state_dtype),
                                 np.zeros((2, 1), korvo.input_dtype), 0, 2,
                                 np.zeros((3, 1), korvo.diagnostics_dtype)),
     ValueError, r"expected diagnostics \(2, 1\) like states, got \(3, 1\)"),
    (lambda: korvo.Trajectory(np.zeros(2), np.zeros((2, 1), korvo.state_dtype),
                              np.zeros((2, 1), korvo.input_dtype), np.zeros((2, 1))),
     ValueError, r"diagnostics must be None or a \(2, 1\) array of korvo.diagnostics_dtype, "
                 r"got \(2, 1\) float64"),
    (lambda: korvo.set_batch_policy(fleet([None]), 3), TypeError, "policy must be a callable"),
    (lambda: korvo.set_batch_policy(fleet([None]), batch_noisy, agents=[1]), IndexError,
     "agent index out of range"),
    (lambda: korvo.set_batch_policy(fleet([None]), batch_noisy, agents=[0, 0]), ValueError,
     "agents must not repeat an index"),
    (lambda: korvo.set_batch_policy(fleet([None]), batch_noisy, agents=["0"]), TypeError,
     r"agents must be agent indices \(int\), got str"),
    (lambda: returns(np.zeros((2, 2)))(fleet([None])), ValueError,
     r"must return an array of shape \(1, 2\) or \(1,\) of korvo.input_dtype, got shape \(2, 2\)"),
    (lambda: returns(None)(fleet([None])), TypeError,
     "must return .* of korvo.input_dtype, got NoneType"),
    (lambda: returns([korvo.DriveInput()])(fleet([None])), TypeError,
     "must return .* of korvo.input_dtype, got list"),
    (lambda: returns(np.array(["a"]))(fleet([None])), TypeError,
     "must return .* of korvo.input_dtype, got ndarray of <U1"),
])
def test_errors(call, exception, message):
    with pytest.raises(exception, match=message):
        call()


@pytest.mark.skipif(bool(os.environ.get("KORVO_MODULE_DIR")),
                    reason="the package under test comes from a build tree, not an install")
def test_a_type_checker_reads_the_array_api(tmp_path, mypy_errors):
    source = tmp_path / "use_arrays.py"
    source.write_text(textwrap.dedent("""\
        import numpy as np
        import korvo
        sim = korvo.make_conformance_run(korvo.ConformanceSpec())
        run: korvo.Trajectory = korvo.record(sim, 10, progress=True, callback=print)
        log: np.ndarray = korvo.input_log(sim, drain=True)
        korvo.replay(sim, log)
        korvo.step_many(sim.model(0), run.states[-1], np.zeros((1, 2)), 0.001)
        korvo.set_batch_policy(sim, lambda s, t, r: np.zeros((len(s), 2)), agents=[0])
        korvo.record(sim, "10")
        count: str = korvo.state_dtype.itemsize
    """))
    errors, output = mypy_errors(source)
    assert errors == ["use_arrays.py:10 assignment]", "use_arrays.py:9 arg-type]"], output
