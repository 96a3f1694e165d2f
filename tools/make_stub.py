"""Writes the type stub of the installed _korvo module.

    python3 tools/make_stub.py [OUTPUT]   (default: src/bindings/korvo/_korvo.pyi)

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

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_OUTPUT = ROOT / "src" / "bindings" / "korvo" / "_korvo.pyi"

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


def main(argv):
    output = pathlib.Path(argv[1]) if len(argv) > 1 else DEFAULT_OUTPUT
    output.write_text(generate())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
