"""korvo-conformance: run the canonical conformance scenario and print its run manifest.

The way a team checks its build against a published reference: run the scenario,
compare the manifest's trajectory hash with the reference (--expect), or keep the
manifest as the record of the run (--out). --all runs every implemented tier with
both integrators and prints their hashes and run times.

Exit status: 0 on success; 1 when the run took no step or its state stopped being
finite, when the trajectory hash differs from --expect, or when the manifest could not
be written (to --out or to standard output); 2 for bad arguments (nothing is run or
written); 130 when interrupted (Ctrl-C). Every error is one line on standard error.
"""

import argparse
import os
import re
import sys
import time
from collections.abc import Sequence

import _korvo as k
from korvo._cli import parse_integrator, parse_number, parse_seed, parse_tier
from korvo._values import INTEGRATOR_NAMES, INTEGRATORS

PROG = "korvo-conformance"

HASH_PATTERN = re.compile(r"[0-9a-fA-F]{16}")


def parse_step(text: str) -> float:
    value = parse_number(text)
    if value <= 0.0:
        raise argparse.ArgumentTypeError(f"the step must be positive [s], got {text!r}")
    return value


def parse_duration(text: str) -> float:
    value = parse_number(text)
    if value < 0.0:
        raise argparse.ArgumentTypeError(f"the duration must not be negative [s], got {text!r}")
    return value


def parse_hash(text: str) -> str:
    if not HASH_PATTERN.fullmatch(text):
        raise argparse.ArgumentTypeError(
            f"a trajectory hash is 16 hexadecimal digits, got {text!r}")
    return text.lower()


def build_parser() -> argparse.ArgumentParser:
    spec = k.ConformanceSpec()
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Run the canonical conformance scenario and print its run manifest.",
        epilog="Exit status: 0 on success; 1 when the run took no step or its state stopped "
        "being finite, when the trajectory hash differs from --expect, or when the manifest "
        "could not be written; 2 for bad arguments; 130 when interrupted.",
    )
    parser.add_argument("--tier", type=parse_tier, default=None,
                        help=f"fidelity tier, by name or level (default: {spec.tier.name})")
    parser.add_argument("--integrator", type=parse_integrator, default=None,
                        help=f"{' or '.join(INTEGRATORS)} "
                        f"(default: {INTEGRATOR_NAMES[spec.integrator]})")
    parser.add_argument("--dt", type=parse_step, default=spec.dt, metavar="SECONDS",
                        help=f"fixed step [s] (default: {spec.dt:g})")
    parser.add_argument("--duration", type=parse_duration, default=spec.duration,
                        metavar="SECONDS",
                        help=f"length of the run [s] (default: {spec.duration:g})")
    parser.add_argument("--initial-speed", type=parse_number, default=spec.initial_speed,
                        metavar="M_PER_S",
                        help=f"initial forward speed [m/s] (default: {spec.initial_speed:g})")
    parser.add_argument("--seed", type=parse_seed, default=spec.seed,
                        help=f"master seed, decimal or 0x-hexadecimal (default: {spec.seed})")
    parser.add_argument("--out", metavar="PATH",
                        help="write the manifest to PATH instead of printing it")
    parser.add_argument("--expect", type=parse_hash, metavar="HASH",
                        help="exit 1 unless the trajectory hash equals HASH")
    parser.add_argument("--all", action="store_true",
                        help="run every implemented tier with both integrators and print a "
                        "table of trajectory hashes and run times")
    return parser


def make_spec(args: argparse.Namespace, tier: k.Tier,
              integrator: k.Integrator) -> k.ConformanceSpec:
    spec = k.ConformanceSpec()
    spec.tier = tier
    spec.integrator = integrator
    spec.dt = args.dt
    spec.duration = args.duration
    spec.initial_speed = args.initial_speed
    spec.seed = args.seed
    return spec


def run(spec: k.ConformanceSpec) -> tuple[k.Simulation, float]:
    """The scenario run for its duration, and the seconds the run took."""
    sim = k.make_conformance_run(spec)
    start = time.perf_counter()
    sim.run_for(spec.duration)
    return sim, time.perf_counter() - start


def implemented_tiers() -> list[k.Tier]:
    """The tiers the factory builds, in the enumeration's order."""
    tiers = []
    for tier in k.Tier.__members__.values():
        try:
            k.VehicleModel.create(tier, k.VehicleParams())
        except ValueError:
            continue
        tiers.append(tier)
    return tiers


def report(message: str) -> None:
    """One line on standard error, if there is a standard error to write to."""
    try:
        print(f"{PROG}: {message}", file=sys.stderr or open(os.devnull, "w"), flush=True)
    except (OSError, ValueError):
        pass


def emit(text: str) -> bool:
    """Writes text to standard output; False (with the error reported) if it could not.

    After a failure, whatever is still buffered goes to the null device, so that the
    interpreter's own flush at exit does not fail a second time with a traceback.
    """
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
        return True
    except (OSError, ValueError, AttributeError) as e:
        reason = e.strerror if isinstance(e, OSError) and e.strerror else "it is closed"
        report(f"error: could not write to standard output: {reason}")
        try:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, sys.stdout.fileno())
            os.close(null)
        except (OSError, ValueError, AttributeError):
            pass
        return False


def run_errors(sim: k.Simulation, label: str = "") -> list[str]:
    """One line per way the run failed to be a run: no step taken, a state gone non-finite."""
    prefix = f"{label}: " if label else ""
    if sim.step_count == 0:
        return [f"error: {prefix}the run took no step (the duration is less than half a step "
                f"of {sim.dt:g} s)"]
    errors = []
    for i in range(sim.agent_count):
        step = sim.first_non_finite_step(i)
        if step is not None:
            errors.append(f"error: {prefix}the state stopped being finite at step {step} "
                          f"(t = {step * sim.dt:g} s)")
    return errors


def run_all(args: argparse.Namespace) -> int:
    runs = []
    errors = []
    for tier in implemented_tiers():
        for integrator in INTEGRATORS.values():
            sim, seconds = run(make_spec(args, tier, integrator))
            runs.append((tier, integrator, sim.step_count, sim.trajectory_hash(), seconds))
            errors += run_errors(sim, f"{tier.name} {INTEGRATOR_NAMES[integrator]}")
    lines = [f"# dt {args.dt:g} s, duration {args.duration:g} s, "
             f"initial speed {args.initial_speed:g} m/s, seed {args.seed}\n",
             f"{'tier':<16}{'integrator':<21}{'steps':>8}  {'trajectory_hash':<18}"
             f"{'run time [ms]':>13}\n"]
    for tier, integrator, steps, digest, seconds in runs:
        lines.append(f"{tier.name:<16}{INTEGRATOR_NAMES[integrator]:<21}{steps:>8}  {digest:<18}"
                     f"{seconds * 1e3:>13.1f}\n")
    status = 0 if emit("".join(lines)) else 1
    for error in errors:
        report(error)
        status = 1
    return status


def main(argv: Sequence[str] | None = None) -> int:
    try:
        return _main(argv)
    except KeyboardInterrupt:
        report("interrupted")
        return 130


def _main(argv: Sequence[str] | None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)

    if args.all:
        given = [name for name, value in (("--tier", args.tier), ("--integrator", args.integrator),
                                          ("--out", args.out), ("--expect", args.expect))
                 if value is not None]
        if given:
            parser.error(f"--all runs every tier and integrator; it takes no {', '.join(given)}")
        try:
            return run_all(args)
        except ValueError as e:
            parser.error(str(e))

    spec = k.ConformanceSpec()
    tier = spec.tier if args.tier is None else args.tier
    integrator = spec.integrator if args.integrator is None else args.integrator
    try:
        sim, _ = run(make_spec(args, tier, integrator))
    except ValueError as e:
        # The library's own refusal, e.g. a tier that is not implemented.
        parser.error(str(e))
    manifest = sim.manifest()

    # The manifest is written even for a failed run: it is the record of what ran.
    status = 0
    if args.out is None:
        if not emit(manifest.to_json()):
            status = 1
    elif not manifest.write(args.out):
        report(f"error: could not write the manifest to {args.out}")
        status = 1
    for error in run_errors(sim):
        report(error)
        status = 1
    if args.expect is not None and manifest.trajectory_hash != args.expect:
        report(f"trajectory hash {manifest.trajectory_hash} differs from the expected "
               f"{args.expect}")
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
