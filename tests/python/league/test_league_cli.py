"""korvo-league from the command line: the organiser's and the entrant's loop, and
its errors."""

from __future__ import annotations

import pathlib

import pytest
from league_runs import free_port

from korvo.league.cli import main

EXAMPLE = pathlib.Path(__file__).resolve().parents[3] / "examples" / "league" / "oval_sprint.toml"


def run(capsys, *argv):
    code = main([str(a) for a in argv])
    out = capsys.readouterr()
    return code, out.out, out.err


def test_the_whole_loop_from_the_command_line(league, capsys, tmp_path):
    server = ("--server", league.url)
    org = ("--token", league.organiser)
    code, out, _ = run(capsys, "create-event", EXAMPLE, *server, *org)
    assert code == 0 and "event oval-sprint published: time_attack on oval" in out
    code, token, _ = run(capsys, "add-entrant", "alice", *server, *org)
    assert code == 0
    code, out, _ = run(capsys, "run", EXAMPLE, "korvo.drivers.pure_pursuit", "--car", "touring_4wd",
                       "--out", tmp_path / "my_run")
    assert code == 0 and "pure_pursuit: finished, 1 laps" in out
    code, out, _ = run(capsys, "submit", "oval-sprint", tmp_path / "my_run", *server, "--token",
                       token.strip())
    assert code == 0 and "submission 1 to oval-sprint: queued" in out
    league.work()
    code, out, _ = run(capsys, "status", "1", *server, "--token", token.strip())
    assert code == 0 and "published, entry 1" in out
    code, out, _ = run(capsys, "leaderboard", "oval-sprint", *server)
    assert code == 0 and "   1  alice " in out
    code, out, _ = run(capsys, "appeal", "1", *server)
    assert code == 0 and "entry 1: upheld" in out

    # The same run with the default car: refused, every broken rule named.
    run(capsys, "run", EXAMPLE, "korvo.drivers.pure_pursuit", "--car", "default",
        "--out", tmp_path / "illegal")
    code, out, _ = run(capsys, "submit", "oval-sprint", tmp_path / "illegal", *server, "--token",
                       token.strip())
    assert code == 0
    league.work()
    code, out, _ = run(capsys, "status", "2", *server, "--token", token.strip())
    assert code == 1 and "refused" in out and out.count("not legal in class touring_4wd") == 8


@pytest.mark.parametrize("argv,message", [
    (["submit", "oval-sprint", "{tmp}/none", "--server", "{url}"], "not a race directory"),
    (["submit", "oval-sprint", "{tmp}", "--server", "{url}", "--token", "x"], "401: unknown token"),
    (["leaderboard", "nope", "--server", "{url}"], "404: no such event"),
    (["leaderboard", "x", "--server", "http://127.0.0.1:{closed}"], "cannot reach"),
    (["create-event", "{tmp}/missing.toml", "--server", "{url}"], "cannot read"),
    (["add-class", "nonesuch", "--server", "{url}"], "no class file or shipped class"),
    (["check-car", "nonesuch", "touring_4wd"], "no car file here"),
    (["migrate", "--db", "sqlite:////nonexistent/dir/x.db"], "database: "),
    (["issue-token", "Bad Name", "--data", "{tmp}"], "a name is 1 to 64"),
    (["worker"], "give --data DIR"),
])
def test_command_line_errors_are_one_line_and_exit_2(league, capsys, tmp_path, monkeypatch, argv,
                                                     message):
    monkeypatch.delenv("KORVO_LEAGUE_DATA", raising=False)
    monkeypatch.delenv("KORVO_LEAGUE_DB", raising=False)
    values = {"tmp": tmp_path, "url": league.url, "closed": free_port()}
    code, _, err = run(capsys, *[a.format(**values) for a in argv])
    assert code == 2
    assert message in err and err.count("\n") == 1


def test_check_car_lists_every_broken_rule(capsys):
    code, out, _ = run(capsys, "check-car", "buggy_2wd", "touring_4wd")
    assert code == 1
    assert out.splitlines() == [
        "buggy_2wd: wheelbase = 0.28 m is above the maximum 0.265 m",
        "buggy_2wd: track_width = 0.25 m is above the maximum 0.19 m",
        "buggy_2wd: torque_stall = 1.0 N m is above the maximum 0.9 N m",
        "buggy_2wd: layout = '2WD_rear' is not allowed; allowed: '4WD'",
    ]
    assert run(capsys, "check-car", "touring_4wd", "touring_4wd")[0] == 0


def test_korvo_and_its_classes_and_events_need_no_extra():
    import subprocess
    import sys

    check = ("import sys, korvo, korvo.league; "
             "korvo.league.load_class('touring_4wd'); "
             "heavy = {'fastapi', 'sqlalchemy', 'alembic', 'uvicorn', 'httpx'} & set(sys.modules); "
             "assert not heavy, heavy; "
             "sys.modules['fastapi'] = None; "
             "from korvo.league.cli import main; sys.exit(main(['serve', '--data', '.']))")
    done = subprocess.run([sys.executable, "-c", check], capture_output=True, text=True)
    assert done.returncode == 2, done.stderr
    assert done.stderr == ("korvo-league: korvo-league needs the league extra: "
                           "pip install korvo[league] (missing fastapi)\n")
