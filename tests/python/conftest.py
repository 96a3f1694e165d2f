import gc
import os

import pytest

import _korvo


def pytest_report_header(config):
    return f"_korvo: {_korvo.__file__}"


def pytest_configure(config):
    # A run against a particular build (the sanitizer run) names its directory,
    # so that it cannot pass by importing some other installed copy.
    expected = os.environ.get("KORVO_MODULE_DIR")
    if expected and not os.path.samefile(os.path.dirname(_korvo.__file__), expected):
        raise pytest.UsageError(f"_korvo was imported from {_korvo.__file__}, not from {expected}")


@pytest.fixture
def collect():
    """Runs a full garbage collection and returns the number of objects freed."""

    def run():
        return sum(gc.collect() for _ in range(3))

    return run
