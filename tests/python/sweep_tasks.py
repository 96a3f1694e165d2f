"""Tasks for the sweep tests that run in worker processes, importable there."""

import os

from korvo import sweep


def die_for_name(scenario, backend):
    """Runs the scenario, except that a scenario named "die" ends its worker process."""
    if scenario["name"] == "die":
        os._exit(3)
    return sweep.run_scenario(scenario, backend)
