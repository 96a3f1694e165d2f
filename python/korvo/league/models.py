"""Requests and responses of the league's JSON API."""

from __future__ import annotations

from pydantic import BaseModel, ConfigDict, Field

from korvo.league.events import NAME

NAME_PATTERN = NAME.pattern


class Strict(BaseModel):
    model_config = ConfigDict(extra="forbid")


class ClassIn(Strict):
    toml: str = Field(max_length=64 * 1024, description="the class file's text")


class ClassOut(BaseModel):
    name: str
    description: str
    source: str
    toml: str


class EventIn(Strict):
    toml: str = Field(max_length=64 * 1024, description="the event file's text")
    track_csv: str | None = Field(default=None, max_length=8 * 1024 * 1024,
                                  description="the track file's text, for a track not shipped")


class EventOut(BaseModel):
    name: str
    title: str
    kind: str
    track: str
    track_digest: str
    laps: int
    tier: str
    integrator: str
    dt: float
    time_limit: float
    car_class: str
    opens: str
    closes: str
    open: bool
    config: dict[str, float | int | str]


class EntrantIn(Strict):
    name: str = Field(pattern=NAME_PATTERN, description="the entrant's name on the leaderboard")


class TokenOut(BaseModel):
    name: str
    role: str
    token: str = Field(description="shown once: only its hash is stored")


class SubmissionOut(BaseModel):
    id: int
    event: str
    entrant: str
    state: str
    reasons: list[str]
    attempts: int
    received_at: float
    decided_at: float | None
    entry: int | None
    duplicate: bool = False


class EntryOut(BaseModel):
    id: int
    event: str
    entrant: str
    rank: int | None
    finish_time: float | None
    steps: int
    lap_times: list[float]
    trajectory_hash: str
    submitted_at: float
    published_at: float
    results: dict
    manifest: dict
    params: dict


class LeaderboardRow(BaseModel):
    rank: int
    entry: int
    entrant: str
    finish_time: float | None
    steps: int
    best_lap: float | None
    trajectory_hash: str
    submitted_at: float


class LeaderboardOut(BaseModel):
    event: str
    kind: str
    rows: list[LeaderboardRow]


class AppealOut(BaseModel):
    entry: int
    upheld: bool = Field(description="the entry verifies again and its hash is the published one")
    published_hash: str
    recorded_hash: str | None
    replayed_hash: str | None
    problems: list[str]

