"""A race as one figure: the paths coloured by speed, the lap times of each
car and the gaps between the cars over the race (matplotlib)."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

from korvo._raster import CAR_COLOURS
from korvo.viewer.recording import FRAME_INTERVAL, Recording, ViewerError, record

MISSING = "korvo-race plot needs matplotlib: pip install 'korvo[examples]'"


def _last_frames(rec: Recording) -> list[int]:
    """Each car's last frame in the race: its finish, else the last frame."""
    last = []
    for c in range(len(rec.names)):
        done = [t for t, status in rec.status_changes[c] if status == "finished"]
        frame = len(rec.steps) - 1
        if done:
            frame = int(np.searchsorted(rec.time, done[0], side="left"))
        last.append(min(frame, len(rec.steps) - 1))
    return last


def gaps(rec: Recording, last: list[int] | None = None,
         distance=None) -> tuple[np.ndarray, np.ndarray]:
    """Distances along the centre line [m] and each car's gap to the leader there [s].

    The gap at distance d is the time a car first reached d minus the
    earliest time any car did; NaN where the car never got that far (up to
    its frame `last[c]`, by default the last). distance defaults to 400
    points from the start line to the furthest any car got. Shapes (points,)
    and (points, cars).
    """
    progress = rec.progress.copy()
    for c, end in enumerate(last or []):
        progress[end + 1 :, c] = progress[end, c]
    reached = np.maximum.accumulate(progress, axis=0)
    if distance is None:
        top = float(np.nanmax(reached[-1])) if reached.size else 0.0
        distance = np.linspace(0.0, max(top, 0.0), 400)
    distance = np.asarray(distance, dtype=np.float64)
    times = rec.time
    arrival = np.full((distance.size, len(rec.names)), np.nan)
    for c in range(len(rec.names)):
        r = reached[:, c]
        # First frame at each new furthest distance: a strictly rising curve.
        rise = np.concatenate([[True], r[1:] > r[:-1]]) & np.isfinite(r)
        if rise.sum() < 2:
            continue
        far = distance <= r[rise][-1]
        arrival[far, c] = np.interp(distance[far], r[rise], times[rise])
    with np.errstate(invalid="ignore"):
        leader = np.nanmin(np.where(np.isnan(arrival), np.inf, arrival), axis=1)
    return distance, arrival - leader[:, None]


def plot(directory: str | os.PathLike, out: str | os.PathLike | None = None,
         frame_interval: float = FRAME_INTERVAL) -> Path:
    """Writes the race's figure (PNG, or whatever out's suffix names that
    matplotlib writes); out defaults to DIR/race.png. Returns its path."""
    try:
        from matplotlib.cm import ScalarMappable
        from matplotlib.collections import LineCollection
        from matplotlib.colors import Normalize
        from matplotlib.figure import Figure
        from matplotlib.ticker import MaxNLocator
    except ImportError:
        raise ViewerError(MISSING) from None
    rec = record(directory, frame_interval)
    path = Path(out) if out is not None else Path(directory) / "race.png"
    colours = [tuple(v / 255.0 for v in CAR_COLOURS[c % len(CAR_COLOURS)])
               for c in range(len(rec.names))]

    fig = Figure(figsize=(12, 10), layout="constrained")
    grid = fig.add_gridspec(2, 2, height_ratios=[1.3, 1])
    ax_map = fig.add_subplot(grid[0, :])
    ax_laps, ax_gap = fig.add_subplot(grid[1, 0]), fig.add_subplot(grid[1, 1])
    # Paths up to the finish: a finished car coasts on off the track.
    last = _last_frames(rec)
    track = rec.track
    for edge in (np.asarray(track.left_edge), np.asarray(track.right_edge)):
        closed = np.vstack([edge, edge[:1]])
        ax_map.plot(closed[:, 0], closed[:, 1], color="0.35", lw=1)
    start = np.array([track.left_edge[0], track.right_edge[0]])
    ax_map.plot(start[:, 0], start[:, 1], color="k", lw=2.5)
    finite = np.isfinite(rec.speed)
    norm = Normalize(0.0, float(rec.speed[finite].max()) if finite.any() else 1.0)
    for c, name in enumerate(rec.names):
        end = last[c] + 1
        xy = np.stack([rec.x[:end, c], rec.y[:end, c]], axis=1)
        segments = np.stack([xy[:-1], xy[1:]], axis=1)
        lines = LineCollection(list(segments), cmap="viridis", norm=norm, lw=2)
        lines.set_array(0.5 * (rec.speed[: end - 1, c] + rec.speed[1:end, c]))
        ax_map.add_collection(lines)
        ax_map.plot(xy[-1, 0], xy[-1, 1], "o", color=colours[c], ms=8, mec="k", label=name)
        contact = rec.contacts[c]
        if contact is not None:
            ax_map.plot(contact["x"], contact["y"], "x", color="red", ms=12, mew=2.5)
    fig.colorbar(ScalarMappable(norm, "viridis"), ax=ax_map, label="speed [m/s]", shrink=0.8)
    ax_map.set_aspect("equal")
    ax_map.autoscale_view()
    ax_map.set_xlabel("x [m]")
    ax_map.set_ylabel("y [m]")
    ax_map.set_title(f"{rec.results.get('track', track.name)}: paths by speed "
                     "(o: finish or last position, x: contact)")
    ax_map.legend(loc="best", fontsize="small")

    entries = {e["name"]: e for e in rec.results["cars"]}
    most = 0
    for c, name in enumerate(rec.names):
        laps = entries.get(name, {}).get("lap_times") or []
        if laps:
            ax_laps.plot(np.arange(1, len(laps) + 1), laps, "o-", color=colours[c], label=name)
            most = max(most, len(laps))
    ax_laps.set_xlim(0.5, most + 0.5)
    ax_laps.set_xlabel("lap")
    ax_laps.set_ylabel("lap time [s]")
    ax_laps.set_title("Lap times")
    ax_laps.xaxis.set_major_locator(MaxNLocator(integer=True))
    if ax_laps.has_data():
        ax_laps.legend(fontsize="small")
    else:
        ax_laps.text(0.5, 0.5, "no lap completed", ha="center", va="center",
                     transform=ax_laps.transAxes)

    distance, gap = gaps(rec, last)
    for c, name in enumerate(rec.names):
        ax_gap.plot(distance / track.length, gap[:, c], color=colours[c], label=name)
    ax_gap.set_xlabel("distance [laps]")
    ax_gap.set_ylabel("gap to the leader [s]")
    ax_gap.set_title("Gaps")
    ax_gap.invert_yaxis()
    ax_gap.legend(fontsize="small")
    try:
        fig.savefig(path, dpi=110)
    except (OSError, ValueError) as exc:
        raise ViewerError(f"cannot write {path}: {exc}") from None
    return path

