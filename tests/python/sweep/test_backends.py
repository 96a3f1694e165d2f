"""The backends' retries of scenarios whose worker died, and Ray's own set-up."""

import sys

import pytest
import sweep_tasks

from korvo import sweep
from korvo._progress import Progress
from korvo.sweep.backends.local import run_local
from korvo.sweep.backends.ray import run_ray


def test_a_worker_that_dies_is_retried_and_then_reported():
    scenarios = [{"duration": 0.05, "seed": i} for i in range(6)]
    scenarios[2]["name"] = "die"
    bar = Progress(len(scenarios), "scenario", enabled=False)
    checked = [sweep.validate(s) for s in scenarios]
    results = run_local(checked, 2, bar, max_retries=2, task=sweep_tasks.die_for_name)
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
    bar = Progress(len(checked), "scenario", enabled=False)
    once = run_ray(checked[:2], None, 2, bar, max_retries=1, task=sweep_tasks.die_once)
    assert marker.exists()
    assert [r["error"] for r in once] == [None, None]
    always = run_ray(checked[1:], None, 2, bar, max_retries=1, task=sweep_tasks.die_for_name)
    assert always[0]["ok"]
    assert always[1]["error"].startswith("WorkerDied: the worker died while running this "
                                         "scenario (2 attempts): ")
    assert bar.done == 4


def test_ray_instance_stays_on_loopback_and_is_left_running(ray_instance):
    assert {node["NodeManagerAddress"] for node in ray_instance.nodes()} == {"127.0.0.1"}
    sweep.run([{"duration": 0.01}], backend="ray")
    assert ray_instance.is_initialized()


def test_the_ray_backend_without_ray(monkeypatch):
    monkeypatch.setitem(sys.modules, "ray", None)
    with pytest.raises(ImportError, match=r'^backend "ray" needs Ray: pip install "korvo\[ray\]"$'):
        sweep.run([{}], backend="ray")
