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
