"""Leases of the verification queue: a worker that is alive and verifying keeps
its submission however long the verification takes; one that stops renewing
loses it; either way a submission is published once."""

from __future__ import annotations

import json
import threading
from concurrent.futures import Future

import pytest
from league_runs import race_files
from sqlalchemy import func, select

from korvo.league import db, queue
from korvo.league.storage import BlobStore

LEASE = 10.0  # [s] of the fake clock


class Clock:
    def __init__(self) -> None:
        self.t = 1000.0

    def __call__(self) -> float:
        return self.t


@pytest.fixture
def queued(league, runs):
    """(sessions, store, id) of one queued submission of a genuine run, in `league`."""
    assert league.event().status_code == 201
    r = league.submit("sprint", league.entrant("ann"), *race_files(runs["medium"]))
    assert r.status_code == 202, r.text
    engine = db.make_engine(league.db_url)
    yield db.make_sessions(engine), BlobStore(str(league.data)), r.json()["id"]
    engine.dispose()


def ledger(sessions, sub_id):
    """(state, attempts, reasons, entries) of a submission."""
    with sessions() as s:
        sub = s.get(db.Submission, sub_id)
        entries = s.scalar(select(func.count()).where(db.Entry.submission_id == sub_id))
        return sub.state, sub.attempts, json.loads(sub.reasons), entries


def test_a_live_holder_keeps_its_lease_and_a_stalled_one_loses_it(queued):
    sessions, store, sub_id = queued
    clock = Clock()
    assert queue.claim(sessions, "a", LEASE, clock) == sub_id
    decision = queue.decide(queue.load_job(sessions, store, sub_id))
    assert decision.published

    # A verification that lasts five lease periods, renewed every half lease:
    # a rival looking at each renewal never gets the submission.
    future: Future = Future()
    start, rival_got = clock.t, []

    def keep():
        assert queue.renew(sessions, "a", [sub_id], LEASE, clock) == 1
        clock.t += LEASE / 2
        rival_got.append(queue.claim(sessions, "b", LEASE, clock))
        if clock.t >= start + 5 * LEASE:
            future.set_result([decision])

    assert queue.await_holding(future, keep, 0.0) == [decision]
    assert rival_got == [None] * 10
    assert queue.finish(sessions, "a", sub_id, decision, clock)
    assert ledger(sessions, sub_id) == (db.PUBLISHED, 1, [], 1)

    # The same submission once more, now with a holder that stalls: just past
    # its lease the rival takes it; the stalled holder can neither renew nor
    # end it, and the rival publishes it once.
    with sessions.begin() as s:
        s.execute(db.Entry.__table__.delete())
        s.get(db.Submission, sub_id).state = db.QUEUED
        s.get(db.Submission, sub_id).attempts = 0
    assert queue.claim(sessions, "a", LEASE, clock) == sub_id
    clock.t += LEASE * 1.01
    assert queue.claim(sessions, "b", LEASE, clock) == sub_id
    assert queue.renew(sessions, "a", [sub_id], LEASE, clock) == 0
    assert not queue.finish(sessions, "a", sub_id, decision, clock)
    assert queue.finish(sessions, "b", sub_id, decision, clock)
    assert not queue.finish(sessions, "b", sub_id, decision, clock)
    assert ledger(sessions, sub_id) == (db.PUBLISHED, 2, [], 1)


@pytest.mark.parametrize("lose", ["expire", "release"])
def test_a_submission_taken_without_an_end_too_often_is_refused(queued, lose):
    sessions, _, sub_id = queued
    clock = Clock()
    for attempt in range(queue.MAX_ATTEMPTS):
        assert queue.claim(sessions, f"w{attempt}", LEASE, clock) == sub_id
        if lose == "expire":
            clock.t += LEASE * 1.01
        else:  # the deciding process crashed
            queue.release(sessions, f"w{attempt}", [sub_id])
    assert queue.claim(sessions, "last", LEASE, clock) is None
    assert ledger(sessions, sub_id) == (
        db.REFUSED, queue.MAX_ATTEMPTS, ["verification did not finish in 3 attempts"], 0)


def test_a_worker_renews_its_lease_until_the_decision_comes(league, queued, monkeypatch):
    """The worker's own loop: the decision is held back until the worker has
    renewed its lease several times (leases of 30 ms, renewed every 10 ms)."""
    sessions, _, sub_id = queued
    renewals = []
    real_renew = queue.renew

    class HeldBack(queue.LocalDecider):
        def submit(self, jobs, limits):
            self.future = Future()
            self.jobs, self.limits = jobs, limits
            self.timeout = threading.Timer(60, lambda: self.future.set_exception(
                AssertionError("the worker never renewed its lease")))
            self.timeout.start()
            held.append(self)
            return self.future

    held: list[HeldBack] = []

    def renew(sessions_, owner, ids, lease, now=queue.time.time):
        renewals.append((ids, lease, real_renew(sessions_, owner, ids, lease, now)))
        if len(renewals) == 5:
            d = held[0]
            d.timeout.cancel()
            d.future.set_result(queue._decide_here(d.jobs, d.limits))

    monkeypatch.setattr(queue, "LocalDecider", HeldBack)
    monkeypatch.setattr(queue, "renew", renew)
    assert queue.run_worker(league.db_url, str(league.data), lease=0.03, drain=True) == 1
    assert renewals == [([sub_id], 0.03, 1)] * 5
    assert ledger(sessions, sub_id) == (db.PUBLISHED, 1, [], 1)
