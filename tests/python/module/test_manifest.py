"""Run manifests from Python."""

import json
import os
import stat
import subprocess
import sys

import pytest

import _korvo as k


def manifest_of(names):
    sim = k.Simulation()
    for name in names:
        spec = k.AgentSpec()
        spec.name = name
        sim.add_agent(spec)
    sim.run(3)
    return sim.manifest()


def test_manifest_access():
    m = manifest_of(["a", "b"])
    assert m.korvo_core_version == "0.2.0"
    assert (m.dt, m.steps, m.integrator, m.master_seed) == (0.001, 3, "rk4", 0)
    assert [a.name for a in m.agents] == ["a", "b"]
    assert [a.seed for a in m.agents] == [k.derive_seed(0, 0), k.derive_seed(0, 1)]
    assert m.agents[0].tier == "L1_Bicycle"
    assert m.agents[0].params_digest == "7babfa471934f533"
    assert len(m.agent_trajectory_hashes) == 2
    assert m.libc_id == "glibc" and m.libc_version
    assert "-ffp-contract=off" in m.cxx_flags
    assert len(m.configuration_digest()) == 16
    assert not hasattr(m, "ground_truth_enabled")
    doc = json.loads(m.to_json())
    assert doc["trajectory_hash"] == m.trajectory_hash
    assert doc["run"]["ground_truth_enabled"] is True
    assert doc["configuration_digest"] == m.configuration_digest()


def test_manifest_is_read_only():
    m = manifest_of(["a"])
    for name in ("korvo_core_version", "dt", "steps", "agents", "trajectory_hash",
                 "agent_trajectory_hashes", "git_sha"):
        with pytest.raises(AttributeError):
            setattr(m, name, getattr(m, name))
    agent = m.agents[0]
    with pytest.raises(AttributeError):
        agent.name = "x"
    m.agents.clear()  # a new list: the manifest keeps its agents
    assert len(m.agents) == 1


def test_agent_views_outlive_the_manifest():
    agents = manifest_of(["first", "second"]).agents
    assert [a.name for a in agents] == ["first", "second"]


@pytest.mark.parametrize(
    "name",
    ["plain", 'quote " and \\ backslash', "line\nfeed\ttab\rcr", "\x01\x1f\x7f", "nul\0inside",
     "caf\u00e9 \U0001f3ce"],
)
def test_document_parses_and_keeps_names(name):
    m = manifest_of([name])
    assert m.agents[0].name == name
    assert json.loads(m.to_json())["agents"][0]["name"] == name


@pytest.mark.parametrize(
    "given, read",
    [(b"caf\xc3\xa9", "caf\u00e9"), (bytearray(b"car"), "car"), (b"\xff\xfe", "\udcff\udcfe"),
     (b"ok\xc3", "ok\udcc3")],
)
def test_names_that_are_not_utf8_are_read_back_losslessly(given, read):
    # Undecodable bytes come back as lone surrogates instead of raising, in
    # every place the name shows; encoding that str back gives the same bytes.
    spec = k.AgentSpec()
    spec.name = given
    assert spec.name == read
    config = k.SimulationConfig()
    config.schema_version = given
    assert config.schema_version == read
    sim = k.Simulation(config)
    sim.add_agent(spec)
    m = sim.manifest()
    assert (m.agents[0].name, m.schema_version) == (read, read)
    document = json.loads(m.to_json())
    assert (document["agents"][0]["name"], document["schema_version"]) == (read, read)
    assert spec.name.encode("utf-8", "surrogateescape") == bytes(given)


def test_text_members_refuse_other_types():
    with pytest.raises(TypeError):
        k.AgentSpec().name = 3
    with pytest.raises(TypeError):
        k.SimulationConfig().schema_version = None


def test_write(tmp_path):
    m = manifest_of(["a"])
    assert m.write(str(tmp_path / "missing" / "run.json")) is False
    assert not (tmp_path / "missing").exists()
    target = tmp_path / "run.json"
    target.write_text("x" * 10000)
    assert m.write(path=str(target)) is True
    assert target.read_text() == m.to_json()
    assert m.write(str(tmp_path / "a.json") + "\0b") is False
    assert not (tmp_path / "a.json").exists()
    assert m.write(str(tmp_path)) is False


def test_written_file_is_utf8_whatever_the_names(tmp_path):
    # A byte that is not UTF-8 is written as the escape \udcXX: the file is
    # valid UTF-8 and reads back to the names the API shows.
    given = [b"\xff\xfe", b"ok\xc3", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", "caf\u00e9"]
    m = manifest_of(given)
    target = tmp_path / "run.json"
    assert m.write(str(target))
    text = target.read_bytes().decode("utf-8")  # strict
    assert "\\udcff\\udcfe" in text
    names = [a["name"] for a in json.loads(text)["agents"]]
    assert names == [a.name for a in m.agents]
    assert [n.encode("utf-8", "surrogateescape") for n in names[:4]] == given[:4]
    assert names[4] == "caf\u00e9"


def test_write_follows_a_link_and_keeps_permissions(tmp_path):
    m = manifest_of(["a"])
    target = tmp_path / "run.json"
    target.write_text("old")
    target.chmod(0o640)
    link = tmp_path / "latest.json"
    link.symlink_to(target)
    assert m.write(str(link))
    assert link.is_symlink() and target.read_text() == m.to_json()
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["latest.json", "run.json"]


def run_child(script, timeout=60):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(k.__file__))
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                          text=True, timeout=timeout)


def test_write_refuses_what_is_not_a_regular_file(tmp_path):
    # A FIFO without a reader would block the writer forever; a device would
    # take the document. Run in a child so that a hang fails by timeout.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    done = run_child(f"""
import _korvo as k
sim = k.Simulation()
print(sim.manifest().write({str(fifo)!r}), sim.manifest().write("/dev/null"))
""", timeout=30)
    assert done.stdout == "False False\n", done.stderr
    assert stat.S_ISFIFO(fifo.stat().st_mode)


def test_a_write_cut_short_leaves_the_old_file_in_place(tmp_path):
    # The file-size limit stops the write of a large manifest half-way; the
    # child ignores SIGXFSZ so that write() fails with EFBIG instead.
    target = tmp_path / "run.json"
    done = run_child(f"""
import resource, signal, _korvo as k
sim = k.Simulation()
sim.add_agent(k.AgentSpec())
small = sim.manifest()
assert small.write({str(target)!r})
sim.reset()
for i in range(2000):
    sim.add_agent(k.AgentSpec())
large = sim.manifest()
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limit = len(small.to_json()) * 4
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
assert len(large.to_json()) > limit
print(large.write({str(target)!r}))
print(small.to_json(), end="")
""")
    assert done.returncode == 0, done.stderr
    result, document = done.stdout.split("\n", 1)
    assert result == "False"
    assert target.read_text() == document
    assert json.loads(document)["agents"][0]["name"] == "car"
    assert [p.name for p in tmp_path.iterdir()] == ["run.json"]  # no temporary left
