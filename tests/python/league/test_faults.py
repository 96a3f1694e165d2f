"""The service and a worker killed in the middle of verification lose nothing."""

from __future__ import annotations

import os
import signal
import time

import httpx
from league_runs import (
    event_text,
    free_port,
    issue_organiser_token,
    race_files,
    start_server,
    start_worker,
)
from sqlalchemy import func, select

from korvo.league import db


def states(db_url):
    engine = db.make_engine(db_url)
    with db.make_sessions(engine)() as s:
        rows = {i: (state, owner, attempts) for i, state, owner, attempts in s.execute(
            select(db.Submission.id, db.Submission.state, db.Submission.lease_owner,
                   db.Submission.attempts))}
        entries = list(s.execute(select(db.Entry.submission_id, func.count())
                                 .group_by(db.Entry.submission_id)))
    engine.dispose()
    return rows, dict(entries)


def stop_mid_verification(worker, db_url, timeout=60.0):
    """Freezes the worker while it holds a lease (then kills it); returns the
    submission it was verifying."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        rows, _ = states(db_url)
        held = [i for i, (state, owner, _) in rows.items()
                if state == db.VERIFYING and owner and f":{worker.pid}:" in owner]
        if held:
            os.kill(worker.pid, signal.SIGSTOP)
            rows, _ = states(db_url)
            if rows[held[0]][0] == db.VERIFYING:
                os.kill(worker.pid, signal.SIGKILL)
                worker.wait()
                return held[0]
            os.kill(worker.pid, signal.SIGCONT)
        time.sleep(0.002)
    raise AssertionError("the worker never held a lease")


def test_a_killed_service_and_worker_lose_no_submission(db_url, runs, tmp_path):
    data = tmp_path / "data"
    organiser = issue_organiser_token(db_url, data)
    port = free_port()
    server = start_server(db_url, data, port)
    procs = [server]
    http = httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=60)
    try:
        auth = {"Authorization": f"Bearer {organiser}"}
        created = http.post("/api/events", json={"toml": event_text()}, headers=auth)
        assert created.status_code == 201
        expected = {}
        for who in ("ann", "ben", "cat"):
            token = http.post("/api/entrants", json={"name": who}, headers=auth).json()["token"]
            for run in ("slow", "medium", "fast", "crash", "illegal"):
                car, archive = race_files(runs[run])
                r = http.post("/api/events/sprint/submissions",
                              headers={"Authorization": f"Bearer {token}"},
                              files={"car": ("car.toml", car), "race": ("r.tar.gz", archive)})
                assert r.status_code == 202
                expected[r.json()["id"]] = "refused" if run in ("crash", "illegal") else "published"

        # A worker with a short lease, frozen and killed while it verifies; the
        # service killed with it.
        worker = start_worker(db_url, data, "--lease", "1")
        procs.append(worker)
        victim = stop_mid_verification(worker, db_url)
        server.send_signal(signal.SIGKILL)
        server.wait()
        assert states(db_url)[0][victim][0] == db.VERIFYING

        # Restarted: the queue resumes, the killed worker's lease runs out and
        # its submission is verified again, once.
        server = start_server(db_url, data, port)
        procs += [server, start_worker(db_url, data, "--lease", "1"),
                  start_worker(db_url, data, "--lease", "1")]
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            rows, entries = states(db_url)
            if all(state in (db.PUBLISHED, db.REFUSED) for state, _, _ in rows.values()):
                break
            time.sleep(0.2)
        assert {i: state for i, (state, _, _) in rows.items()} == expected
        assert rows[victim][2] == 2  # taken twice: by the killed worker and after it
        assert entries == {i: 1 for i, state in expected.items() if state == "published"}
        board = http.get("/api/events/sprint/leaderboard").json()["rows"]
        assert sorted(r["entrant"] for r in board) == ["ann", "ben", "cat"]
        for i, state in expected.items():
            sub = http.get(f"/api/submissions/{i}", headers=auth).json()
            assert sub["state"] == state and (state == "published") == (sub["reasons"] == [])
    finally:
        http.close()
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
