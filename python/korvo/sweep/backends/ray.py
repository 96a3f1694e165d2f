"""Scenarios as tasks on a Ray cluster, or on a local Ray instance on the loopback
interface. Ray is imported on first use only."""

import os
import sys

from korvo.sweep.task import lost, run_scenario


def ray_module(address):
    """Ray, imported on first use. A local instance is kept on the loopback interface
    (Ray otherwise binds its services to the machine's outward address); the setting
    that does so is read once, when Ray is imported."""
    key = "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"
    loopback = "ray" not in sys.modules and address is None
    saved = os.environ.get(key)
    if loopback:
        os.environ[key] = "0"
    try:
        import ray
    except ImportError:
        raise ImportError('backend "ray" needs Ray: pip install "korvo[ray]"') from None
    finally:
        if loopback:
            if saved is None:
                del os.environ[key]
            else:
                os.environ[key] = saved
    return ray


def run_ray(scenarios, address, workers, progress, max_retries, task=run_scenario,
            directories=None):
    """Each scenario a Ray task, retried up to max_retries times when its worker dies.
    With address None a local instance with `workers` CPUs is started and stopped
    again; an instance this process is already connected to is used as it is.
    directories: where each scenario writes its race directory (None: nowhere), a
    path on the machine that runs it."""
    ray = ray_module(address)
    started = False
    if not ray.is_initialized():
        if address is None:
            ray.init(address="local", num_cpus=workers, include_dashboard=False,
                     _node_ip_address="127.0.0.1", log_to_driver=False)
        else:
            ray.init(address=address, log_to_driver=False)
        started = True
    # Each task is sent the scenario dict; the worker builds and runs the simulation.
    remote = ray.remote(num_cpus=1, max_retries=max_retries, retry_exceptions=False)(task)
    refs = []
    try:
        refs = [remote.remote(s, "ray", d)
                for s, d in zip(scenarios, directories or [None] * len(scenarios))]
        position = {ref: i for i, ref in enumerate(refs)}
        results = [None] * len(scenarios)
        pending = list(refs)
        while pending:
            done, pending = ray.wait(pending, num_returns=len(pending), timeout=0.2)
            for ref in done:
                i = position[ref]
                try:
                    results[i] = ray.get(ref)
                except (ray.exceptions.WorkerCrashedError, ray.exceptions.NodeDiedError,
                        ray.exceptions.OutOfMemoryError) as e:
                    results[i] = lost(scenarios[i], i, "ray",
                                      f"WorkerDied: the worker died while running this "
                                      f"scenario ({max_retries + 1} attempts): "
                                      f"{type(e).__name__}")
                progress.update()
        return results
    except BaseException:
        # Ctrl-C: queued tasks are dropped and running ones stopped.
        for ref in refs:
            try:
                ray.cancel(ref, force=True)
            except Exception:  # noqa: BLE001 - a task that already finished
                pass
        raise
    finally:
        if started:
            ray.shutdown()
