"""Entrants: an organiser issues each entrant a token."""

from __future__ import annotations

import time

from fastapi import APIRouter, HTTPException
from sqlalchemy import select

from korvo.league import db, models
from korvo.league.app import Organiser, SessionDep, issue_token

router = APIRouter(prefix="/api/entrants", tags=["entrants"])


@router.post("", response_model=models.TokenOut, status_code=201)
def add_entrant(body: models.EntrantIn, session: SessionDep, _who: Organiser) -> models.TokenOut:
    """A new entrant and their token, shown this once."""
    if session.scalar(select(db.Token.id).where(db.Token.name == body.name)) is not None:
        raise HTTPException(409, f"the name {body.name!r} is taken")
    token = issue_token(session, body.name, db.ENTRANT, time.time())
    session.commit()
    return models.TokenOut(name=body.name, role=db.ENTRANT, token=token)
