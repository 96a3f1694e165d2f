"""The race viewer as one self-contained HTML file.

The template, script and style are files of this package, inlined into the
page with the race's data; the page loads nothing else.
"""

from __future__ import annotations

import html
import json
import math
import os
import re
from importlib import resources
from pathlib import Path

import numpy as np

from korvo._raster import CAR_COLOURS
from korvo.viewer.recording import FRAME_INTERVAL, Recording, record

# Decimals kept of positions [m], headings [rad], speeds [m/s] and distances
# [m] in the page: 0.1 mm and 0.1 mrad, far below a pixel.
DECIMALS = 4


def _rounded(a) -> list:
    return np.round(np.asarray(a, dtype=np.float64), DECIMALS).tolist()


def _track_data(track) -> dict:
    left, right = np.asarray(track.left_edge), np.asarray(track.right_edge)
    data = {
        "name": track.name,
        "length": track.length,
        "centre": _rounded(np.asarray(track.points)[:, :2]),
        "left": _rounded(left),
        "right": _rounded(right),
        "start": _rounded([left[0], right[0]]),
    }
    # Walls of tracks that have them (trimmed edges, occupancy maps): drawn in
    # place of the edges.
    boundaries = getattr(track, "boundaries", None)
    if boundaries is not None and len(boundaries) > 0:
        data["boundaries"] = [_rounded(b) for b in boundaries]
    return data


def page_data(rec: Recording) -> dict:
    """What the page draws, as plain data."""
    cars = []
    results = {c["name"]: c for c in rec.results["cars"]}
    for i, name in enumerate(rec.names):
        colour = CAR_COLOURS[i % len(CAR_COLOURS)]
        entry = results.get(name, {})
        cars.append({
            "name": name,
            "tier": rec.tiers[i],
            "colour": "#{:02x}{:02x}{:02x}".format(*colour),
            "x": _rounded(rec.x[:, i]),
            "y": _rounded(rec.y[:, i]),
            "yaw": _rounded(rec.yaw[:, i]),
            "speed": _rounded(rec.speed[:, i]),
            "progress": _rounded(rec.progress[:, i]),
            "lap_times_at": rec.lap_times_at[i],
            "status_changes": [list(c) for c in rec.status_changes[i]],
            "contact": rec.contacts[i],
            "reason": entry.get("reason"),
        })  # fmt: skip
    return {
        "title": f"{rec.results.get('track', rec.track.name)}: {', '.join(rec.names)}",
        "dt": rec.dt,
        "frames": rec.steps.tolist(),
        "laps": rec.results.get("laps", 0),
        "car_length": rec.car_length,
        "car_width": rec.car_width,
        "track": _track_data(rec.track),
        "cars": cars,
        "results": rec.results,
        "trajectory_hash": rec.results.get("trajectory_hash"),
    }


def _asset(name: str) -> str:
    return resources.files("korvo.viewer").joinpath(name).read_text(encoding="utf-8")


def _finite(value):
    """value with every float that is not finite (a state that blew up, a
    contact where it did) replaced by None, which JSON can carry."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(v) for v in value]
    return value


def _script_json(data: dict) -> str:
    """JSON safe inside a <script> element: no '<' (so no '</script>' or
    '<!--'), and no line separators that older script parsers choke on."""
    text = json.dumps(_finite(data), separators=(",", ":"), allow_nan=False)
    return text.replace("<", "\\u003c").replace("\u2028", "\\u2028").replace("\u2029", "\\u2029")


def render_page(data: dict) -> str:
    """The page's HTML: the template with the style, the script and the data inlined."""
    fills = {
        "TITLE": html.escape(f"korvo race - {data['title']}"),
        "STYLE": _asset("viewer.css"),
        "SCRIPT": _asset("viewer.js"),
        "DATA": _script_json(data),
    }
    # One pass, so that nothing inlined is itself searched for placeholders.
    return re.sub(r"@@KORVO_(TITLE|STYLE|SCRIPT|DATA)@@", lambda m: fills[m.group(1)],
                  _asset("template.html"))


def write_html(directory: str | os.PathLike, out: str | os.PathLike | None = None,
               frame_interval: float = FRAME_INTERVAL) -> Path:
    """Writes the viewer page of a race directory; returns its path.

    out defaults to DIR/race.html. frame_interval [s] sets the thinning of the
    states (see korvo.viewer.recording). Raises ViewerError when the directory
    is not a race or its replay does not verify, OSError when the file cannot
    be written.
    """
    rec = record(directory, frame_interval)
    path = Path(out) if out is not None else Path(directory) / "race.html"
    path.write_text(render_page(page_data(rec)), encoding="utf-8")
    return path
