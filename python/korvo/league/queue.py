"""The verification queue: submissions in the database, taken by workers under leases.

A worker takes the oldest queued submission (or one whose lease ran out: its
worker died or stalled) by a conditional UPDATE, so two workers never hold the
same lease. While it verifies, it renews its leases every third of a lease
period, so a verification that takes longer than the lease (a slow or loaded
machine) keeps its submission; the deciding itself runs in a child process of
the worker, so a long replay, which holds the interpreter, never holds up the
renewals, and a crash in it ends only the child. A submission is ended in one
transaction that publishes the entry only while the worker still holds the
lease; the entry's unique submission id makes a second publication
impossible. A dead or stalled worker's submission goes back to the queue when
its lease expires, and after MAX_ATTEMPTS takes that never finished it is
refused with that reason.
"""

from __future__ import annotations

import functools
import json
import logging
import multiprocessing
import os
import pathlib
import signal
import socket
import tempfile
import threading
import time
import uuid
from concurrent.futures import Future, ProcessPoolExecutor, ThreadPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass
from typing import Any, Callable

from sqlalchemy import or_, select, update
from sqlalchemy.orm import sessionmaker

from korvo.league import db
from korvo.league.classes import parse_class
from korvo.league.events import parse_event
from korvo.league.storage import BlobStore, Limits, UploadError, unpack_race
from korvo.league.verification import Decision, decide_head_to_head, decide_time_attack

log = logging.getLogger("korvo.league.queue")

MAX_ATTEMPTS = 3


@dataclass(frozen=True)
class Job:
    """What a worker needs to decide a submission: plain data only (it can be
    shipped to another process or a Ray task as it is)."""

    submission_id: int
    kind: str
    event_text: str
    track_csv: str
    class_text: str
    car: bytes
    archive: bytes


def claim(sessions: sessionmaker, owner: str, lease: float, now: Callable[[], float] = time.time):
    """Takes the next submission for `owner` for `lease` seconds; returns its
    id, or None when nothing is waiting. A submission whose lease expired
    MAX_ATTEMPTS times is refused instead of taken again."""
    with sessions.begin() as s:
        t = now()
        waiting = or_(db.Submission.state == db.QUEUED,
                      (db.Submission.state == db.VERIFYING) & (db.Submission.lease_until < t))
        for sub_id, attempts in s.execute(
                select(db.Submission.id, db.Submission.attempts).where(waiting)
                .order_by(db.Submission.id).limit(8)).all():
            this = update(db.Submission).where(db.Submission.id == sub_id, waiting)
            if attempts >= MAX_ATTEMPTS:
                reason = f"verification did not finish in {MAX_ATTEMPTS} attempts"
                s.execute(this.values(
                    state=db.REFUSED, decided_at=t, lease_owner=None, lease_until=None,
                    reasons=json.dumps([reason])))
                continue
            taken = s.execute(this.values(
                state=db.VERIFYING, lease_owner=owner, lease_until=t + lease,
                attempts=db.Submission.attempts + 1)).rowcount
            if taken == 1:
                return sub_id
    return None


def renew(sessions: sessionmaker, owner: str, ids: list[int], lease: float,
          now: Callable[[], float] = time.time) -> int:
    """Extends `owner`'s leases on `ids` to `lease` seconds from now; returns
    how many it still held (one taken by another worker after it expired is
    not taken back)."""
    with sessions.begin() as s:
        return s.execute(update(db.Submission).where(
            db.Submission.id.in_(ids), db.Submission.state == db.VERIFYING,
            db.Submission.lease_owner == owner).values(lease_until=now() + lease)).rowcount


def release(sessions: sessionmaker, owner: str, ids: list[int]) -> None:
    """Puts `owner`'s submissions among `ids` back in the queue at once (their
    take still counts as an attempt)."""
    with sessions.begin() as s:
        s.execute(update(db.Submission).where(
            db.Submission.id.in_(ids), db.Submission.state == db.VERIFYING,
            db.Submission.lease_owner == owner).values(
            state=db.QUEUED, lease_owner=None, lease_until=None))


def await_holding(future: Future, keep: Callable[[], Any], every: float) -> Any:
    """The future's result; until it is ready, calls keep() every `every` seconds."""
    while True:
        try:
            return future.result(timeout=every)
        except TimeoutError:
            keep()


def load_job(sessions: sessionmaker, store: BlobStore, sub_id: int) -> Job:
    with sessions() as s:
        sub = s.get(db.Submission, sub_id)
        ev = s.get(db.EventRow, sub.event_id)
        return Job(sub_id, ev.kind, ev.text, ev.track_csv, ev.class_text,
                   store.get(sub.car_digest) if sub.car_digest else b"", store.get(sub.race_digest))


# A worker decides many runs of few events: each event and class is read once.
_event = functools.lru_cache(maxsize=16)(parse_event)
_class = functools.lru_cache(maxsize=16)(parse_class)


def decide(job: Job, limits: Limits = Limits()) -> Decision:  # noqa: B008 (frozen)
    """Decides a job in a private temporary directory; never raises for a bad upload."""
    event = _event(job.event_text, "event", job.track_csv)
    car_class = _class(job.class_text, "class")
    with tempfile.TemporaryDirectory(prefix="korvo-league-verify-") as tmp:
        directory = pathlib.Path(tmp) / "race"
        directory.mkdir()
        try:
            unpack_race(job.archive, directory, limits)
        except UploadError as exc:
            return Decision(False, [f"the race archive is refused: {exc}"])
        if job.kind == "time_attack":
            return decide_time_attack(event, car_class, job.car, directory)
        return decide_head_to_head(event, car_class, directory)


def finish(sessions: sessionmaker, owner: str, sub_id: int, decision: Decision,
           now: Callable[[], float] = time.time) -> bool:
    """Ends the submission as decided, if `owner` still holds its lease; returns
    whether it did."""
    with sessions.begin() as s:
        t = now()
        state = db.PUBLISHED if decision.published else db.REFUSED
        done = s.execute(update(db.Submission).where(
            db.Submission.id == sub_id, db.Submission.state == db.VERIFYING,
            db.Submission.lease_owner == owner).values(
            state=state, reasons=json.dumps(decision.reasons), decided_at=t, lease_owner=None,
            lease_until=None)).rowcount
        if done != 1:
            return False
        if decision.published:
            sub = s.get(db.Submission, sub_id)
            s.add(db.Entry(
                submission_id=sub_id, event_id=sub.event_id, entrant_id=sub.entrant_id,
                finish_time=decision.finish_time, steps=decision.steps,
                trajectory_hash=decision.trajectory_hash, lap_times=json.dumps(decision.lap_times),
                results=json.dumps(decision.results), manifest=json.dumps(decision.manifest),
                params=json.dumps(decision.params or {}), submitted_at=sub.received_at,
                published_at=t))
    return True


def worker_id() -> str:
    return f"{socket.gethostname()[:24]}:{os.getpid()}:{uuid.uuid4().hex[:8]}"


class Stop:
    """With signals, set by SIGTERM or SIGINT: the worker ends after the
    submissions in hand."""

    def __init__(self, signals: bool) -> None:
        self.flag = False
        if signals and threading.current_thread() is threading.main_thread():
            for sig in (signal.SIGTERM, signal.SIGINT):
                signal.signal(sig, self._set)

    def _set(self, *_: Any) -> None:
        self.flag = True


def _refusal(exc: BaseException) -> Decision:
    # A bug must refuse one submission, not stop the queue.
    return Decision(False, [f"verification failed: {type(exc).__name__}: {exc}"])


def _decide_here(jobs: list[Job], limits: Limits) -> list[Decision]:
    out = []
    for job in jobs:
        try:
            out.append(decide(job, limits))
        except Exception as exc:
            log.exception("submission %d", job.submission_id)
            out.append(_refusal(exc))
    return out


def _decider_child(parent: int) -> None:
    # Signals are the worker's to handle: it stops between submissions, and
    # this process ends with it. A child whose worker died (SIGKILL) ends at
    # the latest when the decision in hand is done.
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, signal.SIG_IGN)

    def watch() -> None:
        while os.getppid() == parent:
            time.sleep(1.0)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


class LocalDecider:
    """Decides jobs in one child process, started at the first job and again
    after one crashed."""

    batch = 1

    def __init__(self) -> None:
        self.pool: ProcessPoolExecutor | None = None

    def submit(self, jobs: list[Job], limits: Limits) -> Future:
        if self.pool is None:
            self.pool = ProcessPoolExecutor(1, multiprocessing.get_context("spawn"),
                                            initializer=_decider_child, initargs=(os.getpid(),))
        return self.pool.submit(_decide_here, jobs, limits)

    def crashed(self) -> None:
        if self.pool is not None:
            self.pool.shutdown(wait=False)
        self.pool = None

    def close(self) -> None:
        if self.pool is not None:
            self.pool.shutdown()
        self.pool = None


class RayDecider:
    """Decides jobs as Ray tasks on the cluster at `address` ("local" starts an
    instance on the loopback interface), one batch of `batch` jobs (the
    cluster's CPUs) at a time; the worker waits for them in a thread of its
    own."""

    def __init__(self, address: str) -> None:
        from korvo.sweep.backends.ray import ray_module

        local = address == "local"
        try:
            self.ray = ray_module(None if local else address)
        except ImportError:
            raise RuntimeError("verification on Ray needs Ray: pip install korvo[ray]") from None
        self.started = not self.ray.is_initialized()
        if self.started:
            if local:
                self.ray.init(address="local", include_dashboard=False,
                              _node_ip_address="127.0.0.1", log_to_driver=False)
            else:
                self.ray.init(address=address, log_to_driver=False)
        # Each task is sent the job's plain data; nothing but korvo runs there.
        self.task = self.ray.remote(num_cpus=1)(decide)
        self.batch = max(1, int(self.ray.cluster_resources().get("CPU", 1)))
        self.threads = ThreadPoolExecutor(1)

    def _run(self, jobs: list[Job], limits: Limits) -> list[Decision]:
        refs = [self.task.remote(job, limits) for job in jobs]
        out = []
        for ref in refs:
            try:
                out.append(self.ray.get(ref))
            except Exception as exc:
                out.append(_refusal(exc))
        return out

    def submit(self, jobs: list[Job], limits: Limits) -> Future:
        return self.threads.submit(self._run, jobs, limits)

    def crashed(self) -> None:
        pass

    def close(self) -> None:
        self.threads.shutdown()
        if self.started:
            self.ray.shutdown()


def run_worker(url: str, data: str, lease: float = 60.0, poll: float = 0.5,
               drain: bool = False, limits: Limits = Limits(),  # noqa: B008 (frozen)
               ray_address: str | None = None,
               signals: bool = False, parent: int | None = None) -> int:
    """Verifies submissions until stopped (or, with drain, until none waits).
    Returns how many it decided. Leases last `lease` seconds and are renewed
    every third of that while the worker verifies. With ray_address, a batch
    of submissions (one per CPU of the cluster) is decided at a time as Ray
    tasks. With signals, SIGTERM and SIGINT stop it between submissions; with
    parent, so does the death of that process."""
    engine = db.make_engine(url)
    sessions = db.make_sessions(engine)
    store = BlobStore(data)
    owner = worker_id()
    stop = Stop(signals)
    decider: LocalDecider | RayDecider = (RayDecider(ray_address) if ray_address is not None
                                          else LocalDecider())
    batch = decider.batch
    decided = 0
    try:
        while not stop.flag and (parent is None or os.getppid() == parent):
            ids: list[int] = []
            while len(ids) < batch and (sub_id := claim(sessions, owner, lease)) is not None:
                ids.append(sub_id)
            if not ids:
                if drain:
                    break
                time.sleep(poll)
                continue
            jobs, decisions = [], {}
            for sub_id in ids:
                try:
                    jobs.append(load_job(sessions, store, sub_id))
                except Exception as exc:  # an upload gone from the data directory, say
                    log.exception("submission %d", sub_id)
                    decisions[sub_id] = _refusal(exc)
            if jobs:
                held = [job.submission_id for job in jobs]
                try:
                    decisions.update(zip(held, await_holding(
                        decider.submit(jobs, limits),
                        functools.partial(renew, sessions, owner, held, lease), lease / 3)))
                except BrokenProcessPool:
                    # The deciding process died (a crash in native code, or
                    # killed): the submissions go back to the queue, each take
                    # counted, so one that always crashes it ends refused.
                    log.error("the deciding process died verifying submissions %s", held)
                    decider.crashed()
                    release(sessions, owner, held)
            for sub_id, decision in decisions.items():
                decided += finish(sessions, owner, sub_id, decision)
    finally:
        decider.close()
        engine.dispose()
    return decided


def _child(kwargs: dict[str, Any], parent: int, counts: Any) -> None:
    counts.put(run_worker(**kwargs, signals=True, parent=parent))


def run_pool(processes: int, **kwargs: Any) -> int:
    """`processes` workers (in child processes when more than one); returns how
    many submissions they decided. SIGTERM or SIGINT stops them all after the
    submissions in hand; a child whose parent dies stops too."""
    if processes == 1:
        return run_worker(**kwargs)
    ctx = multiprocessing.get_context("spawn")
    counts = ctx.SimpleQueue()
    kwargs.pop("signals", None)
    children = [ctx.Process(target=_child, args=(kwargs, os.getpid(), counts))
                for _ in range(processes)]
    for child in children:
        child.start()

    def forward(*_: Any) -> None:
        for child in children:
            if child.is_alive() and child.pid is not None:
                os.kill(child.pid, signal.SIGTERM)

    previous = {sig: signal.signal(sig, forward) for sig in (signal.SIGTERM, signal.SIGINT)}
    try:
        for child in children:
            child.join()
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    return sum(counts.get() for child in children if child.exitcode == 0)
