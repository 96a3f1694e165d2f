"""Entries: published results, their files, and the appeal that replays them again."""

from __future__ import annotations

from typing import Annotated

from fastapi import APIRouter, Depends, HTTPException
from fastapi.responses import Response

from korvo.league import models, views
from korvo.league.app import SessionDep, get_store
from korvo.league.storage import BlobStore

router = APIRouter(prefix="/api/entries", tags=["entries"])
Store = Annotated[BlobStore, Depends(get_store)]


@router.get("/{entry_id}", response_model=models.EntryOut)
def get_entry(entry_id: int, session: SessionDep) -> models.EntryOut:
    return views.entry_out(session, entry_id)


@router.get("/{entry_id}/race.tar.gz")
def download_race(entry_id: int, session: SessionDep, store: Store) -> Response:
    """The race directory as submitted, for anyone to verify with korvo-race verify."""
    entry, _, _ = views.entry_row(session, entry_id)
    data = store.get(views.race_digest(session, entry))
    # Stored as uploaded: korvo-league submit sends gzip, anyone may send a plain tar.
    gzip = data[:2] == b"\x1f\x8b"
    return Response(data, media_type="application/gzip" if gzip else "application/x-tar",
                    headers={"Content-Disposition": f'attachment; filename="entry-{entry.id}.tar'
                             + ('.gz"' if gzip else '"')})


@router.get("/{entry_id}/car.toml")
def download_car(entry_id: int, session: SessionDep, store: Store) -> Response:
    entry, _, _ = views.entry_row(session, entry_id)
    digest = views.submission_of(session, entry).car_digest
    if not digest:
        raise HTTPException(404, "a head-to-head race has no separate car file")
    return Response(store.get(digest), media_type="text/plain; charset=utf-8", headers={
        "Content-Disposition": f'attachment; filename="entry-{entry.id}-car.toml"'})


@router.post("/{entry_id}/appeal", response_model=models.AppealOut)
def appeal(entry_id: int, session: SessionDep, store: Store) -> models.AppealOut:
    """Replays the entry's race directory now and compares the hashes."""
    return views.appeal(session, store, entry_id)
