"""Argument types shared by the package's commands: each parses one command-line
text, and its ArgumentTypeError message is the one argparse prints after the
option's name."""

import argparse
import math

import _korvo as k
from korvo._values import INTEGRATORS, SEED_LIMIT, tier_named


def whole_number(minimum):
    """An argparse type: a whole number of at least `minimum` (0 or 1)."""

    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < minimum:
            bound = f"must be at least {minimum}" if minimum > 0 else "must not be negative"
            raise argparse.ArgumentTypeError(f"{bound}, got {value}")
        return value

    parse.__name__ = "positive" if minimum > 0 else "count"
    return parse


def parse_tier(text):
    """A tier by its full name (L1_Bicycle) or its level (L1), in any case."""
    tier = tier_named(text)
    if tier is None:
        names = ", ".join(k.Tier.__members__)
        raise argparse.ArgumentTypeError(f"unknown tier {text!r}; choose from {names}")
    return tier


def parse_integrator(text):
    """An integrator by the text the run manifest uses for it, in any case."""
    try:
        return INTEGRATORS[text.lower()]
    except KeyError:
        names = ", ".join(INTEGRATORS)
        raise argparse.ArgumentTypeError(
            f"unknown integrator {text!r}; choose from {names}") from None


def parse_number(text):
    """A finite number."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, got {text!r}")
    return value


def parse_seed(text):
    """An unsigned 64-bit seed, decimal or 0x-prefixed hexadecimal."""
    try:
        value = int(text, 16) if text.lower().startswith("0x") else int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if not 0 <= value < SEED_LIMIT:
        raise argparse.ArgumentTypeError(f"the seed must lie in [0, 2^64), got {text!r}")
    return value


def number_in(kind, low, high, *, low_open=False):
    """An argparse type: a finite number of `kind` (int or float) in [low,
    high], or in (low, high] with `low_open`."""

    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            what = "a whole number" if kind is int else "a number"
            raise argparse.ArgumentTypeError(f"not {what}: {text!r}") from None
        if not math.isfinite(value) or value < low or (low_open and value == low) or value > high:
            bound = f"({low:g}, {high:g}]" if low_open else f"[{low:g}, {high:g}]"
            raise argparse.ArgumentTypeError(f"must be in {bound}, got {text!r}")
        return value

    parse.__name__ = "number"
    return parse
