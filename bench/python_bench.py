"""What the Python API costs on top of the C++ it calls.

1. VehicleModel.step called from Python against the same steps run by the C++
   replay loop in the same process (one agent, no hashing): the same model, the
   same commands, the same trajectory, so the difference per step is the cost of
   the call from Python. Target: under 1 us per call.
2. Simulation.run of a fleet under the built-in step-steer policy against the C++
   loop, as simulation_bench times it (BM_Advance, 16 agents, hashing every step).
   Target: at least 0.9 of the C++ loop's throughput.
3. The same fleet under a trivial Python policy: the cost of calling into Python
   per agent-step.
4. The numpy side of the korvo package, each against the path it replaces:
   korvo.record against Simulation.run (the cost of recording every state and
   input); korvo.step_many against VehicleModel.step called once per state; a
   batch policy against the same policy as one Python callable per agent; and
   the built-in step-steer policy against no policy, on commands that leave the
   trajectory the same, beside the cost of hashing every step.

All times are CPU times of this process, the median of several rounds in which the
contenders take turns, so a busy machine slows them alike; report the ratios.

    python3 bench/python_bench.py [--rounds 5] [--cpp-bench build/release/bench/simulation_bench]
"""

import argparse
import json
import pathlib
import statistics
import subprocess
import tempfile
import time

import numpy as np

import _korvo as k
import korvo

ROOT = pathlib.Path(__file__).resolve().parent.parent
FLEET = 16
DT = 0.001
NO_HASHING = 2**63  # a hash stride no run reaches


def cpu_seconds(work):
    start = time.process_time()
    work()
    return time.process_time() - start


def warmed_state(tier):
    """A car 2 s into the step-steer turn, where every step benchmark starts."""
    spec = k.ConformanceSpec()
    spec.tier = tier
    sim = k.make_conformance_run(spec)
    sim.run(2000)
    return sim.state(0).copy()


def step_rounds(tier, steps, rounds):
    """Nanoseconds per step: called from Python, and in the C++ replay loop.

    Both step the same model from the same state under the command of step_bench
    (steer left, mild throttle), with diagnostics. The C++ side is a one-agent
    replay of that command without hashing, less the time the binding takes to
    convert the command list, timed as a replay with no agent to step.
    """
    start = warmed_state(tier)
    model = k.VehicleModel.create(tier, k.VehicleParams())
    command = k.DriveInput(steer_cmd=0.1, accel_cmd=0.5)
    log = [command] * steps
    diagnostics = k.StepDiagnostics()
    config = k.SimulationConfig()
    config.hash_stride = NO_HASHING
    sim = k.Simulation(config)
    agent = k.AgentSpec()
    agent.tier = tier
    agent.initial_state = start
    sim.add_agent(agent)
    empty = k.Simulation(config)
    python, cpp = [], []
    for _ in range(rounds):
        state = start.copy()
        step = model.step

        # Called in this iteration only; closing over step and state keeps the
        # timed loop the one the figures were measured with.
        def from_python():
            for _ in range(steps):
                step(state, command, DT, diagnostics)  # noqa: B023

        python.append(cpu_seconds(from_python) / steps * 1e9)
        replay = cpu_seconds(lambda: sim.replay(log))
        convert = cpu_seconds(lambda: empty.replay(log))
        cpp.append((replay - convert) / steps * 1e9)
        # The same model, commands and start: the same trajectory, bit for bit.
        assert repr(sim.state(0)) == repr(state) and sim.state(0).Fz == state.Fz
    return statistics.median(python), statistics.median(cpp)


def fleet(policy, agents=FLEET):
    """The fleet of simulation_bench's BM_Advance, under the given policy."""
    sim = k.Simulation()
    for i in range(agents):
        spec = k.AgentSpec()
        spec.initial_state.vel_body.x = 5.0
        spec.initial_state.pos.y = float(i)
        spec.policy = policy
        sim.add_agent(spec)
    return sim


def cpp_advance_ns(binary):
    """simulation_bench's CPU nanoseconds per agent-step of BM_Advance, 16 agents."""
    with tempfile.TemporaryDirectory() as scratch:
        out = pathlib.Path(scratch) / "advance.json"
        subprocess.run(
            [str(binary), f"--benchmark_filter=^BM_Advance/agents:{FLEET}/stride:1$",
             "--benchmark_min_time=0.3", f"--benchmark_out={out}",
             "--benchmark_out_format=json"],
            capture_output=True, check=True)
        document = json.loads(out.read_text())
    run = document["benchmarks"][0]
    assert run["time_unit"] == "ns"
    return run["cpu_time"] / FLEET


def fleet_rounds(steps, rounds, binary):
    """Nanoseconds per agent-step: built-in policy, trivial Python policy, C++ loop."""
    coast = k.DriveInput()

    def trivial(state, time, rng):
        return coast

    builtin, python, cpp = [], [], []
    for _ in range(rounds):
        # Timed from 2 s on, in the turn, as the C++ benchmark spends nearly all its time.
        sim = fleet(k.step_steer())
        sim.run(2000)
        builtin.append(cpu_seconds(lambda sim=sim: sim.run(steps)) / (steps * FLEET) * 1e9)
        sim = fleet(trivial)
        sim.run(2000)
        python.append(cpu_seconds(lambda sim=sim: sim.run(steps)) / (steps * FLEET) * 1e9)
        if binary is not None:
            cpp.append(cpp_advance_ns(binary))
    return (statistics.median(builtin), statistics.median(python),
            statistics.median(cpp) if cpp else None)


def median_ns(rounds, contenders, per):
    """Median nanoseconds per unit of each contender, taking turns each round."""
    times = {name: [] for name in contenders}
    for _ in range(rounds):
        for name, (prepare, work) in contenders.items():
            subject = prepare()
            times[name].append(
                cpu_seconds(lambda work=work, subject=subject: work(subject)) / per * 1e9)
    return {name: statistics.median(values) for name, values in times.items()}


def package_rounds(rounds):
    """Ratios of the package's array paths against the paths they replace."""
    steps = 1000
    per = steps * FLEET
    out = {}

    def turning(make_policy=k.step_steer):
        """The fleet of part 2, 2 s in, as every contender gets it."""
        def prepare():
            sim = fleet(make_policy())
            sim.run(2000)
            return sim
        return prepare

    t = median_ns(rounds, {
        "run": (turning(), lambda sim: sim.run(steps)),
        "record": (turning(), lambda sim: korvo.record(sim, steps)),
    }, per)
    out["record"] = (t["record"], t["run"])

    model = k.VehicleModel.create(k.Tier.L1_Bicycle, k.VehicleParams())
    n = 256
    start = korvo.states_from(fleet(k.step_steer()))
    start = np.resize(start, n)
    commands = np.tile([0.1, 0.5], (n, 1))
    objects = [k.VehicleState() for _ in range(n)]
    for s in objects:
        s.vel_body.x = 5.0
    inputs = [k.DriveInput(0.1, 0.5)] * n

    def one_at_a_time(states):
        step = model.step
        for _ in range(20):
            for s, u in zip(states, inputs):
                step(s, u, DT)

    def many(states):
        for _ in range(20):
            korvo.step_many(model, states, commands, DT)

    t = median_ns(rounds, {
        "python loop": (lambda: [s.copy() for s in objects], one_at_a_time),
        "step_many": (lambda: start.copy(), many),
    }, 20 * n)
    out["step_many"] = (t["step_many"], t["python loop"])

    def per_agent_policy(state, time, rng):
        return k.DriveInput(0.1 if time >= 1.0 else 0.0, (5.0 - state.vel_body.x) * 4.0)

    def batch_policy(states, time, rngs):
        out = np.empty((len(states), 2))
        out[:, 0] = 0.1 if time >= 1.0 else 0.0
        out[:, 1] = (5.0 - states["vel_body"][:, 0]) * 4.0
        return out

    for agents in (FLEET, 256):
        def per_agent(agents=agents):
            sim = fleet(per_agent_policy, agents)
            sim.run(2000)
            return sim

        def batched(agents=agents):
            sim = fleet(None, agents)
            korvo.set_batch_policy(sim, batch_policy)
            sim.run(2000)
            return sim

        batch_steps = steps * FLEET // agents
        t = median_ns(rounds, {
            "per agent": (per_agent, lambda sim, n=batch_steps: sim.run(n)),
            "batch": (batched, lambda sim, n=batch_steps: sim.run(n)),
        }, batch_steps * agents)
        out[f"batch policy, {agents}"] = (t["batch"], t["per agent"])

    # Commands of zero: the same trajectory with and without the policy.
    still = k.StepSteerSpec()
    still.steer = 0.0
    still.speed_gain = 0.0
    unhashed = k.SimulationConfig()
    unhashed.hash_stride = NO_HASHING

    def coasting(policy, config=None):
        def prepare():
            sim = k.Simulation(config or k.SimulationConfig())
            for i in range(FLEET):
                spec = k.AgentSpec()
                spec.initial_state.vel_body.x = 5.0
                spec.initial_state.pos.y = float(i)
                spec.policy = policy
                sim.add_agent(spec)
            return sim
        return prepare

    t = median_ns(rounds, {
        "none": (coasting(None), lambda sim: sim.run(steps)),
        "step_steer": (coasting(k.step_steer(still)), lambda sim: sim.run(steps)),
        "none unhashed": (coasting(None, unhashed), lambda sim: sim.run(steps)),
    }, per)
    out["built-in policy"] = (t["step_steer"], t["none"])
    out["hashing every step"] = (t["none"], t["none unhashed"])
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpp-bench", type=pathlib.Path,
                        default=ROOT / "build" / "release" / "bench" / "simulation_bench",
                        help="the simulation_bench binary of a release build")
    args = parser.parse_args(argv)

    print("VehicleModel.step from Python against the same steps in the C++ replay loop "
          "(RK4, with diagnostics)")
    print(f"{'tier':<16}{'python [ns]':>12}{'c++ [ns]':>10}{'overhead [ns]':>15}{'ratio':>7}"
          "  target: overhead < 1000 ns")
    for tier in (k.Tier.L0_Kinematic, k.Tier.L1_Bicycle, k.Tier.L2_DoubleTrack):
        python, cpp = step_rounds(tier, 2048, 3 * args.rounds)
        overhead = python - cpp
        print(f"{tier.name:<16}{python:>12.1f}{cpp:>10.1f}{overhead:>15.1f}{python / cpp:>7.2f}"
              f"  {'met' if overhead < 1000 else 'MISSED'}")

    binary = args.cpp_bench if args.cpp_bench.exists() else None
    builtin, python, cpp = fleet_rounds(2000, args.rounds, binary)
    print(f"\nSimulation.run, {FLEET} L1 agents, hashing every step, per agent-step")
    print(f"  built-in step-steer policy from Python: {builtin:8.1f} ns")
    if cpp is None:
        print(f"  C++ loop: no simulation_bench at {args.cpp_bench}; build the release tree")
    else:
        throughput = cpp / builtin
        print(f"  C++ loop (simulation_bench):            {cpp:8.1f} ns")
        print(f"  throughput from Python / C++: {throughput:.3f}  target: >= 0.9 "
              f"{'met' if throughput >= 0.9 else 'MISSED'}")
    print(f"  trivial Python policy:                  {python:8.1f} ns, "
          f"{python - builtin:.1f} ns per agent-step more than the built-in policy "
          f"({python / builtin:.2f}x)")

    print(f"\nThe korvo package's arrays, {FLEET} L1 agents unless named "
          "(step_many: 256 states), per agent-step")
    print(f"{'path':<21}{'new [ns]':>10}{'old [ns]':>10}{'new/old':>9}  against")
    against = {
        "record": "Simulation.run, recording nothing",
        "step_many": "VehicleModel.step once per state from Python",
        f"batch policy, {FLEET}": f"{FLEET} agents: the policy as one Python callable per agent",
        "batch policy, 256": "256 agents: the policy as one Python callable per agent",
        "built-in policy": "no policy, same trajectory (zero commands)",
        "hashing every step": "no policy, hashing no step",
    }
    for name, (new, old) in package_rounds(args.rounds).items():
        print(f"{name:<21}{new:>10.1f}{old:>10.1f}{new / old:>9.3f}  {against[name]}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
