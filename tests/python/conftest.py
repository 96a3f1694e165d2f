import gc

import pytest


@pytest.fixture
def collect():
    """Runs a full garbage collection and returns the number of objects freed."""

    def run():
        return sum(gc.collect() for _ in range(3))

    return run
