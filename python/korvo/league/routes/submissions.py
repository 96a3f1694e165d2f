"""Submissions: uploaded, stored and queued in one request; decided by a worker."""

from __future__ import annotations

import json
import pathlib
import tempfile
import time
from typing import Annotated

from fastapi import APIRouter, Depends, File, HTTPException, Response, UploadFile
from sqlalchemy import select
from sqlalchemy.exc import IntegrityError

from korvo.league import db, models, views
from korvo.league.app import Caller, SessionDep, get_limits, get_store
from korvo.league.storage import BlobStore, Limits, UploadError, unpack_race

router = APIRouter(tags=["submissions"])

def _read(upload: UploadFile | None, what: str, limit: int) -> bytes:
    if upload is None:
        return b""
    data = upload.file.read(limit + 1)
    if len(data) > limit:
        raise HTTPException(413, f"the {what} is over the limit of {limit} bytes")
    return data


def _out(session, sub: db.Submission, duplicate: bool = False) -> models.SubmissionOut:
    event = session.get(db.EventRow, sub.event_id)
    entrant = session.get(db.Token, sub.entrant_id)
    entry = session.scalar(select(db.Entry.id).where(db.Entry.submission_id == sub.id))
    return models.SubmissionOut(
        id=sub.id, event=event.name, entrant=entrant.name, state=sub.state,
        reasons=json.loads(sub.reasons), attempts=sub.attempts, received_at=sub.received_at,
        decided_at=sub.decided_at, entry=entry, duplicate=duplicate)


@router.post("/api/events/{name}/submissions", response_model=models.SubmissionOut, status_code=202)
def submit(name: str, session: SessionDep, who: Caller, response: Response,
                 store: Annotated[BlobStore, Depends(get_store)],
                 limits: Annotated[Limits, Depends(get_limits)],
                 race: Annotated[UploadFile, File(description="tar archive of the race directory")],
                 car: Annotated[UploadFile | None,
                                File(description="car.toml (time attack)")] = None,
                 ) -> models.SubmissionOut:
    """Queues a run for verification. A time-attack event takes an entrant's
    car file and the race directory of their one-car race; a head-to-head
    event takes an organiser's race directory. 202: queued (poll
    /api/submissions/ID); 200: the same uploads were submitted before."""
    event = views.event_row(session, name)
    if event.kind == "time_attack" and who.role != db.ENTRANT:
        raise HTTPException(403, "time-attack runs are submitted with an entrant's token")
    if event.kind == "head_to_head" and who.role != db.ORGANISER:
        raise HTTPException(403, "head-to-head races are uploaded with an organiser's token")
    now = time.time()
    if not event.opens_at <= now < event.closes_at:
        raise HTTPException(409, f"event {event.name!r} takes submissions from "
                            f"{views.iso(event.opens_at)} until {views.iso(event.closes_at)}")
    car_bytes = _read(car, "car file", limits.car)
    archive = _read(race, "race archive", limits.archive)
    if event.kind == "time_attack" and not car_bytes:
        raise HTTPException(422, "a time-attack submission needs the car file (field car)")
    if event.kind == "head_to_head" and car_bytes:
        raise HTTPException(422, "a head-to-head race takes no car file: its cars are in the race")
    # A malformed or hostile archive is refused now, before it is stored.
    with tempfile.TemporaryDirectory(prefix="korvo-league-upload-") as tmp:
        try:
            unpack_race(archive, pathlib.Path(tmp), limits)
        except UploadError as exc:
            raise HTTPException(422, f"race archive: {exc}") from None
    car_digest = store.put(car_bytes) if car_bytes else ""
    race_digest = store.put(archive)
    same = (db.Submission.event_id == event.id, db.Submission.entrant_id == who.id,
            db.Submission.car_digest == car_digest, db.Submission.race_digest == race_digest)
    before = session.scalar(select(db.Submission).where(*same))
    if before is None:
        sub = db.Submission(event_id=event.id, entrant_id=who.id, car_digest=car_digest,
                            race_digest=race_digest, state=db.QUEUED, reasons="[]", attempts=0,
                            received_at=now)
        session.add(sub)
        try:
            session.commit()
            return _out(session, sub)
        except IntegrityError:  # the same uploads in a concurrent request
            session.rollback()
            before = session.scalars(select(db.Submission).where(*same)).one()
    response.status_code = 200
    return _out(session, before, duplicate=True)


@router.get("/api/submissions/{sub_id}", response_model=models.SubmissionOut)
def get_submission(sub_id: int, session: SessionDep, who: Caller) -> models.SubmissionOut:
    """A submission's state and reasons, for its entrant or an organiser."""
    sub = session.get(db.Submission, sub_id)
    if sub is None or (who.role != db.ORGANISER and sub.entrant_id != who.id):
        raise HTTPException(404, "no such submission of yours")
    return _out(session, sub)


@router.get("/api/submissions", response_model=list[models.SubmissionOut])
def list_submissions(session: SessionDep, who: Caller, event: str | None = None,
                     ) -> list[models.SubmissionOut]:
    """The caller's submissions (every submission, for an organiser), oldest first."""
    query = select(db.Submission).order_by(db.Submission.id)
    if who.role != db.ORGANISER:
        query = query.where(db.Submission.entrant_id == who.id)
    if event is not None:
        query = query.where(db.Submission.event_id == views.event_row(session, event).id)
    return [_out(session, s) for s in session.scalars(query)]
