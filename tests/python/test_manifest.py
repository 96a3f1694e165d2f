"""Run manifests from Python."""

import json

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
