"""The league's JSON API and pages over HTTP, on SQLite and on PostgreSQL."""

from __future__ import annotations

import io
import json
import pathlib
import socket
import tarfile

import pytest
from league_runs import POLICY, event_text, race_files
from sqlalchemy import func, select

import _korvo as k
from korvo import race_directory
from korvo.league import db
from korvo.league.events import parse_event
from korvo.league.storage import BlobStore, unpack_race
from korvo.race import Race, RaceConfig


def test_submissions_are_verified_ranked_published_and_appealable(league, runs, tmp_path):
    assert league.event().status_code == 201
    tokens = {name: league.entrant(name) for name in ("alice", "bob", "carol", "dave")}
    plan = [("alice", "slow"), ("bob", "medium"), ("alice", "fast"), ("carol", "crash"),
            ("dave", "illegal")]
    ids = {}
    for who, run in plan:
        r = league.submit("sprint", tokens[who], *race_files(runs[run]))
        assert r.status_code == 202, r.text
        assert r.json()["state"] == "queued"
        ids[run] = r.json()["id"]
    # The same files again are the same submission, not a second run.
    again = league.submit("sprint", tokens["bob"], *race_files(runs["medium"]))
    assert again.status_code == 200 and again.json()["id"] == ids["medium"]
    assert again.json()["duplicate"]

    assert league.work() == 5
    organiser = league.auth(league.organiser)
    subs = {run: league.http.get(f"/api/submissions/{i}", headers=organiser).json()
            for run, i in ids.items()}
    assert {run: s["state"] for run, s in subs.items()} == {
        "slow": "published", "medium": "published", "fast": "published", "crash": "refused",
        "illegal": "refused"}
    assert any("made contact" in r for r in subs["crash"]["reasons"])
    assert any("not legal in class touring_4wd: wheelbase" in r for r in subs["illegal"]["reasons"])
    assert any("pack_cells = 3 cells is above the maximum 2 cells" in r
               for r in subs["illegal"]["reasons"])

    # One row per entrant, their best run, fastest first.
    board = league.http.get("/api/events/sprint/leaderboard").json()["rows"]
    times = {run: json.loads((runs[run] / "results.json").read_text())["cars"][0]["finish_time"]
             for run in ("slow", "medium", "fast")}
    assert times["fast"] < times["medium"] < times["slow"]
    assert [(r["rank"], r["entrant"], r["finish_time"]) for r in board] == [
        (1, "alice", times["fast"]), (2, "bob", times["medium"])]

    entry = league.http.get(f"/api/entries/{subs['fast']['entry']}").json()
    assert entry["rank"] == 1 and entry["entrant"] == "alice"
    assert entry["lap_times"] == json.loads((runs["fast"] / "results.json").read_text())["cars"][0][
        "lap_times"]
    assert entry["manifest"]["trajectory_hash"] == entry["trajectory_hash"]
    assert entry["params"]["mass"] == 1.45

    # Anyone can download the directory and verify it with the race command.
    archive = league.http.get(f"/api/entries/{entry['id']}/race.tar.gz").content
    (tmp_path / "got").mkdir()
    unpack_race(archive, tmp_path / "got")
    assert race_directory.verify(tmp_path / "got").ok
    assert league.http.get(f"/api/entries/{entry['id']}/car.toml").content == (
        runs["fast"] / "car.toml").read_bytes()

    appeal = league.http.post(f"/api/entries/{entry['id']}/appeal").json()
    assert appeal["upheld"] and appeal["problems"] == []
    assert appeal["published_hash"] == appeal["recorded_hash"] == appeal["replayed_hash"] == (
        entry["trajectory_hash"])

    page = league.http.get("/events/sprint").text
    assert "alice" in page and f"{times['fast']:.3f}" in page and "carol" not in page
    page = league.http.get(f"/entries/{entry['id']}").text
    assert 'id="laps"' in page and f"{entry['lap_times'][0]:.3f}" in page
    assert "/race.tar.gz" in page and "/appeal" in page
    page = league.http.get(f"/entries/{entry['id']}/appeal").text
    assert "Upheld" in page and page.count(entry["trajectory_hash"]) == 3


def test_an_appeal_replays_the_stored_directory_again(league, runs):
    league.event()
    token = league.entrant("alice")
    league.submit("sprint", token, *race_files(runs["slow"]))
    league.work()
    entry_id = league.http.get("/api/events/sprint/leaderboard").json()["rows"][0]["entry"]
    # Someone with access to the disk swaps the stored directory's inputs.
    engine = db.make_engine(league.db_url)
    with db.make_sessions(engine)() as s:
        digest = s.scalar(select(db.Submission.race_digest))
    engine.dispose()
    store = BlobStore(league.data)
    buf = io.BytesIO()
    with tarfile.open(fileobj=io.BytesIO(store.get(digest))) as src, \
            tarfile.open(fileobj=buf, mode="w") as dst:
        for m in src.getmembers():
            data = src.extractfile(m).read()
            if m.name == "inputs.npy":
                data = data[:-8] + b"\x00" * 8  # the last step's last command
            m.size = len(data)
            dst.addfile(m, io.BytesIO(data))
    store.path(digest).write_bytes(buf.getvalue())

    appeal = league.http.post(f"/api/entries/{entry_id}/appeal").json()
    assert not appeal["upheld"]
    assert any("differ" in p for p in appeal["problems"])
    assert "Not upheld" in league.http.get(f"/entries/{entry_id}/appeal").text


def two_car_race(event_toml: str, out: pathlib.Path) -> None:
    """A head-to-head race of two legal cars, run by the organiser elsewhere."""
    from korvo import load_car
    from korvo.drivers import pure_pursuit

    event = parse_event(event_toml)
    cfg = RaceConfig()
    for key in race_directory.CONFIG_FIELDS:
        setattr(cfg, key, event.config[key])
    race = Race(event.track(), cfg)
    params = load_car("touring_4wd")
    for name, speed in (("red", 5.0), ("blue", 4.0)):
        race.add_car(name, k.Tier.L1_Bicycle, params,
                     policy=pure_pursuit.make_policy(race.track, speed=speed, wheelbase=0.257))
    race.drive()
    race.save(out, policies={"red": "pure_pursuit", "blue": "pure_pursuit"})


def test_a_head_to_head_race_is_uploaded_by_the_organiser_and_published(league, tmp_path):
    text = event_text(name="final", kind="head_to_head")
    assert league.http.post("/api/events", json={"toml": text},
                            headers=league.auth(league.organiser)).status_code == 201
    two_car_race(text, tmp_path / "final")
    from korvo.league.storage import pack_race

    archive = pack_race(tmp_path / "final")
    entrant = league.entrant("alice")
    refused = league.submit("final", entrant, None, archive)
    assert refused.status_code == 403 and "organiser" in refused.json()["detail"]
    assert league.submit("final", league.organiser, b"x", archive).status_code == 422
    assert league.submit("final", league.organiser, None, archive).status_code == 202
    league.work()
    rows = league.http.get("/api/events/final/leaderboard").json()["rows"]
    entry = league.http.get(f"/api/entries/{rows[0]['entry']}").json()
    assert entry["results"]["order"] == ["red", "blue"]
    page = league.http.get(f"/entries/{entry['id']}").text
    assert 'id="laps-red"' in page and 'id="laps-blue"' in page


@pytest.mark.parametrize("token,method,path,body,status,message", [
    (None, "POST", "/api/events", {"toml": ""}, 401, "missing token"),
    ("wrong", "POST", "/api/events", {"toml": ""}, 401, "unknown token"),
    ("entrant", "POST", "/api/events", {"toml": ""}, 403, "organiser"),
    ("entrant", "POST", "/api/classes", {"toml": ""}, 403, "organiser"),
    ("entrant", "POST", "/api/entrants", {"name": "eve"}, 403, "organiser"),
    (None, "GET", "/api/submissions", None, 401, "missing token"),
    ("other", "GET", "/api/submissions/1", None, 404, "no such submission of yours"),
    ("organiser", "POST", "/api/events/sprint/submissions", "files", 403, "entrant's token"),
    ("wrong", "POST", "/api/events/sprint/submissions", "files", 401, "unknown token"),
])  # fmt: skip
def test_tokens_decide_who_may_do_what(league, runs, token, method, path, body, status, message):
    league.event()
    tokens = {"entrant": league.entrant("alice"), "other": league.entrant("bob"),
              "organiser": league.organiser, "wrong": "not-a-token", None: None}
    assert league.submit("sprint", tokens["entrant"], *race_files(runs["slow"])).status_code == 202
    headers = league.auth(tokens[token])
    if body == "files":
        r = league.submit("sprint", tokens[token], *race_files(runs["medium"]))
    else:
        r = league.http.request(method, path, json=body, headers=headers)
    assert r.status_code == status, r.text
    assert message in r.json()["detail"]


def tar_of(*members: tuple[str, bytes | str]) -> bytes:
    """A tar archive; a member given a str is a symbolic link to that target."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            if isinstance(data, str):
                info.type, info.linkname = tarfile.SYMTYPE, data
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


@pytest.mark.parametrize("what,car,archive,status,message", [
    ("not an archive", "car", b"PK\x03\x04 a zip, not a tar", 422, "not a tar archive"),
    ("a path out", "car", tar_of(("../../etc/cron.d/x", b"x")), 422, "'..'"),
    ("an absolute path", "car", tar_of(("/tmp/x", b"x")), 422, "absolute paths"),
    ("a link", "car", tar_of(("inputs.npy", "/etc/passwd")), 422, "a link"),
    ("no car", None, "genuine", 422, "needs the car file"),
    ("an empty archive", "car", tar_of(), 422, "holds no files"),
    ("a car over the limit", b"#" * (64 * 1024 + 1), "genuine", 413, "car file is over the limit"),
])  # fmt: skip
def test_malformed_uploads_are_refused_before_they_are_stored(league, runs, what, car, archive,
                                                              status, message):
    league.event()
    token = league.entrant("alice")
    genuine_car, genuine = race_files(runs["slow"])
    car = genuine_car if car == "car" else car
    r = league.submit("sprint", token, car, genuine if archive == "genuine" else archive)
    assert r.status_code == status, r.text
    assert message in r.json()["detail"]
    assert not list((league.data / "blobs").rglob("*")) or status != 422 or what == "no car"


def raw_request(url: str, head: str) -> str:
    host, port = url.removeprefix("http://").split(":")
    with socket.create_connection((host, int(port)), timeout=30) as s:
        s.sendall(head.encode())
        return s.recv(65536).decode(errors="replace")


@pytest.mark.parametrize("headers,status", [
    ("Content-Length: 1000000000\r\n", "413"),
    ("Transfer-Encoding: chunked\r\n", "411"),
])
def test_request_bodies_over_the_limit_are_refused_unread(league, headers, status):
    league.event()
    answer = raw_request(league.url, f"POST /api/events/sprint/submissions HTTP/1.1\r\n"
                                     f"Host: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                     f"{headers}\r\n")
    assert answer.split()[1] == status


@pytest.mark.parametrize("change,status,message", [
    ({"closes": "2026-01-02T00:00:00Z"}, 409, "takes submissions from"),
    ({"name": "nope"}, 404, "no such event"),
])
def test_submissions_outside_an_open_event_are_refused(league, runs, change, status, message):
    league.event(**{"closes": change.get("closes", "2099-01-01T00:00:00Z")})
    token = league.entrant("alice")
    r = league.submit(change.get("name", "sprint"), token, *race_files(runs["slow"]))
    assert r.status_code == status and message in r.json()["detail"]


SQL = "x'); DROP TABLE entries; --"


def test_sql_and_html_in_every_text_field_are_kept_as_text(league, runs, tmp_path, event_file):
    from korvo.league.practice import run_event

    # In the event's title, the class's texts, the car's name and the race's car name.
    cls = (pathlib.Path(__file__).parents[3] / "python/korvo/classes/touring_4wd.toml").read_text()
    cls = cls.replace('name = "touring_4wd"', 'name = "touring-x"').replace(
        'description = "', f'description = "{SQL} <script>alert(1)</script> ')
    r = league.http.post("/api/classes", json={"toml": cls}, headers=league.auth(league.organiser))
    assert r.status_code == 201 and SQL in r.json()["description"]
    text = event_text(title=f"{SQL} <b>bold</b>").replace('"touring_4wd"', '"touring-x"')
    assert league.event(text).status_code == 201
    policy = tmp_path / "driver.py"
    policy.write_text((runs["slow"].parent / "slow_driver.py").read_text())
    name = f"{SQL}<script>"
    run_event(event_file, str(policy), "touring_4wd", tmp_path / "run", name=name)
    car_text = (tmp_path / "run" / "car.toml").read_text()
    assert SQL.replace("'", "\\'") not in car_text  # written as a TOML string
    token = league.entrant("alice")
    assert league.submit("sprint", token, *race_files(tmp_path / "run")).status_code == 202
    league.work()
    # Names that reach URLs and SQL as parameters are refused or not found.
    r = league.http.post("/api/entrants", json={"name": SQL}, headers=league.auth(league.organiser))
    assert r.status_code == 422
    assert league.http.get(f"/api/events/{SQL}/leaderboard").status_code == 404
    assert league.http.get("/api/entries/1 OR 1=1").status_code == 422

    entry = league.http.get("/api/events/sprint/leaderboard").json()["rows"][0]
    assert entry["entrant"] == "alice"
    results = league.http.get(f"/api/entries/{entry['entry']}").json()["results"]
    assert results["cars"][0]["name"] == name
    page = league.http.get(f"/entries/{entry['entry']}").text
    assert "<script>" not in page and "&lt;script&gt;" in page
    assert "<b>bold</b>" not in league.http.get("/events/sprint").text
    engine = db.make_engine(league.db_url)
    with db.make_sessions(engine)() as s:
        assert s.scalar(select(func.count()).select_from(db.Entry)) == 1
        assert s.scalar(select(db.EventRow.title)) == f"{SQL} <b>bold</b>"
    engine.dispose()


@pytest.mark.parametrize("body,message", [
    ({"toml": "schema_version = 1\n[event]\nname = 'x'\n"}, "event.kind: missing key"),
    ({"toml": event_text().replace('"touring_4wd"', '"nonesuch"')}, "no class named 'nonesuch'"),
    ({"toml": event_text().replace('track = "oval"', 'track = "mine.csv"')},
     "no track file came with the event"),
    ({"toml": event_text().replace('track = "oval"', 'track = "mine.csv"'),
      "track_csv": "0,0,1,1\n1,0,1,1\n"}, "not a track"),
    ({"toml": "x", "extra": 1}, "Extra inputs are not permitted"),
])
def test_events_that_cannot_be_published_say_why(league, body, message):
    r = league.http.post("/api/events", json=body, headers=league.auth(league.organiser))
    assert r.status_code == 422
    assert message in json.dumps(r.json()["detail"])


def test_an_event_is_not_replaced(league):
    assert league.event().status_code == 201
    r = league.event()
    assert r.status_code == 409 and "exists" in r.json()["detail"]


def test_migrations_go_down_and_up(db_url):
    from sqlalchemy import inspect

    engine = db.make_engine(db_url)
    db.migrate(engine)
    assert {"tokens", "events", "submissions", "entries", "car_classes"} <= set(
        inspect(engine).get_table_names())
    db.migrate(engine, "base")
    assert db.current_revision(engine) is None
    assert set(inspect(engine).get_table_names()) <= {"alembic_version"}
    db.migrate(engine)
    assert db.current_revision(engine) == "0001"
    engine.dispose()


def test_a_worker_decides_on_ray(league, runs, db_url):
    if "sqlite" not in db_url:
        pytest.skip("the queue is the same on PostgreSQL; one Ray start is enough")
    import importlib.util
    import os

    from korvo.league import queue

    if importlib.util.find_spec("ray") is None:
        pytest.skip('ray is not installed (pip install ".[ray]")')
    if os.environ.get("KORVO_SANITIZED_RUN"):
        pytest.skip("Ray does not start under the sanitizer runtime")
    league.event()
    token = league.entrant("alice")
    for run in ("slow", "crash"):
        league.submit("sprint", token, *race_files(runs[run]))
    assert queue.run_worker(league.db_url, str(league.data), drain=True, ray_address="local") == 2
    subs = league.http.get("/api/submissions", headers=league.auth(token)).json()
    assert [s["state"] for s in subs] == ["published", "refused"]


def test_an_event_on_a_shipped_map_track_publishes_a_genuine_run(league, tmp_path):
    from korvo.league.practice import run_event

    text = event_text(name="lab", time_limit=60.0).replace('track = "oval"', 'track = "lab"')
    assert league.event(text).status_code == 201
    (tmp_path / "lab.toml").write_text(text)
    (tmp_path / "driver.py").write_text(POLICY.format(speed=2.0, lat=3.0))
    results = run_event(tmp_path / "lab.toml", str(tmp_path / "driver.py"), "touring_4wd",
                        tmp_path / "run")
    r = league.submit("lab", league.entrant("ann"), *race_files(tmp_path / "run"))
    assert r.status_code == 202, r.text
    assert league.work() == 1
    rows = league.http.get("/api/events/lab/leaderboard").json()["rows"]
    assert [(r["entrant"], r["finish_time"]) for r in rows] == [
        ("ann", results["cars"][0]["finish_time"])]
