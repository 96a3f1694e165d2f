"""Calls that run without the interpreter lock (korvo.run, record, replay,
step_many, step_races, Race.step, scans): the same bits for every number of
threads, Python threads running meanwhile, objects in use refused to them,
and the thread pool through Ctrl-C, fork and interpreter exit."""

import os
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import korvo

THREADS = [1, 2, 3, None]


def fleet(policy=None):
    """Eleven agents of every tier under step steer (a C++ policy), one of
    them with its own policy if given."""
    sim = korvo.Simulation(korvo.SimulationConfig(master_seed=5, hash_stride=2))
    tiers = [korvo.Tier.L0_Kinematic, korvo.Tier.L1_Bicycle, korvo.Tier.L2_DoubleTrack]
    for i in range(11):
        state = korvo.VehicleState()
        state.vel_body.x = 2.0 + 0.3 * i
        state.pos.y = float(i)
        steer = korvo.step_steer(korvo.StepSteerSpec(steer=0.02 * (i % 4), t_step=0.05))
        sim.add_agent(korvo.AgentSpec(name=f"car{i}", tier=tiers[i % 3], initial_state=state,
                                      policy=policy if (policy and i == 4) else steer))
    sim.set_input_logging(True)
    return sim


def race_config(**fields):
    cfg = korvo.RaceConfig()
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def outcome(sim):
    return (sim.trajectory_hash(), korvo.states_from(sim).tobytes(),
            [sim.first_non_finite_step(i) for i in range(sim.agent_count)])


@pytest.fixture(scope="module")
def serial():
    sim = fleet()
    sim.run(400)
    return outcome(sim), korvo.input_log(sim)


@pytest.mark.parametrize("threads", THREADS)
def test_run_record_replay_give_the_same_bits_for_every_thread_count(serial, threads):
    expected, log = serial
    sim = fleet()
    korvo.run(sim, 150, threads=threads)
    run = korvo.record(sim, 250, threads=threads, diagnostics=True)
    assert outcome(sim) == expected
    assert np.array_equal(korvo.input_log(sim), log)
    # The recording is what one thread records.
    again = fleet()
    again.run(150)
    assert korvo.record(again, 250, diagnostics=True).states.tobytes() == run.states.tobytes()
    korvo.replay(sim, log, threads=threads)
    assert outcome(sim) == expected


@pytest.mark.parametrize("threads", THREADS)
def test_step_many_gives_the_same_bits_for_every_thread_count(threads):
    model = korvo.VehicleModel.create(korvo.Tier.L2_DoubleTrack, korvo.VehicleParams())
    states = np.zeros(9000, dtype=korvo.state_dtype)  # more than one chunk between Ctrl-C checks
    states["vel_body"][:, 0] = np.linspace(0.0, 8.0, len(states))
    inputs = np.stack([np.linspace(-0.3, 0.3, len(states)), np.full(len(states), 2.0)], axis=1)
    expected = states.copy()
    korvo.step_many(model, expected, inputs, 0.001)
    korvo.step_many(model, states, inputs, 0.001, threads=threads)
    assert states.tobytes() == expected.tobytes()


def test_python_policies_keep_the_lock_and_may_read_their_simulation():
    seen = []

    def policy(state, t, rng):
        seen.append(sims[-1].state(0).vel_body.x)  # reads another agent mid-run
        return korvo.DriveInput(0.01, 1.0)

    sims = [fleet(policy)]
    sims[0].run(50)
    sims.append(fleet(policy))
    korvo.run(sims[1], 50, threads=2)
    assert outcome(sims[1]) == outcome(sims[0])
    assert len(seen) == 100


@pytest.mark.parametrize("threads, error, message", [
    (0, ValueError, "threads must be from 1 to 256, got 0"),
    (-2, ValueError, "threads must be from 1 to 256, got -2"),
    (10**30, ValueError, "threads must be from 1 to 256, got 1000000000000000000000000000000"),
    (2.0, TypeError, "threads must be a whole number or None, got float"),
    ("2", TypeError, "threads must be a whole number or None, got str"),
    (True, TypeError, "threads must be a whole number or None, got bool"),
])
def test_a_bad_thread_count_is_refused_before_anything_runs(threads, error, message):
    sim = fleet()
    race = korvo.Race(korvo.Track.load("oval"), race_config(scan_beams=0))
    race.add_car("a")
    states = np.zeros(3, dtype=korvo.state_dtype)
    calls = [lambda: korvo.run(sim, 10, threads=threads),
             lambda: korvo.record(sim, 10, threads=threads),
             lambda: korvo.replay(sim, np.zeros((10, 11, 2)), threads=threads),
             lambda: korvo.step_many(sim.model(0), states, np.zeros((3, 2)), 0.001,
                                     threads=threads),
             lambda: race.step(10, threads=threads),
             lambda: race.observe(threads=threads),
             lambda: korvo.step_races([race], [np.zeros((1, 2))], 10, threads=threads)]
    for call in calls:
        with pytest.raises(error, match=f"^{message}$"):
            call()
    assert sim.step_count == 0 and race.step_count == 0
    assert korvo.step_races([race], [np.zeros((1, 2))], 1, threads=np.int64(2)) is None


@pytest.mark.parametrize("steps, error, message", [
    (-1, ValueError, "must be from 0 to 18446744073709551615, got -1"),
    (2**64, ValueError, "must be from 0 to 18446744073709551615, got 18446744073709551616"),
    (2.0, TypeError, "must be a whole number, got float"),
    (True, TypeError, "must be a whole number, got bool"),
])
def test_a_bad_step_count_is_refused_with_its_name(steps, error, message):
    sim = fleet()
    race = korvo.Race(korvo.Track.load("oval"), race_config(scan_beams=0))
    race.add_car("a")
    calls = [("steps", lambda: korvo._native.run(sim, steps)),
             ("n", lambda: race.step(steps)),
             ("n", lambda: korvo.step_races([race], [np.zeros((1, 2))], steps))]
    for name, call in calls:
        with pytest.raises(error, match=f"^{name} {message}$"):
            call()
    assert sim.step_count == 0 and race.step_count == 0


def interrupted_while(call, probe, attempts=None):
    """Runs call() on this (the main) thread. Another thread calls probe()
    until it raises RuntimeError, which it does once the call's objects are in
    use (so Python runs while the call does), then makes every attempt and
    delivers a real SIGINT. Returns the probe's message and each attempt's
    RuntimeError message (None for an attempt that went through)."""
    seen, stop = {}, threading.Event()

    def watch():
        while not stop.is_set():
            try:
                probe()
            except RuntimeError as e:
                seen["probe"] = str(e)
                break
        else:
            return
        for name, attempt in (attempts or {}).items():
            try:
                attempt()
                seen[name] = None
            except RuntimeError as e:
                seen[name] = str(e)
        os.kill(os.getpid(), signal.SIGINT)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        stop.set()
        watcher.join()
    return seen


IN_USE = ("in use by a call running without the interpreter lock (korvo.run, korvo.record, "
          "korvo.step_races, Race.step, ...); wait for it to return")


@pytest.mark.parametrize("threads", [1, 2])
def test_a_running_simulation_and_its_views_are_refused_to_other_threads(threads):
    sim = fleet()
    state, model, diag = sim.state(3), sim.model(0), sim.diagnostics(1)
    pos = state.pos
    free_model = korvo.VehicleModel.create(korvo.Tier.L1_Bicycle, korvo.VehicleParams())
    view = "belongs to a Simulation that is "
    attempts = {
        "Simulation.advance": (lambda: korvo.Simulation.advance(sim), "Simulation is "),
        "korvo.run": (lambda: korvo.run(sim, 1), "Simulation is "),
        "korvo.states_from": (lambda: korvo.states_from(sim), "Simulation is "),
        "state view": (lambda: state.yaw, "VehicleState " + view),
        "state view write": (lambda: setattr(state, "yaw", 1.0), "VehicleState " + view),
        "Vec3 of a state view": (lambda: pos.x, "Vec3 " + view),
        "state view as an argument": (
            lambda: free_model.step(state, korvo.DriveInput(), 0.001), "VehicleState " + view),
        "diagnostics view": (lambda: diag.ax, "StepDiagnostics " + view),
        "model view": (lambda: model.tier, "VehicleModel " + view),
    }
    seen = interrupted_while(lambda: korvo.run(sim, 10**12, threads=threads),
                             lambda: sim.step_count,
                             {name: attempt for name, (attempt, _) in attempts.items()})
    assert seen["probe"] == "korvo: this Simulation is " + IN_USE
    for name, (_, what) in attempts.items():
        assert seen[name] == "korvo: this " + what + IN_USE, name
    # Stopped at a step boundary: every step taken is whole, and the simulation
    # and its views are free again.
    steps = sim.step_count
    assert steps > 0 and len(korvo.input_log(sim)) == steps * sim.agent_count
    other = fleet()
    other.run(steps)
    assert outcome(other) == outcome(sim)
    assert state.yaw == other.state(3).yaw


def test_ctrl_c_stops_parallel_step_races_with_every_race_at_one_step():
    track = korvo.Track.load("oval")
    races = []
    for seed in range(5):
        race = korvo.Race(track, race_config(master_seed=seed, scan_beams=0))
        race.add_car("a")
        race.add_car("b", korvo.Tier.L2_DoubleTrack)
        races.append(race)
    still = [np.zeros((2, 2))] * len(races)  # at rest on the grid: never over
    seen = interrupted_while(lambda: korvo.step_races(races, still, 10**12, threads=2),
                             lambda: races[3].step_count,
                             {"Race.step": lambda: races[0].step(1),
                              "step_races": lambda: korvo.step_races(races[:1], still[:1])})
    assert seen == {key: "korvo: this Race is " + IN_USE
                    for key in ("probe", "Race.step", "step_races")}
    steps = {race.step_count for race in races}
    assert len(steps) == 1 and steps.pop() > 0
    assert not any(race.over for race in races)


# A child that uses the pool, forks, and uses korvo's threads again in the
# grandchild and in itself; then exits while a daemon thread is inside a
# parallel call. Any of these hanging fails the test on its timeout.
FORK_AND_EXIT = textwrap.dedent("""
    import os, sys, threading
    import numpy as np
    import korvo

    def work(threads):
        sim = korvo.Simulation()
        for i in range(8):
            spec = korvo.AgentSpec(tier=korvo.Tier.L2_DoubleTrack)
            spec.initial_state.vel_body.x = 1.0 + i
            sim.add_agent(spec)
        korvo.run(sim, 300, threads=threads)
        config = korvo.RaceConfig()
        config.scan_beams = 91
        race = korvo.Race(korvo.Track.load("oval"), config)
        race.add_car("a")
        korvo.step_races([race], [np.array([[0.0, 1.0]])], 100, threads=threads, scan=True)
        return sim.trajectory_hash() + race.trajectory_hash()

    expected = work(1)
    assert work(2) == expected
    pid = os.fork()
    if pid == 0:
        ok = work(2) == expected and work(3) == expected
        os._exit(0 if ok else 3)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    assert work(2) == expected
    forever = korvo.Simulation()
    for i in range(4):
        forever.add_agent(korvo.AgentSpec(tier=korvo.Tier.L2_DoubleTrack))
    threading.Thread(target=korvo.run, args=(forever, 10**12), kwargs=dict(threads=2),
                     daemon=True).start()
    print("done", flush=True)
""")


def test_the_pool_survives_fork_and_lets_the_interpreter_exit():
    done = subprocess.run([sys.executable, "-c", FORK_AND_EXIT], capture_output=True, text=True,
                          timeout=300, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "done\n"
