"""The package's commands (korvo-race and its subcommands).

A command module exposes main(argv=None) -> int, the exit status; its
subcommands live in modules of their own beside it.
"""
