"""Fixtures of the league's tests: genuine runs of a small event, a database
(SQLite, or a real PostgreSQL server started here), and the service on the
loopback interface."""

from __future__ import annotations

import os
import pathlib
import pwd
import shutil
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass

import pytest

pytest.importorskip("fastapi",
                    reason="the league extra is not installed: pip install korvo[league]")

import httpx  # noqa: E402
import uvicorn  # noqa: E402
from league_runs import RUNS, SANITIZED_RUN, event_text, free_port, make_runs  # noqa: E402

from korvo.league import db, queue  # noqa: E402
from korvo.league.app import Settings, create_app  # noqa: E402


@pytest.fixture(scope="session")
def event_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("event") / "sprint.toml"
    path.write_text(event_text())
    return path


@pytest.fixture(scope="session")
def runs(tmp_path_factory, event_file):
    """name -> the directory `korvo-league run` writes (race files and car.toml)."""
    return make_runs(tmp_path_factory.mktemp("runs"), event_file, RUNS)


# ---------------------------------------------------------------------------
# Databases


def _pg_bin(name: str) -> str | None:
    found = shutil.which(name)
    if found:
        return found
    for d in sorted(pathlib.Path("/usr/lib/postgresql").glob("*/bin"), reverse=True):
        if (d / name).is_file():
            return str(d / name)
    return None


def clean_env() -> dict[str, str]:
    """The environment without the sanitizer runtime the sanitized test run preloads."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


@pytest.fixture(scope="session")
def postgres():
    """A PostgreSQL server of this machine's Debian packages, on 127.0.0.1 and a
    free port, in a temporary directory; stopped at the end of the session.
    Yields the URL of its maintenance database."""
    initdb, pg_ctl = _pg_bin("initdb"), _pg_bin("pg_ctl")
    if not initdb or not pg_ctl:
        pytest.skip("no PostgreSQL server: apt-get install postgresql")
    # Not under pytest's temporary root, which only its owner may enter.
    root = pathlib.Path(tempfile.mkdtemp(prefix="korvo-league-pg-"))
    data, sockets = root / "data", root / "sockets"
    sockets.mkdir()
    prefix: list[str] = []
    if os.geteuid() == 0:
        # The server refuses to run as root: run it as the postgres user.
        user = pwd.getpwnam("postgres")
        for p in (root, sockets):
            os.chown(p, user.pw_uid, user.pw_gid)
        prefix = ["runuser", "-u", "postgres", "--"]
    env = clean_env()
    port = free_port()
    for command in ([initdb, "-D", str(data), "-U", "korvo", "--auth=trust", "-E", "UTF8",
                     "--no-sync"],
                    [pg_ctl, "-D", str(data), "-l", str(root / "log"), "-w", "-o",
                     f"-h 127.0.0.1 -p {port} -k {sockets} -F", "start"]):
        done = subprocess.run(prefix + command, env=env, capture_output=True, text=True)
        if done.returncode != 0:
            shutil.rmtree(root, ignore_errors=True)
            pytest.fail(f"{' '.join(command[:1])} failed: {done.stderr or done.stdout}")
    try:
        yield f"postgresql+psycopg://korvo@127.0.0.1:{port}/postgres"
    finally:
        subprocess.run(prefix + [pg_ctl, "-D", str(data), "-m", "immediate", "-w", "stop"],
                       env=env, capture_output=True)
        shutil.rmtree(root, ignore_errors=True)


_databases = iter(range(10**6))


@pytest.fixture(params=["sqlite"] if SANITIZED_RUN else ["sqlite", "postgresql"])
def db_url(request, tmp_path):
    """A fresh, empty database: an SQLite file, or a new database on the server."""
    if request.param == "sqlite":
        yield f"sqlite:///{tmp_path / 'league.db'}"
        return
    base = request.getfixturevalue("postgres")
    name = f"league_{os.getpid()}_{next(_databases)}"

    def server(statement: str) -> None:
        engine = db.make_engine(base)
        with engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
            conn.exec_driver_sql(statement)
        engine.dispose()

    server(f"CREATE DATABASE {name}")
    yield base.rsplit("/", 1)[0] + f"/{name}"
    # Dropped at once: a server holding every test's database is slow to remove.
    server(f"DROP DATABASE {name} WITH (FORCE)")


# ---------------------------------------------------------------------------
# The service


class Served:
    """Uvicorn serving an app in a thread of this process, on a free loopback port."""

    def __init__(self, app) -> None:
        self.port = free_port()
        self.server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=self.port,
                                                    log_level="warning", lifespan="off"))
        self.thread = threading.Thread(target=self.server.run, daemon=True)
        self.thread.start()
        deadline = time.monotonic() + 20
        while not self.server.started:
            if time.monotonic() > deadline or not self.thread.is_alive():
                raise RuntimeError("the test server did not start")
            time.sleep(0.02)
        self.url = f"http://127.0.0.1:{self.port}"

    def stop(self) -> None:
        self.server.should_exit = True
        self.thread.join(10)


@dataclass
class League:
    url: str
    db_url: str
    data: pathlib.Path
    http: httpx.Client
    organiser: str

    def auth(self, token: str | None) -> dict[str, str]:
        return {"Authorization": f"Bearer {token}"} if token else {}

    def entrant(self, name: str) -> str:
        r = self.http.post("/api/entrants", json={"name": name}, headers=self.auth(self.organiser))
        assert r.status_code == 201, r.text
        return r.json()["token"]

    def event(self, text: str | None = None, **kwargs) -> httpx.Response:
        return self.http.post("/api/events", json={"toml": text or event_text(**kwargs)},
                              headers=self.auth(self.organiser))

    def submit(self, event: str, token: str | None, car: bytes | None, archive: bytes,
               ) -> httpx.Response:
        files = {"race": ("race.tar.gz", archive, "application/gzip")}
        if car is not None:
            files["car"] = ("car.toml", car, "text/plain")
        return self.http.post(f"/api/events/{event}/submissions", files=files,
                              headers=self.auth(token))

    def work(self) -> int:
        """Drains the queue with a worker in this process."""
        return queue.run_worker(self.db_url, str(self.data), drain=True)


@pytest.fixture
def league(db_url, tmp_path):
    engine = db.make_engine(db_url)
    db.migrate(engine)
    with db.make_sessions(engine).begin() as s:
        from korvo.league.app import issue_token

        organiser = issue_token(s, "organiser", db.ORGANISER, time.time())
    engine.dispose()
    app = create_app(Settings(db_url, str(tmp_path / "data")))
    served = Served(app)
    with httpx.Client(base_url=served.url, timeout=60) as http:
        yield League(served.url, db_url, tmp_path / "data", http, organiser)
    served.stop()
    app.state.engine.dispose()
