"""The korvo-sweep command: sweep files, result files, exit statuses and messages."""

import csv
import errno
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest
from sweep_cases import GOOD

from korvo import race_directory, sweep
from korvo.sweep import cli


def command(tmp_path, text, *args):
    path = tmp_path / "sweep.toml"
    path.write_text(text)
    return sweep.main([str(path), "--out", str(tmp_path / "out"), *args])


@pytest.mark.parametrize("args", [["--backend", "serial"], ["--workers", "2", "--verify", "2"]])
def test_command_writes_the_sweep(tmp_path, capsys, args):
    assert command(tmp_path, GOOD, *args) == 0
    out = capsys.readouterr().out
    assert out == f"4 scenarios, 0 failed; results in {tmp_path / 'out' / 'results.csv'}\n"
    with open(tmp_path / "out" / "results.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [(row["seed"], row["manoeuvre.steer"]) for row in rows] == [
        ("1", "0.1"), ("1", "-0.1"), ("2", "0.1"), ("2", "-0.1")]
    expected = sweep.run(sweep.load_sweep(tmp_path / "sweep.toml"), backend="serial")
    assert [row["trajectory_hash"] for row in rows] == [r["trajectory_hash"] for r in expected]
    assert len(os.listdir(tmp_path / "out" / "manifests")) == 4


def test_command_on_ray(tmp_path, capsys, ray_instance):
    assert command(tmp_path, GOOD, "--backend", "ray", "--progress") == 0
    with open(tmp_path / "out" / "results.csv", newline="") as f:
        assert {row["backend"] for row in csv.DictReader(f)} == {"ray"}
    assert "4 scenarios, 0 failed" in capsys.readouterr().out


def test_command_reports_failed_scenarios(tmp_path, capsys):
    text = '[base]\nduration = 0.1\n[axes]\n"params.mass" = [3.5, -1.0]\n'
    assert command(tmp_path, text, "--backend", "serial") == 1
    captured = capsys.readouterr()
    assert captured.err == ("korvo-sweep: scenario 1 failed: ValueError: mass must be positive "
                            "[kg]\n")
    assert "2 scenarios, 1 failed" in captured.out
    with open(tmp_path / "out" / "results.csv", newline="") as f:
        assert [row["ok"] for row in csv.DictReader(f)] == ["True", "False"]


def test_command_fails_a_verification(tmp_path, capsys, monkeypatch):
    run = sweep.run

    def other_build(*args, **options):
        results = run(*args, **options)
        results[0]["trajectory_hash"] = "0123456789abcdef"
        return results

    monkeypatch.setattr(cli, "run", other_build)
    assert command(tmp_path, GOOD, "--backend", "serial", "--verify", "4") == 1
    captured = capsys.readouterr()
    assert captured.err.startswith("korvo-sweep: verification failed: 1 of 4 re-run scenarios "
                                   "differ from their sweep results:\nscenario 0 ran on host ")
    assert "4 scenarios, 0 failed" in captured.out


def test_command_cannot_write_the_results(tmp_path, capsys, monkeypatch):
    # A write that fails after the check (a full disk, say).
    def full(results, directory):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(cli, "write_results", full)
    assert command(tmp_path, GOOD, "--backend", "serial") == 1
    captured = capsys.readouterr()
    assert captured.err == (f"korvo-sweep: error: could not write the results to "
                            f"{tmp_path / 'out'}: [Errno 28] No space left on device\n")
    assert captured.out == "4 scenarios, 0 failed; no results written\n"


def not_a_directory(out):
    out.write_text("a file")
    return f"{out} is not a directory"


def under_a_file(out):
    out.write_text("a file")
    # The place asked for is out/sub.
    return f"{out / 'sub'}: Not a directory"


def symlink_loop(out):
    out.symlink_to(out)
    return f"{out}: Too many levels of symbolic links"


def dangling_symlink(out):
    out.symlink_to(out.parent / "nowhere")
    return f"{out} is a symbolic link to nothing"


def table_is_a_directory(out):
    (out / "results.csv").mkdir(parents=True)
    return f"{out / 'results.csv'} is a directory"


def manifests_is_a_file(out):
    out.mkdir()
    (out / "manifests").write_text("a file")
    return f"{out / 'manifests'} is not a directory"


def read_only(out):
    out.mkdir()
    out.chmod(0o555)
    return f"{out} is not writable"


@pytest.mark.parametrize("make", [not_a_directory, under_a_file, symlink_loop, dangling_symlink,
                                  table_is_a_directory, manifests_is_a_file, read_only])
def test_command_checks_the_output_place_before_running(tmp_path, capsys, monkeypatch, make):
    if make is read_only and os.geteuid() == 0:
        pytest.skip("root writes into a read-only directory")
    out = tmp_path / "out"
    problem = make(out)
    target = out / "sub" if make is under_a_file else out
    monkeypatch.setattr(cli, "run", lambda *a, **k: pytest.fail("the sweep ran"))
    (tmp_path / "sweep.toml").write_text(GOOD)
    with pytest.raises(SystemExit) as exit_:
        sweep.main([str(tmp_path / "sweep.toml"), "--out", str(target)])
    assert exit_.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: korvo-sweep ")
    assert err.endswith(f"korvo-sweep: error: argument -o/--out: cannot write the results "
                        f"there: {problem}\n")


@pytest.mark.parametrize("text, args, message", [
    ("[base\n", [], "Expected ']'"),
    ("[base]\ntire = 1\n", [], "scenario 0: unknown key 'tire'"),
    ("[base]\n[axes]\nseed = 1\n", [], "axis seed must be a list of values or a table, got int 1"),
    ("[scenario]\n", [], "unknown table 'scenario'; a sweep file has [base] and [axes]"),
    ("[axes]\ntier = [\"L1_Bicycle\", \"L5\"]\n", [], "scenario 1: unknown tier 'L5'"),
    (GOOD, ["--address", "head:6379"], "--address is for --backend ray"),
    (GOOD, ["--workers", "0"], "argument --workers: must be at least 1, got 0"),
    (GOOD, ["--backend", "dask"], "argument --backend: invalid choice: 'dask'"),
    (GOOD, ["--verify", "x"], "argument --verify: not a whole number: 'x'"),
    ("[axes]\n" + "".join(f"params.{name} = [{', '.join(str(v) for v in range(10))}]\n"
                         for name in ("mass", "izz", "lf", "lr", "h_cog", "c_alpha_f",
                                      "c_alpha_r", "steer_max")), [],
     "the grid has 10 x 10 x 10 x 10 x 10 x 10 x 10 x 10 = 100000000 scenarios"),
])
def test_command_refuses_bad_input(tmp_path, capsys, text, args, message):
    with pytest.raises(SystemExit) as exit_:
        command(tmp_path, text, *args)
    assert exit_.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: korvo-sweep ")
    assert message in err
    assert not (tmp_path / "out").exists()


def test_the_installed_command_runs_a_sweep(tmp_path):
    command = shutil.which("korvo-sweep")
    assert command is not None, "korvo-sweep is not on PATH; was the package installed with pip?"
    (tmp_path / "sweep.toml").write_text(GOOD)
    done = subprocess.run([command, str(tmp_path / "sweep.toml"), "--out", str(tmp_path / "out"),
                           "--backend", "serial"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out" / "results.csv").exists()


def test_command_with_a_missing_file(tmp_path, capsys):
    with pytest.raises(SystemExit) as exit_:
        sweep.main([str(tmp_path / "nope.toml"), "--out", str(tmp_path / "out")])
    assert exit_.value.code == 2
    assert f"cannot read {tmp_path / 'nope.toml'}: No such file or directory" in \
        capsys.readouterr().err


def test_ctrl_c_cancels_the_outstanding_scenarios(tmp_path):
    # Each scenario would take tens of seconds.
    sweep_file = tmp_path / "long.toml"
    sweep_file.write_text('[base]\ntier = "L2_DoubleTrack"\nduration = 3000.0\n'
                          '[axes]\nseed = [1, 2, 3, 4, 5, 6]\n')
    process = subprocess.Popen(
        [sys.executable, "-m", "korvo.sweep", str(sweep_file), "--out", str(tmp_path / "out"),
         "--workers", "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    children = set()
    deadline = time.monotonic() + 60
    # Wait until both workers have loaded the module, that is, are past their start-up
    # (which, in an editable install, rebuilds the module in processes of its own).
    while len(loaded_workers(children)) < 2 and time.monotonic() < deadline:
        time.sleep(0.2)
        children |= child_processes(process.pid)
    time.sleep(1.0)
    start = time.monotonic()
    process.send_signal(signal.SIGINT)
    try:
        out, err = process.communicate(timeout=30)
    finally:
        # Whatever happened, nothing is left running the long scenarios.
        for pid in children | {process.pid}:
            if running(pid):
                os.kill(pid, signal.SIGKILL)
    assert time.monotonic() - start < 20
    assert process.returncode == 130, err
    assert err.endswith("korvo-sweep: interrupted; outstanding scenarios cancelled\n")
    assert not (tmp_path / "out").exists()
    time.sleep(0.5)
    assert [pid for pid in children if running(pid)] == []


def child_processes(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return {int(child) for child in f.read().split()}


def loaded_workers(pids):
    """The worker processes among pids that have the extension module mapped."""
    workers = set()
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"spawn_main" not in f.read():
                    continue
            with open(f"/proc/{pid}/maps") as f:
                if "_korvo" in f.read():
                    workers.add(pid)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return workers


def running(pid):
    """Whether the process exists and is not a zombie (an exited process nobody reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


RACES = """
[base]
kind = "race"
laps = 1
scan_beams = 0
start_jitter = 0.05
[[base.cars]]
policy = "korvo.drivers.pure_pursuit"
[[base.cars]]
name = "heavy"
policy = "korvo.drivers.pure_pursuit"
[axes]
seed = [1, 2]
"""


def test_command_writes_race_directories_that_verify(tmp_path, capsys):
    assert command(tmp_path, RACES, "--backend", "serial", "--races") == 0
    races = tmp_path / "out" / "races"
    assert sorted(os.listdir(races)) == ["0000", "0001"]
    with open(tmp_path / "out" / "results.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    for row in rows:
        verdict = race_directory.verify(row["race_directory"])
        assert verdict.ok, verdict.differences
        assert verdict.replayed_hash == row["trajectory_hash"]
        assert row["race.heavy.status"] == "finished"
    # The seeds place the cars on the grid differently.
    assert rows[0]["trajectory_hash"] != rows[1]["trajectory_hash"]

    # Run again with one scenario: the directory holds that sweep alone.
    assert command(tmp_path, RACES.replace("seed = [1, 2]", "seed = [3]"), "--backend",
                   "serial", "--races") == 0
    assert sorted(os.listdir(races)) == ["0000"]
    assert race_directory.verify(races / "0000").ok

    # A directory there that is not a race is not replaced: nothing runs.
    (races / "0000" / "race.json").unlink()
    capsys.readouterr()
    with pytest.raises(SystemExit) as exit_:
        command(tmp_path, RACES, "--backend", "serial", "--races")
    assert exit_.value.code == 2
    assert capsys.readouterr().err.endswith(
        f"korvo-sweep: error: argument -o/--out: cannot write the results there: "
        f"{races / '0000'}: exists and is not a directory this writer may replace\n")
