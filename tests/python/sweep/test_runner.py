"""korvo.sweep.run: the same results serially, in local worker processes and on a real
local Ray instance; its arguments and scenarios checked before anything runs."""

import itertools
import json
import os
import subprocess
import sys

import pytest
from sweep_cases import FAILING, SWEEP, conformance_manifest

from korvo import sweep
from korvo.sweep import runner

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


def test_importing_the_package_does_not_import_ray():
    code = "import sys, korvo, korvo.sweep; print('ray' in sys.modules)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, check=True)
    assert done.stdout.strip() == "False"


def test_workers_that_cannot_start_are_reported_once():
    # A main script read from standard input cannot be imported again by a spawned worker.
    code = "from korvo import sweep\nsweep.run([{}, {}], workers=1)\n"
    done = subprocess.run([sys.executable, "-"], input=code, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 1
    assert done.stderr.rstrip().endswith(
        "RuntimeError: the local worker processes could not start; their error output above "
        "says why")


def test_a_later_invalid_scenario_stops_the_whole_sweep_before_it_starts():
    with pytest.raises(sweep.ScenarioError, match=r"^scenario 2: unknown tier 'L7'"):
        sweep.run([{}, {}, {"tier": "L7"}], backend="local", workers=1)


def test_run_takes_a_bounded_number_of_scenarios(monkeypatch):
    monkeypatch.setattr(runner, "MAX_SCENARIOS", 3)
    with pytest.raises(sweep.ScenarioError, match=r"^run takes at most 3 scenarios; split the "
                       r"sweep$"):
        sweep.run(itertools.repeat({}), backend="serial")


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
