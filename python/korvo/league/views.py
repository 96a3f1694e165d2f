"""What the JSON API and the HTML pages both show: events, leaderboards,
entries and appeals, built from the database."""

from __future__ import annotations

import datetime as dt
import json
import pathlib
import tempfile
import time

from fastapi import HTTPException
from sqlalchemy import select
from sqlalchemy.orm import Session

from korvo.league import db, models
from korvo.league.events import Event, parse_event
from korvo.league.storage import BlobStore, UploadError, unpack_race, write_whole
from korvo.league.verification import verify_directory


def iso(t: float) -> str:
    return dt.datetime.fromtimestamp(t, dt.timezone.utc).isoformat().replace("+00:00", "Z")


def event_row(session: Session, name: str) -> db.EventRow:
    row = session.scalar(select(db.EventRow).where(db.EventRow.name == name))
    if row is None:
        raise HTTPException(404, "no such event")
    return row


def parsed(row: db.EventRow) -> Event:
    return parse_event(row.text, f"event {row.name}", row.track_csv)


def event_out(row: db.EventRow) -> models.EventOut:
    ev = parsed(row)
    c = ev.config
    return models.EventOut(
        name=ev.name, title=ev.title, kind=ev.kind, track=ev.track_name,
        track_digest=ev.track().digest, laps=c["laps"], tier=ev.tier, integrator=c["integrator"],
        dt=c["dt"], time_limit=c["time_limit"], car_class=ev.car_class, opens=iso(row.opens_at),
        closes=iso(row.closes_at), open=row.opens_at <= time.time() < row.closes_at, config=c)


def leaderboard(session: Session, row: db.EventRow) -> models.LeaderboardOut:
    """Time attack: each entrant's best published run, fastest first (ties by
    steps, then the earlier submission). Head to head: the published races,
    oldest first."""
    entries: list[tuple[db.Entry, str]] = [(e, name) for e, name in session.execute(
        select(db.Entry, db.Token.name).join(db.Token, db.Entry.entrant_id == db.Token.id)
        .where(db.Entry.event_id == row.id))]
    if row.kind == "time_attack":
        entries.sort(key=lambda e: (e[0].finish_time, e[0].steps, e[0].submitted_at, e[0].id))
        best, seen = [], set()
        for entry, name in entries:
            if name not in seen:
                seen.add(name)
                best.append((entry, name))
        entries = best
    else:
        entries.sort(key=lambda e: (e[0].submitted_at, e[0].id))
    rows = []
    for rank, (entry, name) in enumerate(entries, start=1):
        laps = json.loads(entry.lap_times)
        rows.append(models.LeaderboardRow(
            rank=rank, entry=entry.id, entrant=name, finish_time=entry.finish_time,
            steps=entry.steps, best_lap=min(laps) if laps else None,
            trajectory_hash=entry.trajectory_hash, submitted_at=entry.submitted_at))
    return models.LeaderboardOut(event=row.name, kind=row.kind, rows=rows)


def entry_row(session: Session, entry_id: int) -> tuple[db.Entry, db.EventRow, str]:
    found = session.execute(
        select(db.Entry, db.EventRow, db.Token.name)
        .join(db.EventRow, db.Entry.event_id == db.EventRow.id)
        .join(db.Token, db.Entry.entrant_id == db.Token.id).where(db.Entry.id == entry_id)).first()
    if found is None:
        raise HTTPException(404, "no such entry")
    return found[0], found[1], found[2]


def entry_out(session: Session, entry_id: int) -> models.EntryOut:
    entry, ev, name = entry_row(session, entry_id)
    rank = next((r.rank for r in leaderboard(session, ev).rows if r.entry == entry.id), None)
    return models.EntryOut(
        id=entry.id, event=ev.name, entrant=name, rank=rank, finish_time=entry.finish_time,
        steps=entry.steps, lap_times=json.loads(entry.lap_times),
        trajectory_hash=entry.trajectory_hash, submitted_at=entry.submitted_at,
        published_at=entry.published_at, results=json.loads(entry.results),
        manifest=json.loads(entry.manifest), params=json.loads(entry.params))


def submission_of(session: Session, entry: db.Entry) -> db.Submission:
    # Every entry has its submission: the foreign key keeps it.
    sub = session.get(db.Submission, entry.submission_id)
    assert sub is not None
    return sub


def race_digest(session: Session, entry: db.Entry) -> str:
    return submission_of(session, entry).race_digest


def appeal(session: Session, store: BlobStore, entry_id: int) -> models.AppealOut:
    """Replays the stored race directory of an entry again, now."""
    entry, _, _ = entry_row(session, entry_id)
    archive = store.get(race_digest(session, entry))
    with tempfile.TemporaryDirectory(prefix="korvo-league-appeal-") as tmp:
        directory = pathlib.Path(tmp)
        try:
            unpack_race(archive, directory)
        except UploadError as exc:
            return models.AppealOut(entry=entry.id, upheld=False,
                                    published_hash=entry.trajectory_hash, recorded_hash=None,
                                    replayed_hash=None, problems=[str(exc)])
        verdict = verify_directory(directory)
    problems = list(verdict.problems)
    if verdict.ok and verdict.replayed_hash != entry.trajectory_hash:
        problems.append(f"the replay's hash {verdict.replayed_hash} is not the published "
                        f"{entry.trajectory_hash}")
    return models.AppealOut(entry=entry.id, upheld=verdict.ok and not problems,
                            published_hash=entry.trajectory_hash,
                            recorded_hash=verdict.recorded_hash,
                            replayed_hash=verdict.replayed_hash, problems=problems)


def viewer_available() -> bool:
    """Whether this korvo has the race viewer (korvo.viewer.write_html)."""
    import importlib.util

    return importlib.util.find_spec("korvo.viewer") is not None


def viewer_page(session: Session, store: BlobStore, data_dir: str, entry_id: int) -> str:
    """The race viewer's page of an entry, written once per race directory and kept
    under DATA/viewer/ by the directory's digest."""
    from korvo import viewer

    entry, _, _ = entry_row(session, entry_id)
    digest = race_digest(session, entry)
    cached = pathlib.Path(data_dir) / "viewer" / f"{store.path(digest).name}.html"
    if not cached.is_file():
        with tempfile.TemporaryDirectory(prefix="korvo-league-viewer-") as tmp:
            directory = pathlib.Path(tmp) / "race"
            directory.mkdir()
            unpack_race(store.get(digest), directory)
            page = viewer.write_html(directory, pathlib.Path(tmp) / "race.html")
            cached.parent.mkdir(exist_ok=True)
            write_whole(cached, page.read_bytes())
    return cached.read_text(encoding="utf-8")

