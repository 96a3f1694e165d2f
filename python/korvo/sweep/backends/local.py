"""Scenarios in worker processes on this machine, with retries for workers that die."""

import concurrent.futures
import multiprocessing
import os
from collections import deque
from concurrent.futures.process import BrokenProcessPool

from korvo.sweep.task import lost, run_scenario


def run_local(scenarios, workers, progress, max_retries, task=run_scenario, directories=None):
    """Worker processes started fresh (spawn), each loading its own copy of the module.
    directories: where each scenario writes its race directory (None: nowhere).

    At most 2 * workers scenarios are in flight. A worker that dies breaks the pool: the
    scenarios in flight then are charged one attempt and re-run one at a time in a new
    pool, so that a scenario that kills its worker is told apart from its neighbours."""
    context = multiprocessing.get_context("spawn")

    def new_pool():
        pool = concurrent.futures.ProcessPoolExecutor(workers, mp_context=context)
        # A pool whose workers cannot even start (say, a __main__ that cannot be imported
        # again) is the caller's problem, not any scenario's.
        try:
            pool.submit(os.getpid).result()
        except BrokenProcessPool:
            pool.shutdown(wait=True)
            raise RuntimeError("the local worker processes could not start; their error "
                               "output above says why") from None
        return pool

    directories = directories or [None] * len(scenarios)
    results = [None] * len(scenarios)
    attempts = [0] * len(scenarios)
    queue = deque(range(len(scenarios)))
    suspects = deque()
    window = 2 * workers
    pool = new_pool()
    inflight = {}
    try:
        while queue or suspects or inflight:
            if suspects:
                if not inflight:
                    i = suspects.popleft()
                    inflight[pool.submit(task, scenarios[i], "local", directories[i])] = i
            else:
                while queue and len(inflight) < window:
                    i = queue.popleft()
                    inflight[pool.submit(task, scenarios[i], "local", directories[i])] = i
            done, _ = concurrent.futures.wait(inflight, return_when="FIRST_COMPLETED")
            crashed = []
            for future in done:
                i = inflight.pop(future)
                if isinstance(future.exception(), BrokenProcessPool):
                    crashed.append(i)
                    continue
                results[i] = future.result()
                progress.update()
            if crashed:
                # The rest of the pool's futures fail the same way.
                crashed.extend(inflight.values())
                inflight = {}
                pool.shutdown(wait=True, cancel_futures=True)
                pool = new_pool()
                for i in crashed:
                    attempts[i] += 1
                    if attempts[i] > max_retries:
                        results[i] = lost(scenarios[i], i, "local",
                                          f"WorkerDied: the worker process died while running "
                                          f"this scenario ({attempts[i]} attempts)")
                        progress.update()
                    else:
                        suspects.append(i)
    except BaseException:
        # Ctrl-C or any other way out: nothing more starts, running workers are stopped.
        for future in inflight:
            future.cancel()
        processes = list((getattr(pool, "_processes", None) or {}).values())
        pool.shutdown(wait=False, cancel_futures=True)
        for process in processes:
            process.terminate()
        raise
    pool.shutdown()
    return results
