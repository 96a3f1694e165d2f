"""A griffe extension for the documentation site: `_korvo` as its committed stub.

mkdocstrings reads the package statically and never imports it, so the site
builds without a compiled module. Griffe finds the package's own native stubs
(python/korvo/_native.pyi, _world.pyi, _api.pyi) beside its sources, but a
top-level module given only as a single stub file it cannot find. This loads
`_korvo` from python/korvo/_api.pyi, the module's committed stub as `import
korvo` leaves it (with the records' keyword constructors), so the names korvo
re-exports from it resolve to their documented classes and functions.
"""

import pathlib

import griffe

STUB = pathlib.Path(__file__).resolve().parent.parent / "python" / "korvo" / "_api.pyi"


class KorvoStub(griffe.Extension):
    def on_package(self, *, pkg: griffe.Module, loader: griffe.GriffeLoader,
                   **kwargs: object) -> None:
        if pkg.name == "korvo" and "_korvo" not in loader.modules_collection:
            module = griffe.visit("_korvo", filepath=STUB, code=STUB.read_text())
            loader.modules_collection.set_member("_korvo", module)
