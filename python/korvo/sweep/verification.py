"""Checking a sweep's results by running scenarios again in this process: within one
build on one C library the hashes do not depend on where a scenario ran."""

import json
from typing import Any

from korvo.sweep.task import build_identity, run_scenario


class VerificationError(RuntimeError):
    """A scenario whose serial re-run in the calling process gave another result."""


def _sample(n, count):
    """count indices spread evenly over range(n), first and last included."""
    if count >= n:
        return list(range(n))
    if count == 1:
        return [0]
    return sorted({round(i * (n - 1) / (count - 1)) for i in range(count)})


def _build_of(result):
    if result.get("manifest"):
        document = json.loads(result["manifest"])
        return {**document["build"], "korvo_core_version": document["korvo_core_version"]}
    return result.get("build")


def verify_results(results: list[dict[str, Any]], count: int | None = None) -> list[int]:
    """Re-runs `count` of the results' scenarios (all by default) serially in this process
    and raises VerificationError naming every difference; returns the indices checked."""
    indices = _sample(len(results), len(results) if count is None else count)
    here = build_identity()
    problems = []
    for i in indices:
        got = results[i]
        serial = run_scenario(got["scenario"])
        fields = ("ok", "error", "trajectory_hash", "manifest")
        differing = [f for f in fields if got.get(f) != serial[f]]
        if not differing:
            continue
        where = f"host {got.get('host')} pid {got.get('pid')} ({got.get('backend')})"
        text = (f"scenario {got.get('index', i)} ran on {where} with trajectory hash "
                f"{got.get('trajectory_hash')} (error {got.get('error')!r}); run here: "
                f"{serial['trajectory_hash']} (error {serial['error']!r})")
        there = _build_of(got)
        if there is not None and there != here:
            changed = [f"{key} {there.get(key)!r} there, {here.get(key)!r} here"
                       for key in here if there.get(key) != here.get(key)]
            text += "; the worker ran another build: " + "; ".join(changed)
        problems.append(text)
    if problems:
        raise VerificationError(
            f"{len(problems)} of {len(indices)} re-run scenarios differ from their sweep "
            "results:\n" + "\n".join(problems))
    return indices
