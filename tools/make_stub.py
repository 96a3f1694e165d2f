"""Writes the type stub of the installed _korvo module, and the korvo package's
copy of it.

    python3 tools/make_stub.py [OUTPUT]   (default: src/bindings/korvo/_korvo.pyi)

The package's copy, python/korvo/_api.pyi, is the same API as `import korvo`
leaves it: the records' constructors take their fields as keywords. korvo's
__init__ imports it for type checkers only.

The stub is what pybind11-stubgen reads off the module (classes, signatures,
docstrings), with three corrections: a default value that has no Python expression
(a record built by its constructor) becomes `...`, a parameter whose default
is None is typed as optional, as type checkers require, and the `__new__` every
class carries only to refuse being called on its own is left out (type checkers
would take its `Any` result for the type of every constructor call). tests/python/test_stub.py
regenerates it and fails when the committed stub differs.
"""

import pathlib
import re
import subprocess
import sys
import tempfile
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_OUTPUT = ROOT / "src" / "bindings" / "korvo" / "_korvo.pyi"
PACKAGE_OUTPUT = ROOT / "python" / "korvo" / "_api.pyi"

STUBGEN = [
    sys.executable, "-m", "pybind11_stubgen", "_korvo",
    "--exit-code",
    # Integrator.RK4 as the default of VehicleModel.create.
    "--enum-class-locations", "Integrator:_korvo",
    # SimulationConfig(), StepSteerSpec() and ConformanceSpec() as defaults.
    "--ignore-invalid-expressions", r"<_korvo\.\w+ object at 0x[0-9a-f]+>",
]

# "name: Type = None" where Type does not admit None.
IMPLICIT_OPTIONAL = re.compile(r"(\w+): ([\w.]+) = None\b")

# The refusing __new__ of every class.
REFUSED_NEW = re.compile(
    r"^    @staticmethod\n    def __new__\(\*args, \*\*kwargs\) -> typing\.Any:\n        \.\.\.\n",
    re.MULTILINE)


def generate():
    """The stub's text."""
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([*STUBGEN, "--output-dir", out], check=True)
        text = (pathlib.Path(out) / "_korvo.pyi").read_text()
    text = REFUSED_NEW.sub("", text)
    return IMPLICIT_OPTIONAL.sub(r"\1: \2 | None = None", text)


def _annotation(kind):
    from korvo import _records as r
    simple = {r.FLOAT: "float", r.INT: "int", r.STR: "str", r.BOOL: "bool",
              r.FLOAT4: "collections.abc.Sequence[float]",
              r.POLICY: "collections.abc.Callable[[VehicleState, float, Rng], DriveInput] | None"}
    return simple[kind] if kind in simple else kind.__name__


def package_stub(module_stub):
    """The package's stub: the module's, with keyword constructors."""
    from korvo import _records as r
    text = module_stub.split('"""', 2)[2]  # drop the module's docstring
    text = ('"""The API of _korvo as `import korvo` leaves it (tools/make_stub.py writes '
            'this file).\n"""' + text)
    for cls in r.KEYWORD_RECORDS:
        fields = ", ".join(f"{name}: {_annotation(kind)} = ..."
                           for name, kind in r.FIELDS[cls])
        old = re.compile(rf"(\nclass {cls.__name__}:\n(?:    .*\n)*?)"
                         r"    def __init__\(self\) -> None:\n        \.\.\.\n")
        new = textwrap.indent(f"def __init__(self, *, {fields}) -> None:\n    ...\n", "    ")
        text, count = old.subn(lambda m, new=new: m.group(1) + new, text, count=1)
        assert count == 1, cls.__name__
    return text


def main(argv):
    output = pathlib.Path(argv[1]) if len(argv) > 1 else DEFAULT_OUTPUT
    text = generate()
    output.write_text(text)
    if len(argv) <= 1:
        PACKAGE_OUTPUT.write_text(package_stub(text))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
