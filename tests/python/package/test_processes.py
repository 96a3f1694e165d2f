"""The conformance scenario and a mixed three-agent scenario give the same
results in other interpreter processes, under other locales, hash seeds and
allocator settings, and again after a reset and in a replay."""

import json
import os
import subprocess
import sys

import pytest
import reference_runs

import _korvo as k

ENVIRONMENTS = {
    "C": {"LC_ALL": "C", "PYTHONHASHSEED": "0"},
    "de_DE": {"LC_ALL": "de_DE.UTF-8", "PYTHONHASHSEED": "4242"},
    "C.UTF-8, perturbed malloc": {"LC_ALL": "C.UTF-8", "PYTHONHASHSEED": "random",
                                  "MALLOC_PERTURB_": "165"},
}


@pytest.fixture(scope="module")
def here():
    return reference_runs.report()


def run_elsewhere(settings):
    env = dict(os.environ, **settings)
    # The child imports the very module this process imported.
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(k.__file__)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    done = subprocess.run([sys.executable, reference_runs.__file__], env=env,
                          capture_output=True, text=True, timeout=600, check=False)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("settings", ENVIRONMENTS.values(), ids=ENVIRONMENTS.keys())
def test_other_processes_get_the_same_results(here, settings):
    got = run_elsewhere(settings)
    if got.get("missing_locale"):
        pytest.skip(f"locale {settings['LC_ALL']} not installed")
    assert os.path.samefile(got["module"], k.__file__)
    # The child really formats numbers with a decimal comma.
    assert got["decimal_point"] == ("," if settings["LC_ALL"].startswith("de_DE") else ".")
    assert {"conformance": got["conformance"], "mixed": got["mixed"]} == here


def test_reset_and_replay_repeat_the_run(here):
    for run in here.values():
        assert run["after_reset"] == run["trajectory_hash"] == run["after_replay"]
        assert json.loads(run["document"])["trajectory_hash"] == run["trajectory_hash"]
