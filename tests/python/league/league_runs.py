"""Small runs of a one-lap event on the oval, shared by the league's tests and its benchmark."""

from __future__ import annotations

import os
import pathlib
import socket
import subprocess
import sys
import time

import httpx

from korvo.league.storage import pack_race

# The sanitizer run (tools/sanitized_pytest.sh) is there for memory errors in
# native code, and the league adds no native code of its own: there its tests
# run on SQLite only and its load test with fewer entrants. The plain run keeps
# them whole.
SANITIZED_RUN = bool(os.environ.get("KORVO_SANITIZED_RUN"))

EVENT = """schema_version = 1
[event]
name = "{name}"
title = "{title}"
kind = "{kind}"
track = "oval"
laps = 1
tier = "L1_Bicycle"
integrator = "rk4"
dt = 0.001
time_limit = {time_limit}
class = "touring_4wd"
opens = 2026-01-01T00:00:00Z
closes = {closes}
[race]
scan_beams = 0
"""

POLICY = """from korvo.drivers import pure_pursuit
def make_policy(track):
    return pure_pursuit.make_policy(track, speed={speed}, lateral_accel={lat}, wheelbase=0.257)
"""

# Genuine runs of the event: (driver speed [m/s], lateral acceleration [m/s^2],
# car). The fast one leaves the track; the default car is not legal in the class.
RUNS = {
    "slow": (4.0, 3.0, "touring_4wd"),
    "medium": (5.0, 4.0, "touring_4wd"),
    "fast": (6.0, 4.0, "touring_4wd"),
    "crash": (12.0, 30.0, "touring_4wd"),
    "illegal": (5.0, 4.0, "default"),
}


def event_text(name="sprint", kind="time_attack", time_limit=30.0, closes="2099-01-01T00:00:00Z",
               title="Sprint"):
    return EVENT.format(name=name, kind=kind, time_limit=time_limit, closes=closes, title=title)


def race_files(directory: pathlib.Path) -> tuple[bytes, bytes]:
    """(car file, race archive) as `korvo-league submit` sends them."""
    return (directory / "car.toml").read_bytes(), pack_race(directory, skip=("car.toml",))


# ---------------------------------------------------------------------------
# The service and workers as separate processes (for the fault test and the
# benchmark), on a free loopback port.


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def league_command(*args: str) -> list[str]:
    return [sys.executable, "-m", "korvo.league.cli", *args]


def _spawn(command: list[str], log: pathlib.Path) -> subprocess.Popen:
    """A child process whose output goes to `log` (appended) and whose temporary
    files go beside it (a child killed mid-verification leaves its own behind)."""
    tmp = log.parent / "tmp"
    tmp.mkdir(parents=True, exist_ok=True)
    with open(log, "ab") as out:
        return subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                                env={**os.environ, "TMPDIR": str(tmp)})


def start_server(db_url: str, data: pathlib.Path, port: int) -> subprocess.Popen:
    """`korvo-league serve` in a child process; returns once it answers."""
    log = data / "server.log"
    proc = _spawn(league_command("serve", "--db", db_url, "--data", str(data), "--port", str(port)),
                  log)
    deadline = time.monotonic() + 60
    while True:
        try:
            if httpx.get(f"http://127.0.0.1:{port}/api/events", timeout=2).status_code == 200:
                return proc
        except httpx.HTTPError:
            pass
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            proc.wait()
            raise RuntimeError(f"the service did not start: {log.read_text()[-2000:]}")
        time.sleep(0.1)


def start_worker(db_url: str, data: pathlib.Path, *args: str) -> subprocess.Popen:
    return _spawn(league_command("worker", "--db", db_url, "--data", str(data), "--poll", "0.05",
                                 *args), data / "worker.log")


def issue_organiser_token(db_url: str, data: pathlib.Path) -> str:
    done = subprocess.run(league_command("issue-token", "organiser", "--organiser", "--db", db_url,
                                         "--data", str(data)),
                          capture_output=True, text=True, check=True)
    return done.stdout.strip()


def make_runs(root: pathlib.Path, event_file: pathlib.Path, runs: dict) -> dict:
    """name -> run directory, for {name: (speed, lateral acceleration, car)}."""
    from korvo.league.practice import run_event

    out = {}
    for name, (speed, lat, car) in runs.items():
        policy = root / f"{name}_driver.py"
        policy.write_text(POLICY.format(speed=speed, lat=lat))
        out[name] = root / name
        run_event(event_file, str(policy), car, out[name], name=name)
    return out


# Runs for the load test and the benchmark: eight legal speeds, a crash and an
# illegal car; twenty entrants each submit all ten, 200 distinct submissions.
LOAD_RUNS = {f"v{i}": (4.0 + 0.25 * i, 4.0, "touring_4wd") for i in range(8)}
LOAD_RUNS.update(crash=RUNS["crash"], illegal=RUNS["illegal"])


def submit_all(base_url: str, organiser: str, runs: dict, entrants: int = 20,
               clients: int = 20) -> dict[int, str]:
    """Every entrant submits every run, from `clients` concurrent HTTP clients.
    Returns {submission id: run name}; fails on any answer but 202."""
    from concurrent.futures import ThreadPoolExecutor

    auth = {"Authorization": f"Bearer {organiser}"}
    with httpx.Client(base_url=base_url, timeout=120) as http:
        tokens = [http.post("/api/entrants", json={"name": f"entrant-{i}"}, headers=auth)
                  .json()["token"] for i in range(entrants)]
    files = {name: race_files(d) for name, d in runs.items()}
    jobs = [(t, name) for t in tokens for name in files]

    def client(share: list[tuple[str, str]]) -> list[tuple[int, str]]:
        out = []
        with httpx.Client(base_url=base_url, timeout=120) as http:
            for token, name in share:
                car, archive = files[name]
                r = http.post("/api/events/sprint/submissions",
                              headers={"Authorization": f"Bearer {token}"},
                              files={"car": ("car.toml", car), "race": ("race.tar.gz", archive)})
                assert r.status_code == 202, r.text
                out.append((r.json()["id"], name))
        return out

    with ThreadPoolExecutor(clients) as pool:
        shares = pool.map(client, [jobs[i::clients] for i in range(clients)])
        ids = [pair for share in shares for pair in share]
    assert len({i for i, _ in ids}) == len(ids) == len(jobs)
    return dict(ids)


def wait_until_decided(db_url: str, timeout: float = 600.0) -> None:
    from sqlalchemy import select

    from korvo.league import db

    engine = db.make_engine(db_url)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            with db.make_sessions(engine)() as s:
                if s.scalar(select(db.Submission.id).where(
                        db.Submission.state.in_((db.QUEUED, db.VERIFYING))).limit(1)) is None:
                    return
            time.sleep(0.05)
        raise TimeoutError("submissions still waiting")
    finally:
        engine.dispose()
