import gc
import os
import subprocess
import sys

import pytest

import _korvo
import korvo
from korvo import _native, _world


def pytest_report_header(config):
    return (f"_korvo: {_korvo.__file__}\nkorvo: {korvo.__file__}, native modules "
            f"{_native.__file__}, {_world.__file__}")


def pytest_configure(config):
    # A run against a particular build (the sanitizer run) names its directory,
    # so that it cannot pass by importing some other installed copy.
    expected = os.environ.get("KORVO_MODULE_DIR")
    if expected and not os.path.samefile(os.path.dirname(_korvo.__file__), expected):
        raise pytest.UsageError(f"_korvo was imported from {_korvo.__file__}, not from {expected}")
    # Likewise the package and its native modules, which must come from the
    # same build.
    package = os.environ.get("KORVO_PACKAGE_DIR")
    for module in (korvo, _native, _world):
        if package and not os.path.samefile(os.path.dirname(module.__file__), package):
            raise pytest.UsageError(f"{module.__name__} was imported from {module.__file__}, "
                                    f"not from {package}")


@pytest.fixture
def collect():
    """Runs a full garbage collection and returns the number of objects freed."""

    def run():
        return sum(gc.collect() for _ in range(3))

    return run


@pytest.fixture
def mypy_errors():
    """Runs mypy on a script and returns its errors as sorted "file:line code]"
    entries, with mypy's whole output for the assertion message."""

    def run(source, arguments=None):
        # A script, or with arguments instead (a configuration naming the files)
        # a run from the script's directory.
        result = subprocess.run(
            [sys.executable, "-m", "mypy", "--no-incremental", "--no-error-summary",
             "--hide-error-context", "--show-error-codes",
             *(arguments if arguments is not None else [source.name])],
            capture_output=True, text=True, cwd=source.parent, timeout=300)
        errors = sorted(line.split(": error: ")[0] + " " + line.rsplit("[", 1)[-1]
                        for line in result.stdout.splitlines() if ": error: " in line)
        return errors, result.stdout + result.stderr

    return run
