"""Argument types shared by the package's commands."""

import argparse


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
