"""Tasks for the sweep tests that run in worker processes, importable there."""

import os

from korvo.sweep.task import run_scenario


def die_for_name(scenario, backend, race_directory=None):
    """Runs the scenario, except that a scenario named "die" ends its worker process."""
    if scenario["name"] == "die":
        os._exit(3)
    return run_scenario(scenario, backend, race_directory)


def die_once(scenario, backend, race_directory=None):
    """Ends its worker process the first time it runs a scenario named "die once:PATH"
    (PATH marks that it did) and runs the scenario when it is tried again."""
    prefix = "die once:"
    if scenario["name"].startswith(prefix):
        marker = scenario["name"][len(prefix):]
        if not os.path.exists(marker):
            open(marker, "w").close()
            os._exit(3)
    return run_scenario(scenario, backend, race_directory)
