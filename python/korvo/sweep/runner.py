"""Running a sweep: its arguments checked and every scenario validated before
anything runs, then the scenarios handed to a backend."""

import os
from collections.abc import Iterable
from typing import Any

from korvo._progress import Progress
from korvo._values import describe, unknown
from korvo.sweep.backends.local import run_local
from korvo.sweep.backends.ray import run_ray
from korvo.sweep.scenario import MAX_SCENARIOS, ScenarioError, validate
from korvo.sweep.task import run_scenario
from korvo.sweep.verification import verify_results

BACKENDS = ("local", "ray", "serial")
MAX_RETRIES = 2


def _run_serial(scenarios, progress):
    results = []
    for s in scenarios:
        results.append(run_scenario(s, "serial"))
        progress.update()
    return results


def run(scenarios: Iterable[dict[str, Any]], backend: str = "local", workers: int | None = None,
        address: str | None = None, progress: bool = False, verify: int = 0,
        max_retries: int = MAX_RETRIES) -> list[dict[str, Any]]:
    """Runs every scenario and returns one result dict per scenario, in the order given.

    backend: "local" (worker processes on this machine; `workers` of them, default the
    number of CPUs), "ray" (tasks on the Ray cluster at `address`, e.g. "ray://head:10001"
    or "head:6379"; with address None a local instance with `workers` CPUs is started and
    stopped again; an instance this process is already connected to is used as it is, and
    `workers` is then not used) or "serial" (this process, one after another).
    progress: show a bar (tqdm where installed).
    verify: re-run this many of the scenarios (spread over the sweep) serially here and
    raise VerificationError on any difference.
    max_retries: how often a scenario whose worker died is run again.

    Raises ScenarioError, before anything runs, for a scenario that cannot be run as
    written or for more than MAX_SCENARIOS scenarios; an error while a scenario runs
    comes back in its result."""
    if isinstance(scenarios, (dict, str, bytes)) or not hasattr(scenarios, "__iter__"):
        raise ScenarioError(f"run takes a list of scenarios, got {describe(scenarios)}")
    if backend not in BACKENDS:
        raise ValueError(unknown("backend", backend, BACKENDS))
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int)
                                or workers < 1):
        raise ValueError(f"workers must be a positive integer, got {describe(workers)}")
    if address is not None and backend != "ray":
        raise ValueError(f'address is for backend "ray", not {backend!r}')
    if isinstance(verify, bool) or not isinstance(verify, int) or verify < 0:
        raise ValueError(f"verify must be a count of scenarios, got {describe(verify)}")
    if isinstance(max_retries, bool) or not isinstance(max_retries, int) or max_retries < 0:
        raise ValueError(f"max_retries must be a non-negative integer, got "
                         f"{describe(max_retries)}")
    checked = []
    for i, s in enumerate(scenarios):
        if i == MAX_SCENARIOS:
            raise ScenarioError(f"run takes at most {MAX_SCENARIOS} scenarios; split the sweep")
        checked.append(validate(s, i))
    count = workers or os.cpu_count() or 1

    bar = Progress(len(checked), "scenario", enabled=progress)
    try:
        if not checked:
            results = []
        elif backend == "serial":
            results = _run_serial(checked, bar)
        elif backend == "local":
            results = run_local(checked, min(count, len(checked)), bar, max_retries)
        else:
            results = run_ray(checked, address, count, bar, max_retries)
    finally:
        bar.close()
    for i, result in enumerate(results):
        result["index"] = i
    if verify:
        verify_results(results, verify)
    return results
