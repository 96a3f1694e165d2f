"""korvo-race verify, the appeal: genuine race directories pass; every
tampered, forged or malformed one is refused, exit 1 naming the difference
or exit 2 naming the problem, never a traceback."""

import json
import os
import shutil

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from korvo import race_directory as rd
from korvo.commands import race as command


def verify(capsys, d):
    capsys.readouterr()  # what the fixtures printed
    rc = command.main(["verify", str(d)])
    out = capsys.readouterr()
    return rc, out.out, out.err


def copy_of(source, tmp_path):
    target = tmp_path / "copy"
    shutil.copytree(source, target, symlinks=True)
    return target


@pytest.mark.parametrize("which", ["genuine", "failing"])
def test_genuine_directories_pass(request, capsys, which):
    d = request.getfixturevalue(which)
    rc, out, err = verify(capsys, d)
    assert rc == 0, err
    assert out.startswith(f"{d}: verified: ") and err == ""


def test_files_the_viewer_writes_are_listed_not_checked(capsys, genuine, tmp_path):
    d = copy_of(genuine, tmp_path)
    (d / "race.html").write_text("<html>")
    rc, out, _ = verify(capsys, d)
    assert rc == 0 and "(not checked: race.html)" in out


# ---------------------------------------------------------------------------
# Tampering: what a competitor might edit. A careful forger also regenerates
# every output from the edited inputs (`forge`), as korvo's own code would.


def edit_json(name, edit):
    def apply(d):
        doc = json.loads((d / name).read_text())
        edit(doc)
        (d / name).write_text(json.dumps(doc, indent=2) + "\n")
    return apply


def edit_log(edit):
    def apply(d):
        log = np.load(d / "inputs.npy")
        log = edit(log)
        np.save(d / "inputs.npy", log)
    return apply


def forge(*edits):
    """The edits, then every output regenerated from the edited inputs by a
    replay that ignores the race's rules: the manifest (with the digest of
    the edited files), the results and their table."""

    def apply(d):
        for edit in edits:
            edit(d)
        setup = json.loads((d / "race.json").read_text())
        race = rd._build(setup, rd.Track.load_file(str(d / "track.csv"), setup["track"]))
        log = np.load(d / "inputs.npy")
        retirements = json.loads((d / "events.json").read_text())["retirements"]
        if not retirements:
            race.replay(log)  # steps on past the end of the race, if the log does
        done = 0
        for r in retirements:
            done += race.step_inputs(log[done:r["step"]])
            race.retire(r["car"], r["reason"])
        race.step_inputs(log[done:])
        inputs = {n: (d / n).read_bytes() for n in ("race.json", "track.csv", "inputs.npy",
                                                    "events.json")}
        (d / "manifest.json").write_text(race.manifest(note=rd._manifest_note(inputs)).to_json())
        results = race.results()
        (d / "results.json").write_bytes(rd._dump_json(results))
        (d / "results.txt").write_text(rd.results_table(results))
    return apply


def set_in(path, value):
    def edit(doc):
        *head, last = path
        for key in head:
            doc = doc[key]
        doc[last] = value
    return edit


def write(name, content):
    def apply(d):
        (d / name).write_bytes(content if isinstance(content, bytes) else content.encode())
    return apply


def remove(name):
    return lambda d: (d / name).unlink()


def saturated_throttle(log):
    # A command already beyond accel_max saturates either way: the trajectory
    # is the same, only the inputs differ. One policy call's period of it.
    k = int(np.argmax(log[:, 1, 1] > 9.0))
    assert k % 10 == 0 and (log[k:k + 10, 1, 1] > 9.0).all()
    log[k:k + 10, 1, 1] += 5.0
    return log


def run_on(log):
    return np.concatenate([log, np.repeat(log[-1:], 2000, axis=0)])


def command_mid_period(log):
    log[15, 0] = log[10, 0] + 0.01
    return log


def pushed_after_finishing(log):
    log[-1, 0] = (0.0, 3.0)  # pure_pursuit finished before the last step
    return log


def reformatted(d):
    doc = json.loads((d / "manifest.json").read_text())
    (d / "manifest.json").write_text(json.dumps(doc, indent=4) + "\n")


def track_comment(d):
    text = (d / "track.csv").read_text()
    (d / "track.csv").write_text(text.replace("# oval", "# my oval", 1))


def add_file(d):
    (d / "notes.txt").write_text("nothing to see")


FILES_DIFFER = "the files differ from those the manifest was made with"

TAMPERED = [
    # (fixture, tamper, message)
    ("genuine", edit_log(lambda log: log.__setitem__((100, 1), [0.3, -2.0]) or log),
     "the race was over after step"),
    ("genuine", edit_log(saturated_throttle), FILES_DIFFER),
    ("genuine", edit_log(saturated_throttle), FILES_DIFFER),
    ("genuine", edit_json("results.json", set_in(["cars", 0, "lap_times", 0], 1.0)),
     "results differ at cars[0].lap_times[0]"),
    ("genuine", edit_json("results.json", lambda r: r["order"].reverse()),
     "results differ at order[0]"),
    ("genuine", edit_json("results.json", set_in(["winner"], "me")), "results differ at winner"),
    ("genuine", edit_json("results.json", set_in(["cars", 0, "best_lap"], -0.0)),
     "results differ at cars[0].best_lap"),
    ("genuine", write("results.txt", "1  me  finished\n"),
     "results.txt is not the table of the results"),
    ("genuine", edit_json("manifest.json", set_in(["run", "master_seed"], 1)),
     "manifest differs at run.master_seed"),
    ("genuine", edit_json("manifest.json", set_in(["agents", 1, "trajectory_hash"], "0" * 16)),
     "trajectory hash of car 'gap' differs"),
    ("genuine", reformatted, "manifest.json is not the manifest as korvo writes it"),
    ("genuine", edit_json("race.json", set_in(["cars", 0, "policy"], "my_secret_driver.py")),
     FILES_DIFFER),
    ("genuine", edit_json("race.json", set_in(["extras", "sponsor"], "me")), FILES_DIFFER),
    ("genuine", edit_json("race.json", set_in(["korvo_version"], "0.1.0")),
     "race.json: recorded with korvo '0.1.0'"),
    ("genuine", forge(edit_json("race.json", set_in(["control_period"], 20))),
     "car 'pure_pursuit' changes its command at step 10, between two policy calls "
     "(control_period 20)"),
    ("genuine", forge(edit_log(command_mid_period)),
     "car 'pure_pursuit' changes its command at step 15, between two policy calls"),
    ("genuine", forge(edit_log(pushed_after_finishing)), "it was no longer racing"),
    ("genuine", track_comment, "track.csv is not the track as korvo writes it"),
    ("genuine", add_file, "unexpected file 'notes.txt'"),
    ("failing", edit_json("events.json", lambda e: e["retirements"].pop(0)),
     "trajectory hash of car 'raises' differs"),
    ("failing", forge(edit_json("events.json", set_in(["retirements", 0, "step"], 1005))),
     "car 'raises' retires at step 1005, between two policy calls (control_period 10)"),
    ("failing", edit_json("events.json", set_in(["retirements", 0, "reason"], "lazy")),
     "results differ at cars[1].retired.reason"),
]


def keep_manifest(*edits):
    """A forger who regenerates the results but keeps the genuine manifest."""

    def apply(d):
        manifest = (d / "manifest.json").read_bytes()
        forge(*edits)(d)
        (d / "manifest.json").write_bytes(manifest)
    return apply


# A forgery regenerated in full is a consistent race directory of another
# race: it verifies, but its manifest, which the parties compare, is not the
# genuine one. The digest of the files it carries binds every input.
CONSISTENT = [
    ("genuine", edit_log(saturated_throttle)),
    ("genuine", edit_json("race.json", set_in(["cars", 0, "policy"], "my_secret_driver.py"))),
    ("genuine", edit_json("race.json", set_in(["extras", "sponsor"], "me"))),
    ("failing", edit_json("events.json", set_in(["retirements", 0, "reason"], "lazy"))),
]


@pytest.mark.parametrize("which, edit", CONSISTENT)
def test_a_consistent_forgery_verifies_with_another_manifest(request, capsys, tmp_path, which,
                                                             edit):
    genuine = request.getfixturevalue(which)
    d = copy_of(genuine, tmp_path)
    forge(edit)(d)
    rc, _, err = verify(capsys, d)
    assert rc == 0, err
    forged, real = (json.loads((x / "manifest.json").read_text()) for x in (d, genuine))
    assert forged["configuration_digest"] != real["configuration_digest"]
    assert forged["schema_version"] != real["schema_version"]
    d2 = copy_of(genuine, tmp_path / "kept")
    keep_manifest(edit)(d2)
    rc, _, err = verify(capsys, d2)
    assert rc == 1 and FILES_DIFFER in err


def time_race(tmp_path_factory):
    out = tmp_path_factory.mktemp("timed") / "race"
    assert command.main(["run", "--time", "2", "--beams", "0", "--out", str(out),
                         "korvo.drivers.pure_pursuit", "korvo.drivers.pure_pursuit"]) == 0
    return out


@pytest.fixture(scope="module")
def timed(tmp_path_factory):
    """Two cars racing against a 2 s time limit, both still racing at its end."""
    return time_race(tmp_path_factory)


def test_the_log_must_be_the_race_no_more_and_no_less(capsys, timed, tmp_path):
    # Run on past the time limit, and cut off at half of it, with every output
    # regenerated from the edited log.
    d = copy_of(timed, tmp_path)
    forge(edit_log(run_on))(d)
    rc, _, err = verify(capsys, d)
    assert rc == 1
    assert "the race was over after step 2000 (the time limit), but inputs.npy runs on to step " \
           "4000" in err
    shutil.rmtree(d)
    d = copy_of(timed, tmp_path)
    forge(edit_log(lambda log: log[:1000]))(d)
    rc, _, err = verify(capsys, d)
    assert rc == 1
    assert "inputs.npy ends at step 1000, but the race was not over: 'pure_pursuit', " \
           "'pure_pursuit_2' still racing" in err


@pytest.mark.parametrize("which, tamper, message", TAMPERED,
                         ids=[f"{i}-{m[:40]}" for i, (_, _, m) in enumerate(TAMPERED)])
def test_a_tampered_directory_differs(request, capsys, tmp_path, which, tamper, message):
    d = copy_of(request.getfixturevalue(which), tmp_path)
    tamper(d)
    rc, out, err = verify(capsys, d)
    assert rc == 1, err
    assert message in err
    assert out == "" and "Traceback" not in err
    assert all(line.startswith(f"korvo-race: {d}: ") for line in err.splitlines())


def test_an_event_that_cannot_happen_differs(capsys, failing, tmp_path):
    d = copy_of(failing, tmp_path)
    good_finishes = json.loads((d / "results.json").read_text())["steps"]
    events = json.loads((d / "events.json").read_text())
    events["retirements"].append({"step": good_finishes, "car": 0, "reason": "late"})
    (d / "events.json").write_text(json.dumps(events))
    rc, _, err = verify(capsys, d)
    assert rc == 1 and "events.json: car 'good' cannot retire at step" in err


# ---------------------------------------------------------------------------
# Malformed directories: exit 2 with one line.


def symlink_outside(d):
    secret = d.parent / "secret.txt"
    secret.write_text("root:x:0:0:the first line of a private file\n")
    (d / "track.csv").unlink()
    os.symlink(secret, d / "track.csv")


def fifo(name):
    def apply(d):
        (d / name).unlink()
        os.mkfifo(d / name)
    return apply


def npz_as_npy(d):
    log = np.load(d / "inputs.npy")
    with open(d / "inputs.npy", "wb") as f:
        np.savez(f, log=log)


MALFORMED = [
    (remove("inputs.npy"), "missing inputs.npy"),
    (remove("race.json"), "missing race.json"),
    (remove("results.txt"), "missing results.txt"),
    (remove("events.json"), "missing events.json"),
    (write("race.json", "{not json"), "race.json: not valid JSON"),
    (write("race.json", "{}"), "race.json: missing key 'format'"),
    (write("race.json", b"\xff\xfe{}"), "race.json: not UTF-8 text"),
    (edit_json("race.json", set_in(["format"], "korvo-race/1")),
     "race.json: not a korvo-race/2 set-up"),
    (edit_json("race.json", set_in(["notes"], 1)), "race.json: unknown key 'notes'"),
    (edit_json("race.json", set_in(["cars", 0, "tier"], "L9")), "race.json: cars[0].tier:"),
    (edit_json("race.json", set_in(["cars", 1, "name"], "pure_pursuit")),
     "race.json: cars[1].name: 'pure_pursuit' names two cars"),
    (edit_json("race.json", set_in(["config", "master_seed"], 2**64)),
     "race.json: config.master_seed: expected a whole number in [0, 18446744073709551615]"),
    (edit_json("race.json", set_in(["config", "scan_beams"], 10**12)),
     "config.scan_beams: expected a whole number in [0, 100000]"),
    (edit_json("race.json", set_in(["config", "dt"], "0.001")), "config.dt: expected a number"),
    (edit_json("race.json", set_in(["config", "grid_spacing"], 40.0)),
     "race.json: cars[1]: korvo_world: the start grid holds 1 car on this track"),
    (edit_json("race.json", set_in(["cars", 0, "params", "mass"], -1.0)),
     "race.json: cars[0]: mass"),
    (edit_json("race.json", lambda s: s["cars"][0]["params"].pop("mass")),
     "race.json: cars[0].params: missing key 'mass'"),
    (write("race.json", '{"format": "korvo-race/2", "format": "x"}'),
     "race.json: duplicated key 'format'"),
    (write("manifest.json", "[1, 2]"), "manifest.json: expected an object, got an array"),
    (edit_json("manifest.json", set_in(["agents"], ["a", "b"])),
     "manifest.json: agents: expected an array of objects"),
    (write("results.json", "[" * 100_000 + "]" * 100_000), "results.json: nested too deeply"),
    (write("results.json", '{"time": 1e400}'), "results.json: the number '1e400' is too large"),
    (write("results.json", '{"time": NaN}'), "results.json: NaN is not a number JSON allows"),
    (write("results.json", '{"steps": ' + "9" * 5000 + "}"), "results.json: not valid JSON"),
    (npz_as_npy, "inputs.npy: not a .npy file (it is a zip archive, an .npz)"),
    (write("inputs.npy", "garbage"), "inputs.npy: not a .npy file"),
    (edit_log(lambda log: np.zeros((10, 3, 2))),
     "inputs.npy: expected float64 inputs of shape (steps, 2, 2) in C order, got float64 "
     "(10, 3, 2)"),
    (edit_log(lambda log: log.astype(np.float32)), "expected float64 inputs"),
    (edit_log(lambda log: log.__setitem__((7, 1, 0), np.nan) or log),
     "inputs.npy: the command of car 1 at step 7 is not finite"),
    (lambda d: (d / "inputs.npy").write_bytes((d / "inputs.npy").read_bytes()[:-8]),
     "inputs.npy: holds"),
    (write("track.csv", "0,0,1,1\n"), "track.csv: not a track: korvo_world:"),
    (write("track.csv", "x_m,y_m\nsome,text\n"), "track.csv: not a track"),
    (symlink_outside, "track.csv is a symbolic link that leaves the directory"),
    (fifo("race.json"), "race.json is not a regular file"),
    (write("events.json", '{"retirements": [{"step": 3, "car": 7, "reason": "x"}]}'),
     "events.json: retirements[0].car: expected a whole number in [0, 1]"),
    (write("events.json", '{"retirements": {}}'),
     "events.json: retirements: expected an array, got an object"),
]


@pytest.mark.parametrize("damage, message", MALFORMED, ids=[m[:50] for _, m in MALFORMED])
def test_a_malformed_directory_exits_2_with_one_line(capsys, genuine, tmp_path, damage, message):
    d = copy_of(genuine, tmp_path)
    damage(d)
    rc, out, err = verify(capsys, d)
    assert rc == 2, err
    assert message in err
    assert out == "" and err.count("\n") == 1 and err.startswith(f"korvo-race: {d}: ")
    assert "root:x" not in err


@pytest.mark.parametrize("make, message", [
    (lambda tmp: tmp / "none", "cannot be read: No such file or directory"),
    (lambda tmp: (tmp / "f").write_text("x") and tmp / "f", "not a directory"),
])
def test_verify_of_something_that_is_not_a_directory(capsys, tmp_path, make, message):
    d = make(tmp_path)
    rc, _, err = verify(capsys, d)
    assert rc == 2 and message in err


def test_ctrl_c_exits_130(capsys, genuine, monkeypatch):
    def interrupted(directory):
        raise KeyboardInterrupt
    monkeypatch.setattr(rd, "verify", interrupted)
    assert command.main(["verify", str(genuine)]) == 130
    assert capsys.readouterr().err == "korvo-race: interrupted\n"


# ---------------------------------------------------------------------------
# Fuzzing: whatever happens to the files, verify answers 1 or 2, in one line
# each, never a traceback.


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    out = tmp_path_factory.mktemp("small") / "race"
    assert command.main(["run", "--time", "0.3", "--beams", "0", "--out", str(out),
                         "korvo.drivers.pure_pursuit", "korvo.drivers.pure_pursuit"]) == 0
    return out


FILES = ["race.json", "track.csv", "inputs.npy", "events.json", "manifest.json",
         "results.json", "results.txt"]


@settings(max_examples=120, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(name=st.sampled_from(FILES), data=st.data())
def test_fuzzed_directories_differ_or_are_malformed(capsys, small, tmp_path, name, data):
    d = tmp_path / "fuzz"
    shutil.rmtree(d, ignore_errors=True)
    shutil.copytree(small, d)
    original = (d / name).read_bytes()
    how = data.draw(st.sampled_from(["flip", "cut", "insert", "json"]))
    if how == "json" and name.endswith(".json"):
        doc = json.loads(original)
        value = data.draw(st.recursive(
            st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(),
            lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(), inner,
                                                                       max_size=3),
            max_leaves=6))
        target = doc
        while isinstance(target, (dict, list)) and target and data.draw(st.booleans()):
            key = data.draw(st.sampled_from(sorted(target) if isinstance(target, dict)
                                            else range(len(target))))
            if not isinstance(target[key], (dict, list)) or not target[key]:
                break
            target = target[key]
        if isinstance(target, dict):
            target[data.draw(st.sampled_from(sorted(target) + ["extra"]))] = value
        elif isinstance(target, list):
            target[data.draw(st.integers(0, len(target) - 1))] = value
        mutated = json.dumps(doc, indent=2).encode() + b"\n"
    else:
        at = data.draw(st.integers(0, max(len(original) - 1, 0)))
        if how == "flip":
            mutated = original[:at] + bytes([original[at] ^ data.draw(st.integers(1, 255))]) + \
                original[at + 1:]
        elif how == "cut":
            mutated = original[:at]
        else:
            mutated = original[:at] + data.draw(st.binary(min_size=1, max_size=8)) + original[at:]
    if mutated == original:
        return
    (d / name).write_bytes(mutated)
    rc, out, err = verify(capsys, d)
    assert rc in (1, 2), (name, how, err)
    assert "Traceback" not in err and out == ""
    lines = err.splitlines()
    assert lines and all(line.startswith(f"korvo-race: {d}: ") for line in lines)
    if rc == 2:
        assert len(lines) == 1
