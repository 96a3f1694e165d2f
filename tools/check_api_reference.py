"""Checks that the built documentation site documents every public Python name.

    python3 tools/check_api_reference.py [SITE_DIR]   (default: build/site)

mkdocstrings leaves out, without a warning, a re-exported name it cannot
resolve, so a strict build alone does not show a name missing from the API
reference. For every module the reference documents as a whole, and for
`korvo` itself, each name in the module's `__all__` must be in the site's
inventory (objects.inv). Needs the package installed, with the extras of the
modules it documents. Exits 1 naming what is missing.
"""

import importlib
import pathlib
import sys
import zlib


def inventory(site):
    """The object names of the site's Sphinx-format inventory, with their roles."""
    data = (site / "objects.inv").read_bytes()
    header_lines = 4  # "# Sphinx inventory version 2", project, version, compression note
    head, _, body = data.partition(b"\n")
    for _ in range(header_lines - 1):
        _, _, body = body.partition(b"\n")
    assert head.startswith(b"# Sphinx inventory version 2"), head
    entries = {}
    for line in zlib.decompress(body).decode().splitlines():
        name, role = line.split(" ", 2)[:2]
        entries[name] = role
    return entries


def main(argv):
    site = pathlib.Path(argv[1] if len(argv) > 1 else "build/site")
    entries = inventory(site)
    modules = {"korvo"} | {name for name, role in entries.items() if role == "py:module"}
    missing = []
    for module_name in sorted(modules):
        module = importlib.import_module(module_name)
        missing += [f"{module_name}.{name}" for name in getattr(module, "__all__", [])
                    if f"{module_name}.{name}" not in entries]
    if missing:
        print(f"the API reference in {site} lacks: {', '.join(missing)}", file=sys.stderr)
        return 1
    print(f"the API reference documents every public name of {len(modules)} modules")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
