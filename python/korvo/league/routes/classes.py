"""Car classes: listed by anyone, added by an organiser."""

from __future__ import annotations

import time

from fastapi import APIRouter, HTTPException
from sqlalchemy import select

from korvo.league import db, models
from korvo.league.app import Organiser, SessionDep
from korvo.league.classes import ClassFileError, parse_class
from korvo.league.events import NAME

router = APIRouter(prefix="/api/classes", tags=["classes"])


def _out(row: db.CarClassRow) -> models.ClassOut:
    c = parse_class(row.text, f"class {row.name}")
    return models.ClassOut(name=c.name, description=c.description, source=c.source, toml=row.text)


@router.get("", response_model=list[models.ClassOut])
def list_classes(session: SessionDep) -> list[models.ClassOut]:
    return [_out(r) for r in session.scalars(select(db.CarClassRow).order_by(db.CarClassRow.name))]


@router.get("/{name}", response_model=models.ClassOut)
def get_class(name: str, session: SessionDep) -> models.ClassOut:
    row = session.scalar(select(db.CarClassRow).where(db.CarClassRow.name == name))
    if row is None:
        raise HTTPException(404, "no such class")
    return _out(row)


@router.post("", response_model=models.ClassOut, status_code=201)
def add_class(body: models.ClassIn, session: SessionDep, _who: Organiser) -> models.ClassOut:
    """Adds a class, or replaces the text of one of that name (events already
    published keep the text they were created with)."""
    try:
        parsed = parse_class(body.toml, "class")
    except ClassFileError as exc:
        raise HTTPException(422, str(exc)) from None
    if not NAME.match(parsed.name):
        raise HTTPException(422, f"class: class.name: expected a name of a-z, 0-9, '_' and '-', "
                            f"got {parsed.name!r}")
    row = session.scalar(select(db.CarClassRow).where(db.CarClassRow.name == parsed.name))
    if row is None:
        row = db.CarClassRow(name=parsed.name, text=body.toml, created_at=time.time())
        session.add(row)
    else:
        row.text = body.toml
    session.commit()
    return _out(row)
