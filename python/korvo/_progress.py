"""A progress bar for long jobs: tqdm where it is installed, otherwise one line
on standard error rewritten in place. tqdm is optional (the `ray` extra)."""

from __future__ import annotations

import importlib
import sys


class Progress:
    """Counts the units of work done (`done`) out of `total`, and shows the count
    when `enabled`."""

    def __init__(self, total: int, unit: str, desc: str | None = None,
                 enabled: bool = True) -> None:
        self.total = total
        self.done = 0
        self._unit = unit
        self._prefix = f"{desc}: " if desc else ""
        self._enabled = enabled
        self._bar = None
        if enabled:
            try:
                tqdm = importlib.import_module("tqdm").tqdm
            except ImportError:
                pass
            else:
                self._bar = tqdm(total=total, unit=unit, desc=desc)

    def update(self, n: int = 1) -> None:
        self.done += n
        if self._bar is not None:
            self._bar.update(n)
        elif self._enabled:
            sys.stderr.write(f"\r{self._prefix}{self.done}/{self.total} {self._unit}s")
            sys.stderr.flush()

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
        elif self._enabled:
            sys.stderr.write("\n")
            sys.stderr.flush()
