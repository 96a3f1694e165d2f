"""Draw a race: the paths coloured by speed, the lap times and the gaps
between the cars (matplotlib, the `examples` extra), to DIR/race.png unless
-o says otherwise. The race is replayed first: exit 1 when the log does not
reproduce the recorded race, 2 when the directory cannot be read or the
figure cannot be made.
"""

from __future__ import annotations

import argparse
import sys

from korvo.commands.race import PROG

HELP = "draw a race: paths by speed, lap times and gaps (matplotlib)"


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("directory", help="race directory written by korvo-race run or Race.save")
    p.add_argument("-o", "--out", help="image to write (default DIR/race.png)")


def run(args: argparse.Namespace) -> int:
    from korvo import viewer
    from korvo.viewer.plot import plot as plot_race

    try:
        path = plot_race(args.directory, args.out)
    except viewer.ReplayMismatch as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 1
    except (viewer.ViewerError, OSError) as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 2
    print(f"written to {path}")
    return 0
