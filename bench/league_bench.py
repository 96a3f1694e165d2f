"""Throughput of the league's verification queue: submissions accepted and
verified per second with 1 and 2 worker processes, in one run.

    python3 bench/league_bench.py [--submissions 200] [--clients 20] [--db sqlite|URL]

For each worker count, on a fresh database (an SQLite file by default; --db
takes a PostgreSQL URL whose database is emptied first) and data directory:
`korvo-league serve` starts on a free loopback port, 20 entrants each submit
the same ten small runs of a one-lap oval event (eight legal, one that crashes,
one with an illegal car) from --clients concurrent HTTP clients, and then
`korvo-league worker --processes N --drain` verifies the queue. Accepting is
timed from the first request to the last answer; verifying from the start of
the worker command (process start included) until every submission is
published or refused. Every submission is accounted for: the script fails if
any is lost, left undecided, decided wrongly or published twice.

The ratio of the two verification rates is the figure to quote; the machine's
other load moves both alike.
"""

from __future__ import annotations

import argparse
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python" / "league"))

from league_runs import (  # noqa: E402
    LOAD_RUNS,
    event_text,
    free_port,
    issue_organiser_token,
    league_command,
    make_runs,
    start_server,
    submit_all,
    wait_until_decided,
)


def account(db_url: str, ids: dict[int, str]) -> None:
    from sqlalchemy import func, select

    from korvo.league import db

    engine = db.make_engine(db_url)
    with db.make_sessions(engine)() as s:
        states = dict(s.execute(select(db.Submission.id, db.Submission.state)).all())
        entries = dict(s.execute(select(db.Entry.submission_id, func.count())
                                 .group_by(db.Entry.submission_id)).all())
    engine.dispose()
    assert set(states) == set(ids), "submissions lost or added"
    for i, run in ids.items():
        want = db.REFUSED if run in ("crash", "illegal") else db.PUBLISHED
        assert states[i] == want, f"submission {i} ({run}): {states[i]}, expected {want}"
        assert entries.get(i, 0) == (want == db.PUBLISHED), (
            f"submission {i}: {entries.get(i)} entries")


def fresh_postgres(url: str) -> None:
    from korvo.league import db

    engine = db.make_engine(url)
    db.migrate(engine, "base")
    engine.dispose()


def one(workers: int, args: argparse.Namespace, runs: dict,
        root: pathlib.Path) -> tuple[float, float]:
    data = root / f"data{workers}"
    data.mkdir()
    db_url = f"sqlite:///{data / 'league.db'}" if args.db == "sqlite" else args.db
    if args.db != "sqlite":
        fresh_postgres(db_url)
    organiser = issue_organiser_token(db_url, data)
    port = free_port()
    server = start_server(db_url, data, port)
    try:
        import httpx

        url = f"http://127.0.0.1:{port}"
        r = httpx.post(f"{url}/api/events", json={"toml": event_text()},
                       headers={"Authorization": f"Bearer {organiser}"})
        assert r.status_code == 201, r.text
        entrants = -(-args.submissions // len(runs))
        t0 = time.perf_counter()
        ids = submit_all(url, organiser, runs, entrants=entrants, clients=args.clients)
        accepted = time.perf_counter() - t0
        t0 = time.perf_counter()
        subprocess.run(league_command("worker", "--db", db_url, "--data", str(data), "--drain",
                                      "--processes", str(workers)), check=True,
                       stdout=subprocess.DEVNULL)
        wait_until_decided(db_url)
        verified = time.perf_counter() - t0
        account(db_url, ids)
        return len(ids) / accepted, len(ids) / verified
    finally:
        server.kill()
        server.wait()


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--submissions", type=int, default=200)
    p.add_argument("--clients", type=int, default=20)
    p.add_argument("--db", default="sqlite", help="sqlite (a fresh file) or a PostgreSQL URL")
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="korvo-league-bench-") as tmp:
        root = pathlib.Path(tmp)
        (root / "event.toml").write_text(event_text())
        runs = make_runs(root, root / "event.toml", LOAD_RUNS)
        rates = {n: one(n, args, runs, root) for n in (1, 2)}
    n = -(-args.submissions // len(LOAD_RUNS)) * len(LOAD_RUNS)
    print(f"{n} submissions from {args.clients} clients, database {args.db.split(':')[0]}")
    print(f"{'workers':>7}  {'accepted/s':>10}  {'verified/s':>10}")
    for workers, (accepted, verified) in rates.items():
        print(f"{workers:>7}  {accepted:>10.1f}  {verified:>10.1f}")
    print(f"verification speed-up, 2 workers over 1: {rates[2][1] / rates[1][1]:.2f}x")


if __name__ == "__main__":
    main()
