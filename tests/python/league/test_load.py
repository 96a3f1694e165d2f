"""200 submissions from 20 concurrent clients while two workers verify: every
one accounted for, none lost or verified twice (40 from 4 in the sanitizer
run). (Speed: bench/league_bench.py.)"""

from __future__ import annotations

import json

import pytest
from league_runs import (
    LOAD_RUNS,
    SANITIZED_RUN,
    make_runs,
    start_worker,
    submit_all,
    wait_until_decided,
)
from sqlalchemy import func, select

from korvo.league import db

ENTRANTS = 4 if SANITIZED_RUN else 20  # each submits all ten runs, from a client of its own


@pytest.fixture(scope="module")
def load_runs(tmp_path_factory, event_file):
    return make_runs(tmp_path_factory.mktemp("load"), event_file, LOAD_RUNS)


def test_every_submission_under_load_is_accounted_for(league, load_runs):
    assert league.event().status_code == 201
    workers = [start_worker(league.db_url, league.data, "--processes", "2")]
    try:
        ids = submit_all(league.url, league.organiser, load_runs, ENTRANTS, ENTRANTS)
        wait_until_decided(league.db_url)
    finally:
        for w in workers:
            w.terminate()
            w.wait()
    assert len(ids) == 10 * ENTRANTS
    engine = db.make_engine(league.db_url)
    with db.make_sessions(engine)() as s:
        subs = {i: (state, json.loads(reasons)) for i, state, reasons in s.execute(
            select(db.Submission.id, db.Submission.state, db.Submission.reasons))}
        per_submission = dict(s.execute(select(db.Entry.submission_id, func.count())
                                        .group_by(db.Entry.submission_id)).all())
    engine.dispose()
    assert set(subs) == set(ids)
    for i, run in ids.items():
        state, reasons = subs[i]
        if run in ("crash", "illegal"):
            assert state == db.REFUSED and reasons
        else:
            assert state == db.PUBLISHED and reasons == [] and per_submission[i] == 1
    assert sum(per_submission.values()) == 8 * ENTRANTS
    board = league.http.get("/api/events/sprint/leaderboard").json()["rows"]
    assert len(board) == ENTRANTS
    assert {r["entrant"] for r in board} == {f"entrant-{i}" for i in range(ENTRANTS)}
