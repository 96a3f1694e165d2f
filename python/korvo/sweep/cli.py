"""korvo-sweep: run a sweep file's scenarios and write their results."""

import argparse
import os
import sys
from collections.abc import Sequence

from korvo._cli import whole_number
from korvo.sweep.results import CSV_FILE, output_problem, prune, write_results
from korvo.sweep.runner import BACKENDS, race_targets, race_targets_problem, run
from korvo.sweep.scenario import load_sweep, validate
from korvo.sweep.verification import VerificationError, verify_results

PROG = "korvo-sweep"
# Where --races puts the race directories, in the output directory.
RACES = "races"

_positive = whole_number(1)
_count = whole_number(0)


def build_parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Run a sweep of scenarios (a TOML file of a [base] scenario and [axes]) "
        "and write results.csv and one run manifest per scenario.",
        epilog="Exit status: 0 when every scenario ran; 1 when a scenario failed (its state "
        "stopped being finite, say), the verification found a difference or the output could "
        "not be written; 2 for bad arguments, an invalid sweep file or an output directory "
        "that cannot be written (nothing is run); 130 when interrupted.")
    parser.add_argument("sweep", metavar="SWEEP.toml", help="the sweep file")
    parser.add_argument("-o", "--out", required=True, metavar="DIR",
                        help="output directory (created): results.csv, results.parquet where "
                        "pyarrow is installed, manifests/<index>.json, races/<index>/ with "
                        "--races")
    parser.add_argument("--backend", choices=BACKENDS, default="local",
                        help="where the scenarios run (default: local worker processes)")
    parser.add_argument("--address", metavar="ADDRESS",
                        help="Ray cluster address (backend ray); without it a local Ray "
                        "instance is started")
    parser.add_argument("--workers", type=_positive, metavar="N",
                        help="worker processes, or CPUs of a local Ray instance "
                        "(default: the number of CPUs)")
    parser.add_argument("--verify", type=_count, default=0, metavar="N",
                        help="re-run N scenarios serially here and fail on any difference")
    parser.add_argument("--races", action="store_true",
                        help="write each race scenario's race directory to races/<index>/ in "
                        "the output directory, for korvo-race verify")
    parser.add_argument("--progress", action="store_true", help="show a progress bar")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.address is not None and args.backend != "ray":
        parser.error("--address is for --backend ray")
    try:
        scenarios = [validate(s, i) for i, s in enumerate(load_sweep(args.sweep))]
    except OSError as e:
        parser.error(f"cannot read {args.sweep}: {e.strerror or e}")
    except ValueError as e:
        # A ScenarioError, or tomllib's decode error.
        parser.error(f"{args.sweep}: {e}")
    # A place the results cannot go is found before the scenarios run.
    problem = output_problem(args.out)
    races = os.path.join(args.out, RACES) if args.races else None
    if problem is None and races is not None:
        problem = race_targets_problem(race_targets(scenarios, races))
    if problem is not None:
        parser.error(f"argument -o/--out: cannot write the results there: {problem}")
    try:
        results = run(scenarios, backend=args.backend, workers=args.workers,
                      address=args.address, progress=args.progress, race_directories=races)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted; outstanding scenarios cancelled", file=sys.stderr)
        return 130
    status = 0
    written = True
    try:
        write_results(results, args.out)
        if races is not None and os.path.isdir(races):
            prune(races, {os.path.basename(r["race_directory"]) for r in results
                          if r.get("race_directory")})
    except OSError as e:
        print(f"{PROG}: error: could not write the results to {args.out}: {e}", file=sys.stderr)
        status = 1
        written = False
    failed = [r for r in results if not r["ok"]]
    for r in failed:
        print(f"{PROG}: scenario {r['index']} failed: {r['error']}", file=sys.stderr)
    if args.verify:
        try:
            verify_results(results, args.verify)
        except VerificationError as e:
            print(f"{PROG}: verification failed: {e}", file=sys.stderr)
            status = 1
    where = (f"results in {os.path.join(args.out, CSV_FILE)}" if written
             else "no results written")
    print(f"{len(results)} scenarios, {len(failed)} failed; {where}")
    return 1 if failed else status
