"""The korvo-conformance command, run as a user runs it: in a subprocess."""

import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

import _korvo as k

PROG = "korvo-conformance"
USAGE_START = f"usage: {PROG} "


def cli(*args, command=None):
    """Runs the command with the given arguments; returns the completed process."""
    argv = command or [sys.executable, "-m", "korvo.conformance"]
    return subprocess.run([*argv, *args], capture_output=True, text=True, timeout=120)


def reference_manifest(**fields):
    """The manifest of the conformance run with the given spec fields, made in-process."""
    spec = k.ConformanceSpec()
    for name, value in fields.items():
        setattr(spec, name, value)
    sim = k.make_conformance_run(spec)
    sim.run_for(spec.duration)
    return sim.manifest()


@pytest.mark.parametrize(
    "args, fields",
    [
        ([], {}),
        (["--tier", "L2", "--integrator", "semi_implicit_euler", "--dt", "0.002",
          "--duration", "0.5", "--initial-speed", "3", "--seed", "7"],
         dict(tier=k.Tier.L2_DoubleTrack, integrator=k.Integrator.SemiImplicitEuler, dt=0.002,
              duration=0.5, initial_speed=3.0, seed=7)),
        (["--tier", "l0_kinematic", "--integrator", "RK4", "--seed", "0xffffffffffffffff",
          "--duration", "0.01"],
         dict(tier=k.Tier.L0_Kinematic, seed=2**64 - 1, duration=0.01)),
    ],
    ids=["defaults", "every-field", "names-in-any-case"],
)
def test_prints_the_manifest_of_the_described_run(args, fields):
    result = cli(*args)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout == reference_manifest(**fields).to_json()


def test_out_writes_the_document_instead_of_printing_it(tmp_path):
    target = tmp_path / "run.json"
    target.write_text("an older and much longer document " * 100)
    result = cli("--tier", "L2", "--out", str(target))
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert target.read_text() == reference_manifest(tier=k.Tier.L2_DoubleTrack).to_json()


@pytest.mark.parametrize("where", ["missing-directory", "a-directory"])
def test_a_failed_write_is_reported(tmp_path, where):
    path = tmp_path / "missing" / "run.json" if where == "missing-directory" else tmp_path
    result = cli("--out", str(path))
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == f"{PROG}: error: could not write the manifest to {path}\n"
    assert not (tmp_path / "missing").exists()


def test_expect_compares_the_trajectory_hash():
    expected = reference_manifest(tier=k.Tier.L0_Kinematic).trajectory_hash
    match = cli("--tier", "L0", "--expect", expected.upper())
    assert (match.returncode, match.stderr) == (0, "")

    other = "0123456789abcdef"
    mismatch = cli("--tier", "L0", "--expect", other)
    assert mismatch.returncode == 1
    assert mismatch.stderr == (f"{PROG}: trajectory hash {expected} differs from the expected "
                               f"{other}\n")
    # The manifest of the run is still printed: it is what the dispute is about.
    assert mismatch.stdout == reference_manifest(tier=k.Tier.L0_Kinematic).to_json()


def test_a_mismatch_and_a_failed_write_are_both_reported(tmp_path):
    result = cli("--expect", "0123456789abcdef", "--out", str(tmp_path))
    assert result.returncode == 1
    assert len(result.stderr.splitlines()) == 2


def test_all_runs_every_implemented_tier_with_both_integrators():
    result = cli("--all", "--duration", "1", "--seed", "3")
    assert (result.returncode, result.stderr) == (0, "")
    header, columns, *rows = result.stdout.splitlines()
    assert header == "# dt 0.001 s, duration 1 s, initial speed 5 m/s, seed 3"
    assert columns.split() == ["tier", "integrator", "steps", "trajectory_hash", "run", "time",
                               "[ms]"]
    integrators = {"rk4": k.Integrator.RK4, "semi_implicit_euler": k.Integrator.SemiImplicitEuler}
    seen = []
    for row in rows:
        tier, integrator, steps, digest, milliseconds = row.split()
        seen.append((tier, integrator))
        assert steps == "1000"
        assert float(milliseconds) >= 0.0
        assert digest == reference_manifest(tier=k.Tier.__members__[tier],
                                             integrator=integrators[integrator], duration=1.0,
                                             seed=3).trajectory_hash
    assert seen == [(tier, integrator) for tier in ("L0_Kinematic", "L1_Bicycle", "L2_DoubleTrack")
                    for integrator in ("rk4", "semi_implicit_euler")]


@pytest.mark.parametrize(
    "args, message",
    [
        (["--tier", "L9"], "argument --tier: unknown tier 'L9'; choose from L0_Kinematic, "
                           "L1_Bicycle, L2_DoubleTrack, L3_Extended"),
        (["--tier", "L3"], "Tier L3_Extended is not implemented yet (CORE-16, P4)."),
        (["--integrator", "euler"], "argument --integrator: unknown integrator 'euler'; choose "
                                    "from rk4, semi_implicit_euler"),
        (["--duration", "-1"], "argument --duration: the duration must not be negative [s], "
                               "got '-1'"),
        (["--duration", "nan"], "argument --duration: must be a finite number, got 'nan'"),
        (["--duration", "five"], "argument --duration: not a number: 'five'"),
        (["--dt", "0"], "argument --dt: the step must be positive [s], got '0'"),
        (["--dt", "-0.001"], "argument --dt: the step must be positive [s], got '-0.001'"),
        (["--dt", "NaN"], "argument --dt: must be a finite number, got 'NaN'"),
        (["--initial-speed", "inf"], "argument --initial-speed: must be a finite number, got "
                                     "'inf'"),
        (["--seed", "-1"], "argument --seed: the seed must lie in [0, 2^64), got '-1'"),
        (["--seed", str(2**64)], f"argument --seed: the seed must lie in [0, 2^64), got "
                                 f"'{2**64}'"),
        (["--expect", "0123456789abcde"], "argument --expect: a trajectory hash is 16 "
                                          "hexadecimal digits, got '0123456789abcde'"),
        (["--expect", "0123456789abcdeg"], "argument --expect: a trajectory hash is 16 "
                                           "hexadecimal digits, got '0123456789abcdeg'"),
        (["--all", "--integrator", "rk4", "--expect", "0123456789abcdef"],
         "--all runs every tier and integrator; it takes no --integrator, --out, --expect"),
        (["--steps", "5"], "unrecognized arguments: --steps 5"),
    ],
)
def test_bad_arguments_give_one_error_line_and_usage(tmp_path, args, message):
    target = tmp_path / "run.json"
    result = cli(*args, "--out", str(target))
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith(USAGE_START)
    assert result.stderr.endswith(f"\n{PROG}: error: {message}\n")
    assert not target.exists()


def test_the_installed_command_is_on_the_path():
    command = shutil.which(PROG)
    assert command is not None, f"{PROG} is not on PATH; was the package installed with pip?"
    result = cli("--tier", "L0", "--duration", "0.1", command=[command])
    assert result.returncode == 0, result.stderr
    assert result.stdout == reference_manifest(tier=k.Tier.L0_Kinematic, duration=0.1).to_json()


@pytest.mark.parametrize(
    "args, error",
    [
        (["--initial-speed", "1e308"], "the state stopped being finite at step 1 (t = 0.001 s)"),
        (["--tier", "L2", "--initial-speed=-1e308"],
         "the state stopped being finite at step 1 (t = 0.001 s)"),
        (["--dt", "1e300"], "the run took no step (the duration is less than half a step of "
                            "1e+300 s)"),
        (["--duration", "0"], "the run took no step (the duration is less than half a step of "
                              "0.001 s)"),
    ],
    ids=["diverges", "diverges-l2", "huge-step", "no-duration"],
)
def test_a_run_that_is_not_a_run_fails(args, error):
    result = cli(*args)
    assert result.returncode == 1
    assert result.stderr == f"{PROG}: error: {error}\n"
    # The manifest is still the record of what ran.
    assert result.stdout.startswith("{\n")


def test_all_fails_when_a_run_diverges():
    result = cli("--all", "--duration", "0.01", "--initial-speed", "1e308")
    assert result.returncode == 1
    errors = result.stderr.splitlines()
    assert f"{PROG}: error: L1_Bicycle rk4: the state stopped being finite at step 1 " \
           f"(t = 0.001 s)" in errors
    assert all(line.startswith(f"{PROG}: error: L") for line in errors)
    assert len(result.stdout.splitlines()) == 8  # the table is still printed


def closed_stdout():
    os.close(1)


@pytest.mark.parametrize(
    "stdout, preexec, reason",
    [("/dev/full", None, "No space left on device"), (None, closed_stdout, "it is closed")],
    ids=["full", "closed"],
)
def test_standard_output_that_cannot_be_written(stdout, preexec, reason):
    sink = open(stdout, "w") if stdout else None
    try:
        result = subprocess.run(
            [sys.executable, "-m", "korvo.conformance", "--duration", "0.01", "--expect",
             "0123456789abcdef"],
            stdout=sink, stderr=subprocess.PIPE, text=True, timeout=60, preexec_fn=preexec)
    finally:
        if sink:
            sink.close()
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert lines[0] == f"{PROG}: error: could not write to standard output: {reason}"
    # The verdict is still given, and there is no traceback.
    assert len(lines) == 2 and lines[1].startswith(f"{PROG}: trajectory hash ")


def test_ctrl_c_stops_a_long_run():
    # The command's own entry point, started once the imports are done, so that
    # the signal lands in the run (which would take about half an hour).
    script = ("import sys, korvo.conformance as c; print('ready', flush=True); "
              "sys.exit(c.main(['--duration', '1e6']))")
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert (child.returncode, out, err) == (130, "", f"{PROG}: interrupted\n")
