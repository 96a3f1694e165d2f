"""Running a sweep: its arguments checked and every scenario validated before
anything runs, then the scenarios handed to a backend."""

import os
from collections.abc import Iterable
from typing import Any

from korvo._progress import Progress
from korvo._values import describe, unknown
from korvo.race_directory import check_target
from korvo.sweep.backends.local import run_local
from korvo.sweep.backends.ray import run_ray
from korvo.sweep.results import index_name, place_problem
from korvo.sweep.scenario import MAX_SCENARIOS, ScenarioError, validate
from korvo.sweep.task import run_scenario
from korvo.sweep.verification import verify_results

BACKENDS = ("local", "ray", "serial")
MAX_RETRIES = 2


def _run_serial(scenarios, progress, directories):
    results = []
    for s, directory in zip(scenarios, directories):
        results.append(run_scenario(s, "serial", directory))
        progress.update()
    return results


def race_targets(scenarios, race_directories):
    """Where each checked scenario writes its race directory: race_directories/<index>
    for a race, None for anything else or without race_directories."""
    return [os.path.join(race_directories, index_name(i, len(scenarios)))
            if race_directories is not None and s["kind"] == "race" else None
            for i, s in enumerate(scenarios)]


def race_targets_problem(targets):
    """Why race directories could not be written at these targets, or None: each must
    be creatable, and one that exists must be empty or hold a race (which is replaced)."""
    for target in targets:
        if target is None:
            continue
        problem = place_problem(target)
        if problem is None and os.path.lexists(target):
            try:
                check_target(target)
            except OSError as e:
                problem = f"{target}: {e.strerror or e}"
        if problem is not None:
            return problem
    return None


def run(scenarios: Iterable[dict[str, Any]], backend: str = "local", workers: int | None = None,
        address: str | None = None, progress: bool = False, verify: int = 0,
        max_retries: int = MAX_RETRIES,
        race_directories: str | os.PathLike[str] | None = None) -> list[dict[str, Any]]:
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
    race_directories: a directory into which each race scenario writes its race
    directory, named by the scenario's index (0003), for `korvo-race verify`; an
    existing one is replaced. Workers write them, so on a cluster of several
    machines it must be a place they all share.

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
    targets = race_targets(checked, race_directories)
    problem = race_targets_problem(targets)
    if problem is not None:
        raise ValueError(f"race_directories: cannot write the race directories: {problem}")
    count = workers or os.cpu_count() or 1

    bar = Progress(len(checked), "scenario", enabled=progress)
    try:
        if not checked:
            results = []
        elif backend == "serial":
            results = _run_serial(checked, bar, targets)
        elif backend == "local":
            results = run_local(checked, min(count, len(checked)), bar, max_retries,
                                directories=targets)
        else:
            results = run_ray(checked, address, count, bar, max_retries, directories=targets)
    finally:
        bar.close()
    for i, result in enumerate(results):
        result["index"] = i
    if verify:
        verify_results(results, verify)
    return results
