import sys

from korvo.sweep.cli import main

# Guarded: the local backend's spawned workers import this module again.
if __name__ == "__main__":
    sys.exit(main())
