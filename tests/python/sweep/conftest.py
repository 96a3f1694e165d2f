import importlib.util
import os

import pytest
from sweep_cases import SWEEP

from korvo import sweep
from korvo.sweep.backends.ray import ray_module


@pytest.fixture(scope="session")
def ray_instance():
    """One local Ray instance for the sweep tests: two CPUs, on the loopback interface."""
    if importlib.util.find_spec("ray") is None:
        pytest.skip('ray is not installed (pip install ".[ray]")')
    if os.environ.get("KORVO_SANITIZED_RUN"):
        # Ray's workers would start under the preloaded sanitizer runtime, which
        # stops them in Ray's own start-up code; the plain run covers Ray.
        pytest.skip("Ray does not start under the sanitizer runtime")
    ray = ray_module(None)
    ray.init(num_cpus=2, include_dashboard=False, address="local",
             _node_ip_address="127.0.0.1", log_to_driver=False)
    yield ray
    ray.shutdown()


@pytest.fixture(scope="session")
def serial():
    """The shared sweep's results, run in this process."""
    return sweep.run(SWEEP, backend="serial")
