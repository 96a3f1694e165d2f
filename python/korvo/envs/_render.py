"""Pictures of a race as numpy images, without a window or a plotting library."""

from __future__ import annotations

import numpy as np

from korvo._raster import CAR_COLOURS, HIT, OUT, TrackPicture, draw_panel

STATUS_CODES = ("racing", "finished", "out")


class Renderer:
    """Draws the track once, then the cars, their scan hits and a head-up
    display on a copy.

    The image is `size` pixels on the track's longer side, north up, with a
    margin of `margin` [m] around the edges. The display in the top-left
    corner gives the race time and, for each car (a marker in its colour),
    its speed [m/s], laps and status.
    """

    def __init__(self, track, size: int = 600, margin: float = 0.5):
        self.picture = TrackPicture(track, size, margin)
        self.background = self.picture.background

    def draw(self, race) -> np.ndarray:
        pic = self.picture
        img = self.background.copy()
        world = race.observe()
        angles = None
        if race.beams > 0:
            cfg = race.config
            angles = -cfg.scan_fov / 2.0 + np.arange(race.beams) * (
                cfg.scan_fov / max(race.beams - 1, 1))
            if race.beams == 1:
                angles = np.zeros(1)
        for i in range(race.car_count):
            status = int(world["status"][i])
            if status == 1:  # finished: off the track
                continue
            if angles is not None and status == 0:
                x, y, yaw = world["state"][i][0], world["state"][i][1], world["state"][i][3]
                r = world["scan"][i]
                hit = r < race.config.scan_range
                a = yaw + angles[hit]
                pic.dots(img, np.stack([x + r[hit] * np.cos(a), y + r[hit] * np.sin(a)], axis=1),
                         HIT)
            colour = OUT if status == 2 else CAR_COLOURS[i % len(CAR_COLOURS)]
            pic.quad(img, race.footprint(i), colour)
        lines: list[tuple[str, tuple | None]] = [(f"T {world['time']:7.2f} S", None)]
        target = race.config.laps
        for i in range(race.car_count):
            st = world["state"][i]
            speed = float(np.hypot(st[6], st[7]))
            laps = f"{int(world['laps'][i])}/{target}" if target else f"{int(world['laps'][i])}"
            lines.append((f"{speed:5.2f} M/S LAP {laps} {STATUS_CODES[int(world['status'][i])]}",
                          CAR_COLOURS[i % len(CAR_COLOURS)]))
        draw_panel(img, lines, scale=max(1, round(img.shape[1] / 300)))
        return img
