"""Race directories written by korvo-race run, shared by the command tests."""

import pytest

from korvo.commands import race as command

# A driver that fails in the middle of the race in the way its name says.
FAILING = """
import math, sys
from korvo.drivers import pure_pursuit

def make_policy(track):
    drive = pure_pursuit.make_policy(track)
    def policy(obs):
        if obs.time >= {at}:
            {fail}
        return drive(obs)
    return policy
"""
FAILURES = {
    "raises": "return 1 / 0",
    "nan": "return (math.nan, 0.0)",
    "exits": "sys.exit(3)",
}


@pytest.fixture(scope="session")
def genuine(tmp_path_factory):
    """Two shipped drivers, one lap of the oval."""
    out = tmp_path_factory.mktemp("race") / "genuine"
    assert command.main(["run", "--laps", "1", "--out", str(out),
                         "korvo.drivers.pure_pursuit", "gap=korvo.drivers.gap_follower"]) == 0
    return out


@pytest.fixture(scope="session")
def failing(tmp_path_factory):
    """Drivers that raise, return NaN and call sys.exit at 1.0, 1.5 and 2.0 s,
    beside one that finishes; cars of several car files and tiers."""
    base = tmp_path_factory.mktemp("failing")
    drivers = []
    for k, (name, fail) in enumerate(FAILURES.items()):
        path = base / f"{name}.py"
        path.write_text(FAILING.format(at=1.0 + 0.5 * k, fail=fail))
        drivers.append(str(path))
    out = base / "race"
    assert command.main(["run", "--laps", "1", "--beams", "0", "--out", str(out),
                         "--car", "touring_4wd", "--car", "raises=buggy_2wd",
                         "--tier", "L2", "--tier", "nan=L0_Kinematic",
                         "good=korvo.drivers.pure_pursuit", *drivers]) == 0
    return out
