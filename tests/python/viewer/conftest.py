import pytest

from korvo.commands import race as command

# Steers hard left at full throttle: leaves the oval's track within a second.
CRASHER = """
def make_policy(track):
    return lambda obs: (0.25, 3.0)
"""


@pytest.fixture(scope="session")
def race_dir(tmp_path_factory):
    """One lap of the oval: two example drivers that finish and one car that
    leaves the track, so the race has laps, finishes and a contact."""
    root = tmp_path_factory.mktemp("viewer")
    crasher = root / "crasher.py"
    crasher.write_text(CRASHER)
    out = root / "race"
    assert command.main(["run", "--laps", "1", "--out", str(out), "korvo.drivers.pure_pursuit",
                          "gap=korvo.drivers.gap_follower", f"crash={crasher}"]) == 0
    return out
