"""korvo-race: race driving policies on a track, check a race by replaying it, watch it.

Each subcommand is a module named in SUBCOMMANDS that provides HELP (one line
for the list of subcommands), its docstring (the subcommand's description),
add_arguments(parser) (its options) and run(args) -> int (the exit status).
Adding a subcommand is one module and one entry in the table.
"""

from __future__ import annotations

import argparse
import importlib
import sys

PROG = "korvo-race"

SUBCOMMANDS = {
    "run": "korvo.commands.race_run",
    "verify": "korvo.commands.race_verify",
    "view": "korvo.commands.race_view",
    "plot": "korvo.commands.race_plot",
}


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG, description="Race driving policies on a track, check a race directory by "
        "replaying it, and watch it. `korvo-race COMMAND --help` shows a command's options.")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for name, module_name in SUBCOMMANDS.items():
        module = importlib.import_module(module_name)
        sp = sub.add_parser(name, help=module.HELP, description=module.__doc__,
                            formatter_class=argparse.RawDescriptionHelpFormatter)
        module.add_arguments(sp)
        sp.set_defaults(run=module.run)
    return p


def main(argv: list[str] | None = None) -> int:
    """Runs korvo-race with argv (default sys.argv[1:]); returns the exit
    status: 0 done, 1 a verification found differences, 2 a usage error or a
    directory that cannot be read, 130 interrupted."""
    try:
        try:
            args = parser().parse_args(argv)
        except SystemExit as exc:  # argparse: --help (0) or a usage error (2)
            return exc.code if isinstance(exc.code, int) else (0 if exc.code is None else 2)
        return args.run(args)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
