"""Event files: what an event fixes, and what is wrong with one that cannot be read."""

from __future__ import annotations

import datetime as dt

import pytest
from league_runs import event_text

from korvo import RaceConfig, Track
from korvo.league.events import EventFileError, load_event, parse_event


def test_an_event_fixes_every_race_setting():
    ev = parse_event(event_text())
    defaults = RaceConfig()
    assert ev.config["laps"] == 1 and ev.config["dt"] == 0.001 and ev.config["time_limit"] == 30.0
    assert ev.config["integrator"] == "rk4" and ev.config["scan_beams"] == 0
    assert ev.config["grid_spacing"] == defaults.grid_spacing
    assert ev.track().digest == Track.load("oval").digest
    assert ev.opens == dt.datetime(2026, 1, 1, tzinfo=dt.timezone.utc)
    assert ev.is_open(dt.datetime(2027, 1, 1, tzinfo=dt.timezone.utc))
    assert not ev.is_open(dt.datetime(2025, 1, 1, tzinfo=dt.timezone.utc))


def test_a_track_file_is_read_beside_the_event_file(tmp_path):
    (tmp_path / "tracks").mkdir()
    oval = Track.load("oval")
    rows = "\n".join(",".join(repr(float(v)) for v in r) for r in oval.points)
    (tmp_path / "tracks" / "ring.csv").write_text(rows + "\n")
    (tmp_path / "e.toml").write_text(event_text().replace('"oval"', '"tracks/ring.csv"'))
    ev = load_event(tmp_path / "e.toml")
    assert ev.track_name == "ring" and ev.track().digest == oval.digest
    (tmp_path / "tracks" / "ring.csv").unlink()
    with pytest.raises(EventFileError, match="event.track: cannot read"):
        load_event(tmp_path / "e.toml")


@pytest.mark.parametrize("old,new,message", [
    ('name = "sprint"', 'name = "../etc"', "event.name: expected 1 to 64"),
    ('kind = "time_attack"', 'kind = "drag"', "event.kind: expected one of"),
    ("laps = 1", "laps = 0", "event.laps: must be at least 1, got 0"),
    ("laps = 1", "laps = 1.5", "event.laps: must be a whole number, got float 1.5"),
    ("dt = 0.001", "dt = inf", "event.dt: must be a finite number, got inf"),
    ("dt = 0.001", "dt = -0.001", "event.dt: must be above 0, got -0.001"),
    ('tier = "L1_Bicycle"', 'tier = "L9"', "event.tier: expected one of"),
    ('integrator = "rk4"', 'integrator = "euler"', "event.integrator: expected one of"),
    ("time_limit = 30.0", "", "event.time_limit: missing key"),
    ("closes = 2099-01-01T00:00:00Z", "closes = 2025-01-01T00:00:00Z", "must be after event.opens"),
    ("opens = 2026-01-01T00:00:00Z", "opens = 2026-01-01T00:00:00",
     "expected a date-time with a UTC"),
    ("scan_beams = 0", "scan_beams = -1", "race.scan_beams: must be at least 0, got -1"),
    ("scan_beams = 0", "laps = 3", "race.laps: not a race setting an event may set"),
    ("scan_beams = 0", "grid_spacing = nan", "race.grid_spacing: must be a finite number, got nan"),
    ('track = "oval"', 'track = "nowhere"', "is not a shipped track"),
    ("[race]", "[race]\n[extra]", "extra: unknown key"),
])
def test_an_event_file_that_cannot_be_read_says_where(old, new, message):
    text = event_text()
    assert old in text
    with pytest.raises(EventFileError) as info:
        parse_event(text.replace(old, new), "e.toml")
    assert message in str(info.value)


def test_a_shipped_map_track_is_loaded_by_name_and_a_map_file_refused(tmp_path):
    ev = parse_event(event_text().replace('"oval"', '"lab"'))
    assert ev.track_csv == "" and ev.track().digest == Track.load("lab").digest
    (tmp_path / "e.toml").write_text(event_text().replace('"oval"', '"hall.yaml"'))
    with pytest.raises(EventFileError, match="event.track: 'hall.yaml' is a map file; an event's "
                       "own track is a centre-line CSV file"):
        load_event(tmp_path / "e.toml")
