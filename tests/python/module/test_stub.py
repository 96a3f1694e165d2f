"""The type stub: the committed one is what the module says of itself, it is
installed with the module, and a type checker reads it."""

import difflib
import importlib.util
import os
import pathlib
import textwrap

import pytest

import _korvo as k

ROOT = pathlib.Path(__file__).resolve().parents[3]
COMMITTED = ROOT / "src" / "bindings" / "korvo" / "_korvo.pyi"
REGENERATE = "python3 tools/make_stub.py"


def load_make_stub():
    spec = importlib.util.spec_from_file_location("make_stub", ROOT / "tools" / "make_stub.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_committed_stub_matches_the_module():
    generated = load_make_stub().generate()
    committed = COMMITTED.read_text()
    if generated != committed:
        diff = "".join(list(difflib.unified_diff(committed.splitlines(True),
                                                 generated.splitlines(True), "committed",
                                                 "module"))[:60])
        raise AssertionError(f"the stub and the module disagree; regenerate with "
                             f"`{REGENERATE}` against a fresh install\n{diff}")


@pytest.mark.skipif(bool(os.environ.get("KORVO_MODULE_DIR")),
                    reason="the module under test comes from a build tree, not an install")
def test_stub_is_installed_beside_the_module():
    here = pathlib.Path(k.__file__).parent
    committed = COMMITTED.read_text()
    assert (here / "_korvo.pyi").read_text() == committed
    assert (here / "_korvo-stubs" / "__init__.pyi").read_text() == committed


def test_a_type_checker_reads_the_installed_stub(tmp_path, mypy_errors):
    source = tmp_path / "use_korvo.py"
    source.write_text(textwrap.dedent("""\
        import _korvo as k
        model = k.VehicleModel.create(k.Tier.L1_Bicycle, k.VehicleParams())
        state = k.VehicleState()
        model.step(state, k.DriveInput(steer_cmd=0.1), 0.001, None)
        model.step(state, k.DriveInput(), 0.001, k.StepDiagnostics())
        sim = k.make_conformance_run(k.ConformanceSpec())
        sim.run_for(5.0)
        digest: str = sim.manifest().trajectory_hash
        heading: int = state.yaw
        sim.run_for("5")
        k.VehicleModel.create(k.Tier.L1_Bicycle)
    """))
    errors, output = mypy_errors(source)
    assert errors == ["use_korvo.py:10 arg-type]", "use_korvo.py:11 call-arg]",
                      "use_korvo.py:9 assignment]"], output


def test_the_package_stub_is_the_module_stub_with_keyword_constructors():
    expected = load_make_stub().package_stub(COMMITTED.read_text())
    committed = (ROOT / "python" / "korvo" / "_api.pyi").read_text()
    assert committed == expected, f"regenerate with `{REGENERATE}`"
