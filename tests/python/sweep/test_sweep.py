"""korvo.sweep: the same results serially, in local worker processes and on a real local
Ray instance; scenario checks, grids, result files, verification and the korvo-sweep
command."""

import csv
import importlib.util
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

import korvo
from korvo import sweep
import sweep_tasks

HAVE_RAY = importlib.util.find_spec("ray") is not None

# Short scenarios over every implemented tier and both integrators, and some that fail
# while they run, each with the error it must come back with.
FAILING = [
    ({"params": {"mass": -1.0}}, "ValueError: mass must be positive [kg]"),
    ({"tier": "L3_Extended"}, "ValueError: Tier L3_Extended is not implemented"),
    ({"dt": 0.0}, "ValueError: korvo_sim: dt must be positive [s]"),
    ({"duration": -1.0}, "ValueError: korvo_sim: duration must not be negative"),
    ({"duration": 1e300}, "ValueError: korvo_sim: duration is too long"),
]
SWEEP = sweep.grid({"duration": 0.3, "manoeuvre": {"t_step": 0.1}},
                   tier=["L0_Kinematic", "L1_Bicycle", "L2_DoubleTrack"],
                   integrator=["rk4", "semi_implicit_euler"],
                   manoeuvre__steer=[0.05, 0.2], seed=[1, 2]) + [s for s, _ in FAILING]


@pytest.fixture(scope="module")
def ray_instance():
    """One local Ray instance for the module: two CPUs, on the loopback interface."""
    if not HAVE_RAY:
        pytest.skip('ray is not installed (pip install ".[ray]")')
    if os.environ.get("KORVO_SANITIZED_RUN"):
        # Ray's workers would start under the preloaded sanitizer runtime, which
        # stops them in Ray's own start-up code; the plain run covers Ray.
        pytest.skip("Ray does not start under the sanitizer runtime")
    ray = sweep._ray_module(None)
    ray.init(num_cpus=2, include_dashboard=False, address="local",
             _node_ip_address="127.0.0.1", log_to_driver=False)
    yield ray
    ray.shutdown()


@pytest.fixture(scope="module")
def serial():
    return sweep.run(SWEEP, backend="serial")


def conformance_manifest(tier="L1_Bicycle", integrator="rk4"):
    spec = korvo.ConformanceSpec()
    spec.tier = korvo.Tier.__members__[tier]
    spec.integrator = sweep.INTEGRATORS[integrator]
    sim = korvo.make_conformance_run(spec)
    sim.run_for(spec.duration)
    return sim.manifest().to_json()


BACKENDS = {"local, 1 worker": ("local", 1), "local, 2 workers": ("local", 2),
            "ray": ("ray", None)}


@pytest.fixture(params=BACKENDS.values(), ids=BACKENDS.keys())
def backend(request):
    name, workers = request.param
    if name == "ray":
        request.getfixturevalue("ray_instance")
    return name, workers


def test_every_backend_gives_the_serial_results(serial, backend):
    name, workers = backend
    got = sweep.run(SWEEP, backend=name, workers=workers, verify=4)
    assert [r["index"] for r in got] == list(range(len(SWEEP)))
    for mine, theirs in zip(got, serial):
        assert mine["scenario"] == theirs["scenario"]
        assert (mine["ok"], mine["error"], mine["trajectory_hash"], mine["manifest"]) == (
            theirs["ok"], theirs["error"], theirs["trajectory_hash"], theirs["manifest"])
        assert (mine["backend"], mine["host"]) == (name, theirs["host"])
    # Ran elsewhere, not in this process.
    assert os.getpid() not in {r["pid"] for r in got}


def test_the_sweep_mixes_successes_and_failures(serial):
    ok = [r for r in serial if r["ok"]]
    assert len(ok) == len(SWEEP) - len(FAILING)
    # The step steer draws nothing from the agent's stream: the seed shows only in the
    # manifest, so each pair of seeds shares a trajectory.
    assert len({r["trajectory_hash"] for r in ok}) == len(ok) // 2
    assert len({r["manifest"] for r in ok}) == len(ok)
    for result, (_, error) in zip(serial[-len(FAILING):], FAILING):
        assert not result["ok"] and result["error"].startswith(error)
        assert result["trajectory_hash"] is result["manifest"] is None


@pytest.mark.parametrize("name", ["serial", "local", "ray"])
def test_the_default_scenario_is_the_conformance_run(name, request):
    if name == "ray":
        request.getfixturevalue("ray_instance")
    cases = [(t, i) for t in ("L0_Kinematic", "L1_Bicycle", "L2_DoubleTrack")
             for i in ("rk4", "semi_implicit_euler")]
    results = sweep.run([{}] + [{"tier": t, "integrator": i} for t, i in cases], backend=name)
    assert results[0]["manifest"] == conformance_manifest()
    assert results[0]["steps"] == 5000
    for result, (tier, integrator) in zip(results[1:], cases):
        assert result["manifest"] == conformance_manifest(tier, integrator)
        assert result["trajectory_hash"] == json.loads(result["manifest"])["trajectory_hash"]


def test_ray_instance_stays_on_loopback_and_is_left_running(ray_instance):
    assert {node["NodeManagerAddress"] for node in ray_instance.nodes()} == {"127.0.0.1"}
    sweep.run([{"duration": 0.01}], backend="ray")
    assert ray_instance.is_initialized()


def test_importing_the_package_does_not_import_ray():
    code = "import sys, korvo, korvo.sweep; print('ray' in sys.modules)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, check=True)
    assert done.stdout.strip() == "False"


def test_a_scenario_sets_what_it_names():
    """Every key reaches the simulation: the sweep's manifest equals one built by hand."""
    scenario = {
        "tier": "L2_DoubleTrack", "integrator": "semi_implicit_euler", "dt": 0.002,
        "duration": 0.7, "seed": 2**64 - 1, "initial_speed": 3.0, "name": "car 7",
        "params": {"mass": 4.0, "layout": "AllWheelDrive", "differential": "Lsd",
                   "tyre_front": {"mu_y0": 0.9}},
        "manoeuvre": {"kind": "step_steer", "target_speed": 6.0, "steer": -0.15,
                      "t_step": 0.2, "speed_gain": 2.0},
    }
    config = korvo.SimulationConfig()
    config.dt = 0.002
    config.integrator = korvo.Integrator.SemiImplicitEuler
    config.master_seed = 2**64 - 1
    sim = korvo.Simulation(config)
    agent = korvo.AgentSpec()
    agent.name = "car 7"
    agent.tier = korvo.Tier.L2_DoubleTrack
    agent.params.mass = 4.0
    agent.params.layout = korvo.DriveLayout.AllWheelDrive
    agent.params.differential = korvo.Differential.Lsd
    tyre = agent.params.tyre_front
    tyre.mu_y0 = 0.9
    agent.params.tyre_front = tyre
    agent.initial_state.vel_body.x = 3.0
    manoeuvre = korvo.StepSteerSpec()
    manoeuvre.target_speed, manoeuvre.steer, manoeuvre.t_step, manoeuvre.speed_gain = (
        6.0, -0.15, 0.2, 2.0)
    agent.policy = korvo.step_steer(manoeuvre)
    sim.add_agent(agent)
    sim.run_for(0.7)

    result = sweep.run([scenario], backend="serial")[0]
    assert result["ok"], result["error"]
    assert result["manifest"] == sim.manifest().to_json()
    assert result["steps"] == 350
    assert result["final_speed"] == sim.state(0).speed()
    # Steering right: the peaks are magnitudes.
    assert sim.state(0).yaw_rate < 0.0
    assert result["peak_yaw_rate"] >= abs(sim.state(0).yaw_rate) > 0.0
    assert result["peak_lateral_acceleration"] > 0.0


def test_summary_figures_of_a_straight_run():
    result = sweep.run([{"manoeuvre": {"steer": 0.0}, "duration": 2.0}], backend="serial")[0]
    assert result["peak_yaw_rate"] == 0.0
    assert result["peak_lateral_acceleration"] == 0.0
    # A proportional speed hold settles a little below its target, against drag.
    assert result["final_speed"] == pytest.approx(5.0, abs=0.1)


def figures_step_by_step(scenario):
    """The summary figures by their definition: the state and the model's diagnostics
    (lateral acceleration: StepDiagnostics.ay) read after every step; a NaN never
    replaces a number."""
    s = sweep.validate(scenario)
    config = korvo.SimulationConfig(dt=s["dt"], master_seed=s["seed"],
                                    integrator=sweep.INTEGRATORS[s["integrator"]])
    sim = korvo.Simulation(config)
    agent = korvo.AgentSpec(name=s["name"], tier=korvo.Tier.__members__[s["tier"]],
                            policy=sweep._policy(s["manoeuvre"]))
    agent.initial_state.vel_body.x = s["initial_speed"]
    sim.add_agent(agent)
    peak_r, peak_ay = abs(sim.state(0).yaw_rate), math.nan
    for _ in range(sweep._step_count(s["duration"], s["dt"])):
        sim.advance()
        r, ay = abs(sim.state(0).yaw_rate), abs(sim.diagnostics(0).ay)
        peak_r = r if r > peak_r else peak_r
        peak_ay = ay if ay > peak_ay or math.isnan(peak_ay) else peak_ay
    return (sim.trajectory_hash(), sim.state(0).speed(), peak_r, peak_ay)


@pytest.mark.parametrize("scenario", [
    {"tier": "L0_Kinematic", "duration": 0.5},
    {"tier": "L1_Bicycle", "duration": 0.5, "manoeuvre": {"steer": -0.2, "t_step": 0.1}},
    {"tier": "L2_DoubleTrack", "duration": 0.5, "manoeuvre": {"t_step": 0.1}},
    # Steps far too coarse: the state blows up to NaN, which the peaks pass over.
    *({"tier": tier, "integrator": "semi_implicit_euler", "dt": dt, "duration": 20.0,
       "initial_speed": 30.0, "manoeuvre": {"steer": 0.5, "t_step": 0.0, "target_speed": 40.0}}
      for tier, dt in [("L1_Bicycle", 0.05), ("L2_DoubleTrack", 0.2)]),
    {"duration": 0.0},
], ids=["L0", "L1", "L2", "L1_blows_up", "L2_blows_up", "no_steps"])
def test_summary_figures_are_those_read_after_every_step(scenario, monkeypatch):
    # Chunks of 7 steps: the peaks carry over from one recorded chunk to the next.
    monkeypatch.setattr(sweep, "_RECORD_CHUNK", 7)
    result = sweep.run([scenario], backend="serial")[0]
    assert result["ok"], result["error"]
    got = (result["trajectory_hash"], result["final_speed"], result["peak_yaw_rate"],
           result["peak_lateral_acceleration"])
    assert [float(x).hex() if isinstance(x, float) else x for x in got] == \
        [float(x).hex() if isinstance(x, float) else x for x in figures_step_by_step(scenario)]


def test_a_worker_that_dies_is_retried_and_then_reported():
    scenarios = [{"duration": 0.05, "seed": i} for i in range(6)]
    scenarios[2]["name"] = "die"
    bar = sweep._Progress(len(scenarios), False)
    checked = [sweep.validate(s) for s in scenarios]
    results = sweep._run_local(checked, 2, bar, max_retries=2, task=sweep_tasks.die_for_name)
    serial = sweep.run(scenarios, backend="serial")
    assert results[2]["error"] == ("WorkerDied: the worker process died while running this "
                                   "scenario (3 attempts)")
    assert bar.done == len(scenarios)
    for i in (0, 1, 3, 4, 5):
        assert results[i]["trajectory_hash"] == serial[i]["trajectory_hash"]


def test_ray_retries_a_task_whose_worker_died(ray_instance, tmp_path):
    # The tasks travel by value: Ray's workers cannot import the tests' modules.
    ray_instance.cloudpickle.register_pickle_by_value(sweep_tasks)
    marker = tmp_path / "died"
    scenarios = [{"duration": 0.05, "name": f"die once:{marker}"}, {"duration": 0.05},
                 {"duration": 0.05, "name": "die"}]
    checked = [sweep.validate(s) for s in scenarios]
    bar = sweep._Progress(len(checked), False)
    once = sweep._run_ray(checked[:2], None, 2, bar, max_retries=1, task=sweep_tasks.die_once)
    assert marker.exists()
    assert [r["error"] for r in once] == [None, None]
    always = sweep._run_ray(checked[1:], None, 2, bar, max_retries=1,
                            task=sweep_tasks.die_for_name)
    assert always[0]["ok"]
    assert always[1]["error"].startswith("WorkerDied: the worker died while running this "
                                         "scenario (2 attempts): ")
    assert bar.done == 4


def test_workers_that_cannot_start_are_reported_once():
    # A main script read from standard input cannot be imported again by a spawned worker.
    code = "from korvo import sweep\nsweep.run([{}, {}], workers=1)\n"
    done = subprocess.run([sys.executable, "-"], input=code, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 1
    assert done.stderr.rstrip().endswith(
        "RuntimeError: the local worker processes could not start; their error output above "
        "says why")


def test_the_ray_backend_without_ray(monkeypatch):
    monkeypatch.setitem(sys.modules, "ray", None)
    with pytest.raises(ImportError, match=r'^backend "ray" needs Ray: pip install "korvo\[ray\]"$'):
        sweep.run([{}], backend="ray")


def test_ctrl_c_cancels_the_outstanding_scenarios(tmp_path):
    # Each scenario would take tens of seconds.
    sweep_file = tmp_path / "long.toml"
    sweep_file.write_text('[base]\ntier = "L2_DoubleTrack"\nduration = 3000.0\n'
                          '[axes]\nseed = [1, 2, 3, 4, 5, 6]\n')
    process = subprocess.Popen(
        [sys.executable, "-m", "korvo.sweep", str(sweep_file), "--out", str(tmp_path / "out"),
         "--workers", "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    children = set()
    deadline = time.monotonic() + 60
    # Wait until the workers run (the pool's helper process counts as one more child).
    while len(children) < 3 and time.monotonic() < deadline:
        time.sleep(0.2)
        children |= child_processes(process.pid)
    time.sleep(1.0)
    start = time.monotonic()
    process.send_signal(signal.SIGINT)
    try:
        out, err = process.communicate(timeout=30)
    finally:
        # Whatever happened, nothing is left running the long scenarios.
        for pid in children | {process.pid}:
            if running(pid):
                os.kill(pid, signal.SIGKILL)
    assert time.monotonic() - start < 20
    assert process.returncode == 130, err
    assert err.endswith("korvo-sweep: interrupted; outstanding scenarios cancelled\n")
    assert not (tmp_path / "out").exists()
    time.sleep(0.5)
    assert [pid for pid in children if running(pid)] == []


def child_processes(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return {int(child) for child in f.read().split()}


def running(pid):
    """Whether the process exists and is not a zombie (an exited process nobody reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


# --- scenario checks -------------------------------------------------------------------

@pytest.mark.parametrize("scenario, message", [
    ([], "scenario 0 must be a dict, got list []"),
    ({"tire": 1}, "scenario 0: unknown key 'tire' (did you mean 'tier'?); known: tier, "),
    ({"tier": "L9"}, "scenario 0: unknown tier 'L9'; known: L0_Kinematic, L1_Bicycle, "
                     "L2_DoubleTrack, L3_Extended"),
    ({"integrator": "euler"}, "scenario 0: unknown integrator 'euler'; known: rk4, "
                              "semi_implicit_euler"),
    ({"dt": "fast"}, "scenario 0: dt must be a number, got str 'fast'"),
    ({"dt": True}, "scenario 0: dt must be a number, got bool True"),
    ({"duration": math.inf}, "scenario 0: duration must be a finite number, got inf"),
    ({"initial_speed": math.nan}, "scenario 0: initial_speed must be a finite number, got nan"),
    ({"seed": -1}, "scenario 0: seed must lie in [0, 2^64), got -1"),
    ({"seed": 2**64}, "scenario 0: seed must lie in [0, 2^64), got 18446744073709551616"),
    ({"seed": 1.0}, "scenario 0: seed must be an integer, got float 1.0"),
    ({"name": 7}, "scenario 0: name must be a string, got int 7"),
    ({"params": 3}, "scenario 0: params must be a dict of VehicleParams fields or a car "
                    "directory or name, got int 3"),
    ({"params": {"mas": 3.0}}, "scenario 0: unknown parameter 'mas' (did you mean 'mass'?)"),
    ({"params": {"mass": "heavy"}}, "scenario 0: params.mass must be a number, got str 'heavy'"),
    ({"params": {"layout": "Awd"}}, "scenario 0: params.layout: unknown DriveLayout 'Awd'; "
                                    "choose from "),
    ({"params": {"tyre_front": 1.0}}, "scenario 0: params.tyre_front must be a dict of "
                                      "TyreCoefficients fields, got float 1.0"),
    ({"params": {"tyre_rear": {"mu": 1.0}}}, "scenario 0: params.tyre_rear: unknown tyre "
                                             "coefficient 'mu'"),
    ({"manoeuvre": "step"}, "scenario 0: manoeuvre must be a dict, got str 'step'"),
    ({"manoeuvre": {"kind": "race"}}, "scenario 0: unknown manoeuvre kind 'race'; known: "
                                      "step_steer"),
    ({"manoeuvre": {"stear": 0.1}}, "scenario 0: unknown step_steer field 'stear' (did you "
                                    "mean 'steer'?)"),
    ({"manoeuvre": {"steer": None}}, "scenario 0: manoeuvre.steer must be a number, got "
                                     "NoneType None"),
])
def test_invalid_scenarios_are_refused_before_anything_runs(scenario, message):
    with pytest.raises(sweep.ScenarioError) as error:
        sweep.run([scenario], backend="serial")
    assert str(error.value).startswith(message)


def test_a_later_invalid_scenario_stops_the_whole_sweep_before_it_starts():
    with pytest.raises(sweep.ScenarioError, match=r"^scenario 2: unknown tier 'L7'"):
        sweep.run([{}, {}, {"tier": "L7"}], backend="local", workers=1)


def test_car_files_need_load_car(monkeypatch):
    if hasattr(korvo, "load_car"):
        monkeypatch.delattr(korvo, "load_car")
    with pytest.raises(sweep.ScenarioError, match=r"params 'club_car' names a car file, and car "
                       r"files need korvo.load_car, which this installation of korvo does not "
                       r"have"):
        sweep.validate({"params": "club_car"})


@pytest.mark.parametrize("arguments, error, message", [
    ({"scenarios": {}}, sweep.ScenarioError, "run takes a list of scenarios, got dict {}"),
    ({"scenarios": 3}, sweep.ScenarioError, "run takes a list of scenarios, got int 3"),
    ({"backend": "dask"}, ValueError, "unknown backend 'dask'"),
    ({"workers": 0}, ValueError, "workers must be a positive integer, got int 0"),
    ({"address": "head:6379"}, ValueError, 'address is for backend "ray", not \'local\''),
    ({"verify": -1}, ValueError, "verify must be a count of scenarios, got int -1"),
    ({"max_retries": 1.5}, ValueError, "max_retries must be a non-negative integer"),
])
def test_bad_run_arguments(arguments, error, message):
    arguments = {"scenarios": [{}], **arguments}
    with pytest.raises(error) as raised:
        sweep.run(**arguments)
    assert str(raised.value).startswith(message)


def test_validate_completes_a_scenario_and_leaves_the_given_dict_alone():
    given = {"params": {"layout": korvo.DriveLayout.FrontWheelDrive},
             "tier": korvo.Tier.L0_Kinematic}
    s = sweep.validate(given)
    assert s == {**sweep.DEFAULTS, "tier": "L0_Kinematic",
                 "params": {"layout": "FrontWheelDrive"},
                 "manoeuvre": {"kind": "step_steer", "target_speed": 5.0, "steer": 0.1,
                               "t_step": 1.0, "speed_gain": 4.0}}
    assert given["params"]["layout"] is korvo.DriveLayout.FrontWheelDrive
    # Plain data only: what a task sends.
    assert json.loads(json.dumps(s)) == s


# --- grid ------------------------------------------------------------------------------

def test_grid_is_the_product_with_the_last_axis_fastest():
    base = {"duration": 1.0, "params": {"mass": 3.0}}
    scenarios = sweep.grid(base, seed=[1, 2], manoeuvre__steer=[0.1, 0.2],
                           **{"params.lf": [0.1]})
    assert [(s["seed"], s["manoeuvre"]["steer"]) for s in scenarios] == [
        (1, 0.1), (1, 0.2), (2, 0.1), (2, 0.2)]
    assert all(s["params"] == {"mass": 3.0, "lf": 0.1} and s["duration"] == 1.0
               for s in scenarios)
    scenarios[0]["params"]["mass"] = 9.0
    assert base == {"duration": 1.0, "params": {"mass": 3.0}}
    assert sweep.grid(base) == [base]
    assert sweep.grid(base, seed=[]) == []


@pytest.mark.parametrize("base, axes, message", [
    ([], {}, "the base scenario must be a dict, got list []"),
    ({}, {"seed": 3}, "axis seed must be a list of values, got int 3"),
    ({}, {"tier": "L1_Bicycle"}, "axis tier must be a list of values, got str 'L1_Bicycle'"),
    ({"params": "club_car"}, {"params__mass": [3.0]},
     "axis params.mass: params is str 'club_car', not a dict"),
])
def test_grid_errors(base, axes, message):
    with pytest.raises(sweep.ScenarioError) as error:
        sweep.grid(base, **axes)
    assert str(error.value) == message


# --- verification ----------------------------------------------------------------------

def test_verification_names_the_difference_and_the_other_build():
    results = sweep.run([{"duration": 0.1, "seed": s} for s in range(5)], backend="serial")
    assert sweep.verify_results(results, 3) == [0, 2, 4]
    # What a worker with another C library would have sent back.
    other = json.loads(results[2]["manifest"])
    other["build"]["libc_version"] = "9.99"
    other["trajectory_hash"] = "0123456789abcdef"
    results[2]["manifest"] = json.dumps(other)
    results[2]["trajectory_hash"] = "0123456789abcdef"
    here = sweep.build_identity()["libc_version"]
    serial_hash = sweep.run_scenario(results[2]["scenario"])["trajectory_hash"]
    with pytest.raises(sweep.VerificationError) as error:
        sweep.verify_results(results, 3)
    text = str(error.value)
    assert text.startswith("1 of 3 re-run scenarios differ from their sweep results:\n"
                           "scenario 2 ran on host ")
    assert (f"with trajectory hash 0123456789abcdef (error None); run here: {serial_hash} "
            f"(error None); the worker ran another build: libc_version '9.99' there, "
            f"'{here}' here") in text


# --- result files ----------------------------------------------------------------------

def test_results_are_written_as_tables_and_manifests(serial, tmp_path):
    written = sweep.write_results(serial, tmp_path / "out")
    with open(tmp_path / "out" / "results.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == len(serial)
    assert list(rows[0])[:len(sweep.RESULT_COLUMNS)] == sweep.RESULT_COLUMNS
    assert {"tier", "manoeuvre.steer", "params.mass", "seed"} <= set(rows[0])
    for row, result in zip(rows, serial):
        assert row["trajectory_hash"] == (result["trajectory_hash"] or "")
        assert row["manoeuvre.steer"] == repr(result["scenario"]["manoeuvre"]["steer"])
        if result["ok"]:
            assert float(row["peak_yaw_rate"]) == result["peak_yaw_rate"]
    manifests = sorted(os.listdir(tmp_path / "out" / "manifests"))
    ok = [r for r in serial if r["ok"]]
    assert manifests == [f"{r['index']:04d}.json" for r in ok]
    with open(tmp_path / "out" / "manifests" / manifests[-1]) as f:
        assert f.read() == ok[-1]["manifest"]
    pyarrow_parquet = pytest.importorskip("pyarrow.parquet")
    assert str(tmp_path / "out" / "results.parquet") in written
    table = pyarrow_parquet.read_table(tmp_path / "out" / "results.parquet").to_pylist()
    assert [r["trajectory_hash"] for r in table] == [r["trajectory_hash"] for r in serial]


# --- the command -----------------------------------------------------------------------

GOOD = """
[base]
duration = 0.2
tier = "L2_DoubleTrack"
[base.manoeuvre]
t_step = 0.05
[axes]
seed = [1, 2]
[axes.manoeuvre]
steer = [0.1, -0.1]
"""


def command(tmp_path, text, *args):
    path = tmp_path / "sweep.toml"
    path.write_text(text)
    return sweep.main([str(path), "--out", str(tmp_path / "out"), *args])


@pytest.mark.parametrize("args", [["--backend", "serial"], ["--workers", "2", "--verify", "2"]])
def test_command_writes_the_sweep(tmp_path, capsys, args):
    assert command(tmp_path, GOOD, *args) == 0
    out = capsys.readouterr().out
    assert out == f"4 scenarios, 0 failed; results in {tmp_path / 'out' / 'results.csv'}\n"
    with open(tmp_path / "out" / "results.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [(row["seed"], row["manoeuvre.steer"]) for row in rows] == [
        ("1", "0.1"), ("1", "-0.1"), ("2", "0.1"), ("2", "-0.1")]
    expected = sweep.run(sweep.load_sweep(tmp_path / "sweep.toml"), backend="serial")
    assert [row["trajectory_hash"] for row in rows] == [r["trajectory_hash"] for r in expected]
    assert len(os.listdir(tmp_path / "out" / "manifests")) == 4


def test_command_on_ray(tmp_path, capsys, ray_instance):
    assert command(tmp_path, GOOD, "--backend", "ray", "--progress") == 0
    with open(tmp_path / "out" / "results.csv", newline="") as f:
        assert {row["backend"] for row in csv.DictReader(f)} == {"ray"}
    assert "4 scenarios, 0 failed" in capsys.readouterr().out


def test_command_reports_failed_scenarios(tmp_path, capsys):
    text = '[base]\nduration = 0.1\n[axes]\n"params.mass" = [3.5, -1.0]\n'
    assert command(tmp_path, text, "--backend", "serial") == 1
    captured = capsys.readouterr()
    assert captured.err == ("korvo-sweep: scenario 1 failed: ValueError: mass must be positive "
                            "[kg]\n")
    assert "2 scenarios, 1 failed" in captured.out
    with open(tmp_path / "out" / "results.csv", newline="") as f:
        assert [row["ok"] for row in csv.DictReader(f)] == ["True", "False"]


def test_command_fails_a_verification(tmp_path, capsys, monkeypatch):
    run = sweep.run

    def other_build(*args, **options):
        results = run(*args, **options)
        results[0]["trajectory_hash"] = "0123456789abcdef"
        return results

    monkeypatch.setattr(sweep, "run", other_build)
    assert command(tmp_path, GOOD, "--backend", "serial", "--verify", "4") == 1
    captured = capsys.readouterr()
    assert captured.err.startswith("korvo-sweep: verification failed: 1 of 4 re-run scenarios "
                                   "differ from their sweep results:\nscenario 0 ran on host ")
    assert "4 scenarios, 0 failed" in captured.out


def test_command_cannot_write_the_results(tmp_path, capsys):
    (tmp_path / "out").write_text("a file, not a directory")
    assert command(tmp_path, GOOD, "--backend", "serial") == 1
    assert "korvo-sweep: error: could not write the results to " in capsys.readouterr().err


@pytest.mark.parametrize("text, args, message", [
    ("[base\n", [], "Expected ']'"),
    ("[base]\ntire = 1\n", [], "scenario 0: unknown key 'tire'"),
    ("[base]\n[axes]\nseed = 1\n", [], "axis seed must be a list of values or a table, got int 1"),
    ("[scenario]\n", [], "unknown table 'scenario'; a sweep file has [base] and [axes]"),
    ("[axes]\ntier = [\"L1_Bicycle\", \"L5\"]\n", [], "scenario 1: unknown tier 'L5'"),
    (GOOD, ["--address", "head:6379"], "--address is for --backend ray"),
    (GOOD, ["--workers", "0"], "argument --workers: must be at least 1, got 0"),
    (GOOD, ["--backend", "dask"], "argument --backend: invalid choice: 'dask'"),
    (GOOD, ["--verify", "x"], "argument --verify: not a whole number: 'x'"),
])
def test_command_refuses_bad_input(tmp_path, capsys, text, args, message):
    with pytest.raises(SystemExit) as exit_:
        command(tmp_path, text, *args)
    assert exit_.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: korvo-sweep ")
    assert message in err
    assert not (tmp_path / "out").exists()


def test_the_installed_command_runs_a_sweep(tmp_path):
    command = shutil.which("korvo-sweep")
    assert command is not None, "korvo-sweep is not on PATH; was the package installed with pip?"
    (tmp_path / "sweep.toml").write_text(GOOD)
    done = subprocess.run([command, str(tmp_path / "sweep.toml"), "--out", str(tmp_path / "out"),
                           "--backend", "serial"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out" / "results.csv").exists()


def test_command_with_a_missing_file(tmp_path, capsys):
    with pytest.raises(SystemExit) as exit_:
        sweep.main([str(tmp_path / "nope.toml"), "--out", str(tmp_path / "out")])
    assert exit_.value.code == 2
    assert f"cannot read {tmp_path / 'nope.toml'}: No such file or directory" in \
        capsys.readouterr().err
