"""The type stubs: each committed one is what its module says of itself, they
are installed with the modules, and a type checker reads them."""

import ast
import difflib
import importlib.util
import inspect
import os
import pathlib
import textwrap
import types

import pytest

import _korvo as k
from korvo import _native, _world

ROOT = pathlib.Path(__file__).resolve().parents[3]
COMMITTED = ROOT / "src" / "bindings" / "korvo" / "_korvo.pyi"
REGENERATE = "python3 tools/make_stub.py"


def load_make_stub():
    spec = importlib.util.spec_from_file_location("make_stub", ROOT / "tools" / "make_stub.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def generated_stub_differs(committed, generated):
    """None when the texts agree, else the message with the start of their diff."""
    if generated == committed:
        return None
    diff = "".join(list(difflib.unified_diff(committed.splitlines(True),
                                             generated.splitlines(True), "committed",
                                             "module"))[:60])
    return f"the stub and the module disagree; regenerate with `{REGENERATE}`\n{diff}"


def _text(doc):
    return " ".join(doc.split()) if doc else None


def _doc(obj):
    """A module object's documentation, without pybind11's signature line."""
    if isinstance(obj, (staticmethod, classmethod)):
        obj = obj.__func__
    doc = getattr(obj, "__doc__", None)
    if doc and callable(obj) and not isinstance(obj, (type, types.FunctionType)):
        signature, _, rest = doc.partition("\n")
        doc = rest if "(" in signature else doc
    return _text(doc) if isinstance(obj, (type, property)) or callable(obj) else None


def module_api(module):
    """{name: text} of the module's public classes, their members and functions, as
    they are once korvo is imported (which adds Track.load)."""
    api = {}
    for name, obj in vars(module).items():
        if name.startswith("_"):
            continue
        api[name] = _doc(obj)
        if isinstance(obj, type):
            api.update({f"{name}.{attr}": _doc(inspect.getattr_static(obj, attr))
                        for attr in dir(obj) if not attr.startswith("_")})
    return api


def stub_api(text):
    """{name: text} of a stub's public classes, functions and attributes. An
    annotated attribute (`dt: float`) carries no text, so only its name counts."""
    api = {}

    def walk(body, prefix, annotated):
        for node in body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and node.name[0] != "_":
                api[prefix + node.name] = _text(ast.get_docstring(node))
                if isinstance(node, ast.ClassDef):
                    walk(node.body, f"{prefix}{node.name}.", annotated)
            elif (isinstance(node, ast.AnnAssign) and node.target.id[0] != "_"):
                api[prefix + node.target.id] = None
                annotated.add(prefix + node.target.id)

    annotated = set()
    walk(ast.parse(text).body, "", annotated)
    return api, annotated


def hand_written_stub_differs(module, committed):
    """None when the stub names what the module has, with the same texts."""
    declared, annotated = stub_api(committed)
    actual = module_api(module)
    actual.update({name: None for name in annotated & set(actual)})
    if declared == actual:
        return None
    lines = [f"  {name}: stub {declared.get(name, '(missing)')!r}, "
             f"module {actual.get(name, '(missing)')!r}"
             for name in sorted(set(declared) | set(actual))
             if declared.get(name, "(missing)") != actual.get(name, "(missing)")]
    return "the stub and the module disagree; edit the stub:\n" + "\n".join(lines)


STUBS = {
    # Written by tools/make_stub.py from the module.
    "_korvo": lambda: generated_stub_differs(COMMITTED.read_text(), load_make_stub().generate()),
    # The same, with the keyword constructors `import korvo` installs.
    "korvo._api": lambda: generated_stub_differs(
        (ROOT / "python" / "korvo" / "_api.pyi").read_text(),
        load_make_stub().package_stub(COMMITTED.read_text())),
    # Written by hand.
    "korvo._world": lambda: hand_written_stub_differs(
        _world, (ROOT / "python" / "korvo" / "_world.pyi").read_text()),
    "korvo._native": lambda: hand_written_stub_differs(
        _native, (ROOT / "python" / "korvo" / "_native.pyi").read_text()),
}


@pytest.mark.parametrize("module", STUBS)
def test_committed_stub_agrees_with_the_module(module):
    difference = STUBS[module]()
    assert difference is None, difference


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
