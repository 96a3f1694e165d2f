"""korvo-league: run a league's service and workers, organise events, submit runs.

  korvo-league serve --data DIR [--db URL]          the web service (migrates first)
  korvo-league worker --data DIR [--db URL]         verifies queued submissions
  korvo-league migrate [--db URL] [--revision REV]  schema up (head) or down (base)
  korvo-league issue-token NAME [--organiser]       a token, straight into the database
  korvo-league add-class FILE                       (organiser) publish a car class
  korvo-league create-event FILE                    (organiser) publish an event
  korvo-league add-entrant NAME                     (organiser) an entrant's token
  korvo-league run EVENT_FILE POLICY --car CAR      race the event's set-up locally
  korvo-league submit EVENT DIR [--car CAR]         submit a race directory
  korvo-league status ID | leaderboard EVENT | appeal ENTRY | check-car CAR CLASS

Settings come from the options or the environment: KORVO_LEAGUE_DB (an
SQLAlchemy URL; default an SQLite file in the data directory),
KORVO_LEAGUE_DATA, KORVO_LEAGUE_SERVER (default http://127.0.0.1:8000) and
KORVO_LEAGUE_TOKEN. Exit status: 0 done; 1 refused (a submission refused, a
car not legal, an appeal not upheld); 2 usage or connection errors.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import sys
import time
from typing import Any

PROG = "korvo-league"
EXTRA = f"{PROG} needs the league extra: pip install korvo[league]"


class Usage(Exception):
    """A usage error: printed as one line, exit 2."""


def _require(*modules: str) -> None:
    import importlib

    for name in modules:
        try:
            importlib.import_module(name)
        except ImportError:
            raise Usage(f"{EXTRA} (missing {name})") from None


def _db_url(args: argparse.Namespace) -> str:
    url = args.db or os.environ.get("KORVO_LEAGUE_DB")
    if url:
        return url
    data = _data_dir(args)
    return f"sqlite:///{pathlib.Path(data).resolve() / 'league.db'}"


def _data_dir(args: argparse.Namespace) -> str:
    data = getattr(args, "data", None) or os.environ.get("KORVO_LEAGUE_DATA")
    if not data:
        raise Usage("give --data DIR (or set KORVO_LEAGUE_DATA)")
    pathlib.Path(data).mkdir(parents=True, exist_ok=True)
    return data


def _positive(text: str) -> float:
    from korvo._cli import parse_number

    value = parse_number(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be above 0, got {text!r}")
    return value


# ---------------------------------------------------------------------------
# Server side: the service, workers, the schema, tokens


def cmd_serve(args: argparse.Namespace) -> int:
    _require("fastapi", "uvicorn", "sqlalchemy", "alembic")
    import uvicorn

    from korvo.league import db
    from korvo.league.app import Settings, create_app

    settings = Settings(_db_url(args), _data_dir(args))
    db.migrate(db.make_engine(settings.db_url))
    uvicorn.run(create_app(settings), host=args.host, port=args.port, log_level=args.log_level)
    return 0


def cmd_worker(args: argparse.Namespace) -> int:
    _require("sqlalchemy", "alembic")
    from korvo.league import db, queue

    url, data = _db_url(args), _data_dir(args)
    db.migrate(db.make_engine(url))
    if args.ray is not None and args.processes != 1:
        raise Usage("--ray and --processes do not mix: the cluster's CPUs are the workers")
    n = queue.run_pool(args.processes, url=url, data=data, lease=args.lease, poll=args.poll,
                       drain=args.drain, ray_address=args.ray, signals=True)
    print(f"{PROG} worker: decided {n} submissions")
    return 0


def cmd_migrate(args: argparse.Namespace) -> int:
    _require("sqlalchemy", "alembic")
    from korvo.league import db

    engine = db.make_engine(_db_url(args))
    db.migrate(engine, args.revision)
    print(f"schema at revision {db.current_revision(engine) or 'base'}")
    return 0


def cmd_issue_token(args: argparse.Namespace) -> int:
    _require("sqlalchemy", "alembic")
    from sqlalchemy import select

    from korvo.league import db
    from korvo.league.app import issue_token
    from korvo.league.events import NAME

    if not NAME.match(args.name):
        raise Usage(f"a name is 1 to 64 of a-z, 0-9, '_' and '-', got {args.name!r}")
    engine = db.make_engine(_db_url(args))
    db.migrate(engine)
    with db.make_sessions(engine).begin() as s:
        if s.scalar(select(db.Token.id).where(db.Token.name == args.name)) is not None:
            raise Usage(f"the name {args.name!r} is taken")
        role = db.ORGANISER if args.organiser else db.ENTRANT
        token = issue_token(s, args.name, role, time.time())
    print(token)
    return 0


# ---------------------------------------------------------------------------
# Client side: the JSON API over HTTP


class Client:
    def __init__(self, args: argparse.Namespace) -> None:
        _require("httpx")
        import httpx

        self.server = (args.server or os.environ.get("KORVO_LEAGUE_SERVER")
                       or "http://127.0.0.1:8000").rstrip("/")
        token = getattr(args, "token", None) or os.environ.get("KORVO_LEAGUE_TOKEN")
        self.headers = {"Authorization": f"Bearer {token}"} if token else {}
        self.httpx = httpx

    def call(self, method: str, path: str, **kwargs: Any) -> Any:
        try:
            with self.httpx.Client(base_url=self.server, headers=self.headers,
                                   timeout=120.0) as http:
                r = http.request(method, path, **kwargs)
        except self.httpx.HTTPError as exc:
            raise Usage(f"cannot reach {self.server}: {exc}") from None
        if r.status_code >= 400:
            try:
                detail = r.json().get("detail")
            except ValueError:
                detail = r.text[:200]
            if not isinstance(detail, str):
                detail = json.dumps(detail)
            raise Usage(f"{self.server}{path}: {r.status_code}: {detail}")
        return r.json()


def _read_text(path: str, what: str) -> str:
    try:
        return pathlib.Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as exc:
        raise Usage(f"cannot read the {what} {path}: {exc}") from None


def cmd_add_class(args: argparse.Namespace) -> int:
    from korvo.league.classes import ClassFileError, load_class

    try:
        text = load_class(args.file).text
    except (ClassFileError, FileNotFoundError) as exc:
        raise Usage(str(exc)) from None
    out = Client(args).call("POST", "/api/classes", json={"toml": text})
    print(f"class {out['name']} published")
    return 0


def cmd_create_event(args: argparse.Namespace) -> int:
    from korvo.league.events import EventFileError, load_event

    try:
        ev = load_event(args.file)
    except EventFileError as exc:
        raise Usage(str(exc)) from None
    out = Client(args).call("POST", "/api/events",
                            json={"toml": ev.text, "track_csv": ev.track_csv})
    print(f"event {out['name']} published: {out['kind']} on {out['track']}, {out['laps']} laps, "
          f"class {out['car_class']}, open {out['opens']} to {out['closes']}")
    return 0


def cmd_add_entrant(args: argparse.Namespace) -> int:
    out = Client(args).call("POST", "/api/entrants", json={"name": args.name})
    print(out["token"])
    return 0


def _show_submission(sub: dict[str, Any]) -> int:
    print(f"submission {sub['id']} to {sub['event']}: {sub['state']}"
          + (f", entry {sub['entry']}" if sub.get("entry") else ""))
    for reason in sub["reasons"]:
        print(f"  {reason}")
    return 1 if sub["state"] == "refused" else 0


def cmd_submit(args: argparse.Namespace) -> int:
    from korvo import _cars
    from korvo.league.storage import pack_race

    directory = pathlib.Path(args.directory)
    if not directory.is_dir():
        raise Usage(f"not a race directory: {directory}")
    # A car.toml beside the race files (as `run` writes it) is the car, not a part of the race.
    inside = directory / _cars.CAR_FILE
    car = args.car if args.car is not None else (str(inside) if inside.is_file() else None)
    files = {"race": ("race.tar.gz", pack_race(directory, skip=(_cars.CAR_FILE,)),
                      "application/gzip")}
    if car is not None:
        path = _cars.car_path(car)
        try:
            files["car"] = (_cars.CAR_FILE, path.read_bytes(), "text/plain")
        except OSError as exc:
            raise Usage(f"cannot read the car file {path}: {exc.strerror}") from None
    client = Client(args)
    sub = client.call("POST", f"/api/events/{args.event}/submissions", files=files)
    if args.wait:
        deadline = time.monotonic() + args.wait
        while sub["state"] in ("queued", "verifying") and time.monotonic() < deadline:
            time.sleep(0.5)
            sub = client.call("GET", f"/api/submissions/{sub['id']}")
    if sub.get("duplicate"):
        print("(these files were submitted before)")
    return _show_submission(sub)


def cmd_status(args: argparse.Namespace) -> int:
    return _show_submission(Client(args).call("GET", f"/api/submissions/{args.id}"))


def cmd_leaderboard(args: argparse.Namespace) -> int:
    board = Client(args).call("GET", f"/api/events/{args.event}/leaderboard")
    print(f"{'rank':>4}  {'entrant':<20} {'time [s]':>9} {'best lap':>9} {'steps':>7}  "
          "hash  (entry)")
    for r in board["rows"]:
        t = "-" if r["finish_time"] is None else f"{r['finish_time']:.3f}"
        b = "-" if r["best_lap"] is None else f"{r['best_lap']:.3f}"
        print(f"{r['rank']:>4}  {r['entrant']:<20} {t:>9} {b:>9} {r['steps']:>7}  "
              f"{r['trajectory_hash']}  ({r['entry']})")
    return 0


def cmd_appeal(args: argparse.Namespace) -> int:
    a = Client(args).call("POST", f"/api/entries/{args.entry}/appeal")
    print(f"entry {a['entry']}: {'upheld' if a['upheld'] else 'NOT upheld'}")
    print(f"  published {a['published_hash']}\n  recorded  {a['recorded_hash']}\n"
          f"  replayed  {a['replayed_hash']}")
    for p in a["problems"]:
        print(f"  {p}")
    return 0 if a["upheld"] else 1


# ---------------------------------------------------------------------------
# Local: check a car, race an event's set-up


def cmd_check_car(args: argparse.Namespace) -> int:
    from korvo import _cars
    from korvo.league.classes import load_class

    try:
        params = _cars.load_car(args.car)
        car_class = load_class(args.car_class)
    except (ValueError, FileNotFoundError) as exc:
        raise Usage(str(exc)) from None
    broken = car_class.check(params)
    for v in broken:
        print(f"{args.car}: {v}")
    if not broken:
        print(f"{args.car}: legal in class {car_class.name}")
    return 1 if broken else 0


def cmd_run(args: argparse.Namespace) -> int:
    from korvo.league.practice import run_event

    try:
        results = run_event(args.file, args.policy, args.car, pathlib.Path(args.out),
                            control_period=args.control_period, name=args.name)
    except ValueError as exc:
        raise Usage(str(exc)) from None
    car = results["cars"][0]
    t = "-" if car["finish_time"] is None else f"{car['finish_time']:.3f} s"
    print(f"{car['name']}: {car['status']}, {car['laps']} laps, {t}; written to {args.out}/ "
          f"(submit it with: {PROG} submit EVENT {args.out})")
    return 0


def parser() -> argparse.ArgumentParser:
    from korvo._cli import whole_number

    p = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog="\n\n".join(__doc__.split("\n\n")[1:]))
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def server_side(q: argparse.ArgumentParser, data: bool = True) -> None:
        q.add_argument("--db", help="SQLAlchemy URL (default: sqlite file DATA/league.db)")
        if data:
            q.add_argument("--data", help="directory of the uploads (and of the default database)")

    def client_side(q: argparse.ArgumentParser, token: bool = True) -> None:
        q.add_argument("--server", help="the service's URL (default http://127.0.0.1:8000)")
        if token:
            q.add_argument("--token", help="your token (or set KORVO_LEAGUE_TOKEN)")

    q = sub.add_parser("serve", help="run the web service")
    server_side(q)
    q.add_argument("--host", default="127.0.0.1")
    q.add_argument("--port", type=int, default=8000)
    q.add_argument("--log-level", default="warning")
    q.set_defaults(run=cmd_serve)

    q = sub.add_parser("worker", help="verify queued submissions")
    server_side(q)
    q.add_argument("--processes", type=whole_number(1), default=1,
                   help="worker processes (default 1)")
    q.add_argument("--lease", type=_positive, default=60.0,
                   help="seconds a worker holds a submission without renewing it before another "
                        "may take it (renewed every third of that while it verifies)")
    q.add_argument("--poll", type=_positive, default=0.5,
                   help="seconds between looks at an empty queue")
    q.add_argument("--drain", action="store_true", help="stop when the queue is empty")
    q.add_argument("--ray", metavar="ADDRESS", help="decide on a Ray cluster ('local' starts one)")
    q.set_defaults(run=cmd_worker)

    q = sub.add_parser("migrate", help="move the schema to a revision")
    server_side(q)
    q.add_argument("--revision", default="head", help="head (default), base, or a revision id")
    q.set_defaults(run=cmd_migrate)

    q = sub.add_parser("issue-token", help="a token, written straight into the database")
    server_side(q)
    q.add_argument("name")
    q.add_argument("--organiser", action="store_true",
                   help="an organiser's token (else an entrant's)")
    q.set_defaults(run=cmd_issue_token)

    for name, fn, what in (("add-class", cmd_add_class, "class file"),
                           ("create-event", cmd_create_event, "event file")):
        q = sub.add_parser(name, help=f"publish a {what} (organiser)")
        client_side(q)
        q.add_argument("file", help=f"the {what} (TOML)")
        q.set_defaults(run=fn)

    q = sub.add_parser("add-entrant", help="register an entrant; prints their token (organiser)")
    client_side(q)
    q.add_argument("name")
    q.set_defaults(run=cmd_add_entrant)

    q = sub.add_parser("submit", help="submit a race directory")
    client_side(q)
    q.add_argument("event")
    q.add_argument("directory")
    q.add_argument("--car", help="the car (directory or car.toml; default DIR/car.toml)")
    q.add_argument("--wait", type=_positive, metavar="SECONDS",
                   help="wait up to this long for the verdict")
    q.set_defaults(run=cmd_submit)

    q = sub.add_parser("status", help="a submission's state and reasons")
    client_side(q)
    q.add_argument("id", type=int)
    q.set_defaults(run=cmd_status)

    q = sub.add_parser("leaderboard", help="an event's leaderboard")
    client_side(q, token=False)
    q.add_argument("event")
    q.set_defaults(run=cmd_leaderboard)

    q = sub.add_parser("appeal", help="re-verify an entry on the server")
    client_side(q, token=False)
    q.add_argument("entry", type=int)
    q.set_defaults(run=cmd_appeal)

    q = sub.add_parser("check-car", help="check a car against a class")
    q.add_argument("car", help="car directory, car.toml or shipped car name")
    q.add_argument("car_class", metavar="CLASS", help="class file or shipped class name")
    q.set_defaults(run=cmd_check_car)

    q = sub.add_parser("run", help="race an event's exact set-up locally, writing a race directory")
    q.add_argument("file", help="the event file (TOML)")
    q.add_argument("policy", help="module or .py file exposing make_policy(track) or policy")
    q.add_argument("--car", required=True, help="car directory, car.toml or shipped car name")
    q.add_argument("--name", help="the car's name in the race (default: the policy's)")
    q.add_argument("--control-period", type=whole_number(1), default=10,
                   help="steps between policy calls")
    q.add_argument("--out", default="league_run", help="output directory (default league_run)")
    q.set_defaults(run=cmd_run)
    return p


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        return args.run(args)
    except Usage as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:
        # A database that cannot be reached or opened: one line, not a traceback.
        if not type(exc).__module__.startswith("sqlalchemy"):
            raise
        first = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
        print(f"{PROG}: database: {first}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
