"""The league's web service: an app factory over settings, with the database
session, the blob store and authentication as dependencies."""

from __future__ import annotations

import hashlib
import os
import secrets
from dataclasses import dataclass, field
from typing import Annotated, Any, Iterator

from fastapi import Depends, FastAPI, HTTPException, Request
from fastapi.responses import JSONResponse
from sqlalchemy import select
from sqlalchemy.orm import Session

from korvo.league import db
from korvo.league.storage import BlobStore, Limits


@dataclass(frozen=True)
class Settings:
    """What a service runs on: the database URL, the data directory (uploads)
    and the upload limits. From the command line or the environment
    (KORVO_LEAGUE_DB, KORVO_LEAGUE_DATA), never from code."""

    db_url: str
    data_dir: str
    limits: Limits = field(default_factory=Limits)

    @staticmethod
    def from_env() -> "Settings":
        missing = [v for v in ("KORVO_LEAGUE_DB", "KORVO_LEAGUE_DATA") if not os.environ.get(v)]
        if missing:
            raise RuntimeError(f"set {' and '.join(missing)} "
                               "(or use korvo-league serve --db --data)")
        return Settings(os.environ["KORVO_LEAGUE_DB"], os.environ["KORVO_LEAGUE_DATA"])


# Room for the multipart framing around an upload's files [bytes].
FRAMING = 16 * 1024


def hash_token(token: str) -> str:
    """Tokens are 256 random bits, so one SHA-256 is enough to keep them
    unusable from a copy of the database."""
    return hashlib.sha256(token.encode("utf-8", "surrogatepass")).hexdigest()


def new_token() -> str:
    # Hexadecimal: never starts with '-', which a command line would take for an option.
    return secrets.token_hex(32)


def issue_token(session: Session, name: str, role: str, now: float) -> str:
    """Adds a token for `name` and returns it (the only time it is seen)."""
    token = new_token()
    session.add(db.Token(name=name, role=role, token_hash=hash_token(token), created_at=now))
    return token


def get_session(request: Request) -> Iterator[Session]:
    with request.app.state.sessions() as session:
        yield session


def get_store(request: Request) -> BlobStore:
    return request.app.state.store


def get_limits(request: Request) -> Limits:
    return request.app.state.settings.limits


def _bearer(request: Request, session: Session) -> db.Token | None:
    header = request.headers.get("authorization", "")
    scheme, _, token = header.partition(" ")
    if scheme.lower() != "bearer" or not token.strip():
        return None
    return session.scalar(select(db.Token).where(db.Token.token_hash == hash_token(token.strip())))


SessionDep = Annotated[Session, Depends(get_session)]


def caller(request: Request, session: SessionDep) -> db.Token:
    """The token holder making the request; 401 without a valid token."""
    who = _bearer(request, session)
    if who is None:
        missing = not request.headers.get("authorization")
        raise HTTPException(401, "missing token: send Authorization: Bearer TOKEN" if missing
                            else "unknown token", headers={"WWW-Authenticate": "Bearer"})
    return who


def organiser(who: Annotated[db.Token, Depends(caller)]) -> db.Token:
    if who.role != db.ORGANISER:
        raise HTTPException(403, "this needs an organiser's token")
    return who


Caller = Annotated[db.Token, Depends(caller)]
Organiser = Annotated[db.Token, Depends(organiser)]


def create_app(settings: Settings) -> FastAPI:
    """The service for `settings`. The schema must be migrated (korvo-league
    migrate, or serve, which migrates first)."""
    from korvo.league.routes import classes, entrants, entries, events, pages, submissions

    app = FastAPI(title="korvo league", summary="Events whose every result is a verified replay")
    engine = db.make_engine(settings.db_url)
    app.state.settings = settings
    app.state.engine = engine
    app.state.sessions = db.make_sessions(engine)
    app.state.store = BlobStore(settings.data_dir)
    for module in (classes, events, entrants, submissions, entries, pages):
        app.include_router(module.router)
    largest = settings.limits.archive + settings.limits.car + FRAMING

    @app.middleware("http")
    async def body_size(request: Request, call_next: Any) -> Any:
        """Refuses a request body over the limits before any of it is read."""
        if request.method in ("POST", "PUT", "PATCH"):
            length = request.headers.get("content-length")
            if length is None:
                return JSONResponse({"detail": "send a Content-Length: request bodies are not "
                                     "taken in chunks"}, status_code=411)
            if not length.isdigit() or int(length) > largest:
                return JSONResponse({"detail": f"the request body is over the limit of {largest} "
                                     f"bytes ({settings.limits.archive} for a race archive, "
                                     f"{settings.limits.car} for a car file)"}, status_code=413)
        return await call_next(request)

    return app
