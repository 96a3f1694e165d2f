"""A progress bar for long commands: tqdm's where tqdm is installed, otherwise
a count rewritten in place on standard error."""

from __future__ import annotations

import sys


class Progress:
    def __init__(self, total: int, unit: str, enabled: bool = True):
        self.bar = None
        self.enabled = enabled
        self.total = total
        self.unit = unit
        self.done = 0
        if enabled:
            try:
                from tqdm import tqdm
            except ImportError:
                pass
            else:
                self.bar = tqdm(total=total, unit=unit)

    def update(self, n: int = 1) -> None:
        self.done += n
        if self.bar is not None:
            self.bar.update(n)
        elif self.enabled:
            end = "\n" if self.done >= self.total else ""
            print(f"\r{self.done}/{self.total} {self.unit}s", end=end, file=sys.stderr, flush=True)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
        elif self.enabled and 0 < self.done < self.total:
            print(file=sys.stderr, flush=True)

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, *exc) -> None:
        self.close()
