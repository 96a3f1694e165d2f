"""The league's database: SQLAlchemy 2 models, engines and sessions, migrations.

Times are seconds since the epoch (UTC) as doubles, the same in SQLite and
PostgreSQL. The schema is created and changed only by the Alembic migrations
shipped in korvo/league/migrations (`migrate`); the models below mirror them.
"""

from __future__ import annotations

import pathlib
from typing import Any

from sqlalchemy import (
    Float,
    ForeignKey,
    Integer,
    String,
    Text,
    UniqueConstraint,
    create_engine,
    event,
)
from sqlalchemy.engine import Engine
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column, sessionmaker

MIGRATIONS = pathlib.Path(__file__).resolve().parent / "migrations"

# Submission states. A submission is accepted, its uploads stored and it is
# queued in one request; a worker takes it (verifying, under a lease) and ends
# it published or refused with its reasons.
QUEUED, VERIFYING, PUBLISHED, REFUSED = "queued", "verifying", "published", "refused"
ORGANISER, ENTRANT = "organiser", "entrant"


class Base(DeclarativeBase):
    pass


class Token(Base):
    """Who may use the API: an organiser or an entrant, by the SHA-256 of a
    random token (the token itself is shown once, when issued)."""

    __tablename__ = "tokens"
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    name: Mapped[str] = mapped_column(String(64), unique=True)
    role: Mapped[str] = mapped_column(String(16))
    token_hash: Mapped[str] = mapped_column(String(64), unique=True)
    created_at: Mapped[float] = mapped_column(Float)


class CarClassRow(Base):
    __tablename__ = "car_classes"
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    name: Mapped[str] = mapped_column(String(64), unique=True)
    text: Mapped[str] = mapped_column(Text)
    created_at: Mapped[float] = mapped_column(Float)


class EventRow(Base):
    """An event as published; the class's text is copied in, so a class edited
    later does not change an event under way."""

    __tablename__ = "events"
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    name: Mapped[str] = mapped_column(String(64), unique=True)
    title: Mapped[str] = mapped_column(Text)
    kind: Mapped[str] = mapped_column(String(16))
    text: Mapped[str] = mapped_column(Text)
    track_csv: Mapped[str] = mapped_column(Text)
    class_name: Mapped[str] = mapped_column(String(64))
    class_text: Mapped[str] = mapped_column(Text)
    opens_at: Mapped[float] = mapped_column(Float)
    closes_at: Mapped[float] = mapped_column(Float)
    created_at: Mapped[float] = mapped_column(Float)


class Submission(Base):
    """One upload and its way through the queue. The same uploads from the same
    entrant for the same event are one submission (a retried request is not a
    second run)."""

    __tablename__ = "submissions"
    __table_args__ = (UniqueConstraint("event_id", "entrant_id", "car_digest", "race_digest",
                                       name="uq_submission_content"),)
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    event_id: Mapped[int] = mapped_column(ForeignKey("events.id"), index=True)
    entrant_id: Mapped[int] = mapped_column(ForeignKey("tokens.id"))
    # SHA-256 of the car file ("" for a head-to-head race) and of the archive.
    car_digest: Mapped[str] = mapped_column(String(64))
    race_digest: Mapped[str] = mapped_column(String(64))
    state: Mapped[str] = mapped_column(String(16), index=True)
    reasons: Mapped[str] = mapped_column(Text, default="[]")  # JSON list of texts
    attempts: Mapped[int] = mapped_column(Integer, default=0)
    lease_owner: Mapped[str | None] = mapped_column(String(64), nullable=True)
    lease_until: Mapped[float | None] = mapped_column(Float, nullable=True)
    received_at: Mapped[float] = mapped_column(Float)
    decided_at: Mapped[float | None] = mapped_column(Float, nullable=True)


class Entry(Base):
    """A published result: one per submission, whoever publishes it."""

    __tablename__ = "entries"
    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    submission_id: Mapped[int] = mapped_column(ForeignKey("submissions.id"), unique=True)
    event_id: Mapped[int] = mapped_column(ForeignKey("events.id"), index=True)
    entrant_id: Mapped[int] = mapped_column(ForeignKey("tokens.id"))
    finish_time: Mapped[float | None] = mapped_column(Float, nullable=True)  # [s]
    steps: Mapped[int] = mapped_column(Integer)
    trajectory_hash: Mapped[str] = mapped_column(String(16))
    lap_times: Mapped[str] = mapped_column(Text)  # JSON list [s]
    results: Mapped[str] = mapped_column(Text)  # JSON, the replayed results
    manifest: Mapped[str] = mapped_column(Text)  # JSON, the run manifest
    params: Mapped[str] = mapped_column(Text)  # JSON, the car's parameters ("{}" for a race)
    submitted_at: Mapped[float] = mapped_column(Float)
    published_at: Mapped[float] = mapped_column(Float)


def _sqlite_immediate(engine: Engine) -> None:
    """SQLite: every transaction takes the write lock when it begins, so two
    processes never both read and then both try to write (which SQLite ends
    with an immediate 'database is locked' instead of waiting)."""

    @event.listens_for(engine, "connect")
    def _connect(dbapi_connection: Any, _record: Any) -> None:
        dbapi_connection.isolation_level = None
        dbapi_connection.execute("PRAGMA journal_mode=WAL")
        dbapi_connection.execute("PRAGMA foreign_keys=ON")

    @event.listens_for(engine, "begin")
    def _begin(connection: Any) -> None:
        connection.exec_driver_sql("BEGIN IMMEDIATE")


def make_engine(url: str) -> Engine:
    """An engine for an SQLAlchemy URL (sqlite:///path, postgresql+psycopg://...)."""
    if url.startswith("sqlite"):
        engine = create_engine(url, connect_args={"timeout": 60})
        _sqlite_immediate(engine)
        return engine
    return create_engine(url, pool_pre_ping=True)


def make_sessions(engine: Engine) -> sessionmaker:
    return sessionmaker(engine, expire_on_commit=False)


def _alembic_config(engine: Engine) -> Any:
    from alembic.config import Config

    cfg = Config()
    cfg.set_main_option("script_location", str(MIGRATIONS))
    cfg.attributes["engine"] = engine
    return cfg


def migrate(engine: Engine, revision: str = "head") -> None:
    """Upgrades the schema to `revision` (or downgrades, for "base" or an older one)."""
    from alembic import command
    from alembic.runtime.migration import MigrationContext
    from alembic.script import ScriptDirectory

    cfg = _alembic_config(engine)
    with engine.connect() as conn:
        current = MigrationContext.configure(conn).get_current_revision()
    script = ScriptDirectory.from_config(cfg)
    target = script.get_current_head() if revision == "head" else revision
    if target == "base":
        target = None
    if current == target:
        return
    ancestors = ({r.revision for r in script.iterate_revisions(current, "base")} if current
                 else set())
    if target is None or target in ancestors:
        command.downgrade(cfg, revision)
    else:
        command.upgrade(cfg, revision)


def current_revision(engine: Engine) -> str | None:
    from alembic.runtime.migration import MigrationContext

    with engine.connect() as conn:
        return MigrationContext.configure(conn).get_current_revision()
