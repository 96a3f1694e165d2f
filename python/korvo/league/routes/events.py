"""Events: listed by anyone, created by an organiser from an event file."""

from __future__ import annotations

import time

from fastapi import APIRouter, HTTPException
from sqlalchemy import select

from korvo.league import db, models, views
from korvo.league.app import Organiser, SessionDep
from korvo.league.classes import load_class, shipped_classes
from korvo.league.events import EventFileError, parse_event

router = APIRouter(prefix="/api/events", tags=["events"])


@router.get("", response_model=list[models.EventOut])
def list_events(session: SessionDep) -> list[models.EventOut]:
    rows = session.scalars(select(db.EventRow).order_by(db.EventRow.opens_at, db.EventRow.name))
    return [views.event_out(r) for r in rows]


@router.get("/{name}", response_model=models.EventOut)
def get_event(name: str, session: SessionDep) -> models.EventOut:
    return views.event_out(views.event_row(session, name))


@router.get("/{name}/leaderboard", response_model=models.LeaderboardOut)
def get_leaderboard(name: str, session: SessionDep) -> models.LeaderboardOut:
    return views.leaderboard(session, views.event_row(session, name))


@router.post("", response_model=models.EventOut, status_code=201)
def create_event(body: models.EventIn, session: SessionDep, _who: Organiser) -> models.EventOut:
    """Publishes an event. Its class is one added to this service or one
    shipped with korvo; its text is copied into the event."""
    try:
        ev = parse_event(body.toml, "event", body.track_csv)
    except EventFileError as exc:
        raise HTTPException(422, str(exc)) from None
    if session.scalar(select(db.EventRow.id).where(db.EventRow.name == ev.name)) is not None:
        raise HTTPException(409, f"an event named {ev.name!r} exists; events are not replaced")
    added = session.scalar(select(db.CarClassRow).where(db.CarClassRow.name == ev.car_class))
    if added is not None:
        class_text = added.text
    elif ev.car_class in shipped_classes():
        class_text = load_class(ev.car_class).text
    else:
        raise HTTPException(422, f"event: event.class: no class named {ev.car_class!r} "
                            "(add it first, or use a shipped one: "
                            f"{', '.join(shipped_classes())})")
    row = db.EventRow(name=ev.name, title=ev.title, kind=ev.kind, text=body.toml,
                      track_csv=ev.track_csv, class_name=ev.car_class, class_text=class_text,
                      opens_at=ev.opens.timestamp(), closes_at=ev.closes.timestamp(),
                      created_at=time.time())
    session.add(row)
    session.commit()
    return views.event_out(row)
