"""Replay a race directory without its policies and check every file of it
against the replay: the appeal.

Passes when the directory is exactly the race its replay gives: the log is
the race, no more and no less (over at its last step and not before); every
car received the logged commands, held between policy calls; trajectory
hashes, manifest, results, results table, events and track agree byte for
byte; the manifest's digest covers the set-up, track, log and events as they
are; nothing else is in the directory (the viewer's race.html, race.png,
race.mp4 or race.gif and a league run's car.toml are listed as not checked).

Exit status: 0 when it passes; 1 naming each difference; 2 when the
directory cannot be read as a race.
"""

from __future__ import annotations

import argparse
import sys

from korvo import race_directory
from korvo.commands.race import PROG

HELP = "replay a race directory and check every file of it (the appeal)"


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("directory", help="the race directory, as korvo-race run or Race.save writes it")


def run(args: argparse.Namespace) -> int:
    where = args.directory
    try:
        verdict = race_directory.verify(where)
    except race_directory.RaceDirectoryError as exc:
        print(f"{PROG}: {where}: {exc}", file=sys.stderr)
        return 2
    if not verdict.ok:
        for difference in verdict.differences:
            print(f"{PROG}: {where}: {difference}", file=sys.stderr)
        return 1
    race = verdict.race
    extra = f" (not checked: {', '.join(verdict.not_checked)})" if verdict.not_checked else ""
    print(f"{where}: verified: {race.car_count} cars, {race.step_count} steps, trajectory hash "
          f"{verdict.replayed_hash}{extra}")
    return 0
