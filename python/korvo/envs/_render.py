"""Pictures of a race as numpy images, without a window or a plotting library."""

from __future__ import annotations

import math

import numpy as np

GRASS = (46, 102, 52)
ASPHALT = (92, 92, 96)
CENTRE = (150, 150, 150)
START = (240, 240, 240)
HIT = (255, 210, 40)
# Cars in the order they were added; an out car is drawn grey.
CAR_COLOURS = ((220, 40, 40), (40, 110, 230), (240, 150, 20), (150, 60, 200), (30, 190, 190), (230, 80, 160))
OUT = (60, 60, 60)


class Renderer:
    """Draws the track once, then the cars and their scan hits on a copy.

    The image is `size` pixels on the track's longer side, north up, with a
    margin of `margin` [m] around the edges.
    """

    def __init__(self, track, size: int = 600, margin: float = 0.5):
        left, right = np.asarray(track.left_edge), np.asarray(track.right_edge)
        edges = np.vstack([left, right])
        lo = edges.min(axis=0) - margin
        hi = edges.max(axis=0) + margin
        self.scale = size / float(max(hi - lo))  # pixels per metre
        self.origin = lo
        self.height = int(math.ceil((hi[1] - lo[1]) * self.scale))
        self.width = int(math.ceil((hi[0] - lo[0]) * self.scale))
        img = np.empty((self.height, self.width, 3), dtype=np.uint8)
        img[:] = GRASS
        lp, rp = self._px(left), self._px(right)
        n = len(lp)
        for k in range(n):
            j = (k + 1) % n
            _fill_triangle(img, lp[k], lp[j], rp[j], ASPHALT)
            _fill_triangle(img, lp[k], rp[j], rp[k], ASPHALT)
        self._dots(img, np.asarray(track.points)[:, :2], CENTRE)
        t = np.linspace(0.0, 1.0, max(2, int(self.scale * 3.0)))[:, None]
        self._dots(img, left[0] + t * (right[0] - left[0]), START)
        self.background = img

    def _px(self, xy: np.ndarray) -> np.ndarray:
        """World [m] to pixel coordinates (column, row), rows growing downwards."""
        xy = np.asarray(xy, dtype=np.float64)
        col = (xy[..., 0] - self.origin[0]) * self.scale
        row = self.height - (xy[..., 1] - self.origin[1]) * self.scale
        return np.stack([col, row], axis=-1)

    def _dots(self, img: np.ndarray, xy: np.ndarray, colour) -> None:
        p = np.floor(self._px(xy)).astype(np.int64)
        keep = (p[:, 0] >= 0) & (p[:, 0] < self.width) & (p[:, 1] >= 0) & (p[:, 1] < self.height)
        img[p[keep, 1], p[keep, 0]] = colour

    def draw(self, race) -> np.ndarray:
        img = self.background.copy()
        world = race.observe()
        angles = None
        if race.beams > 0:
            cfg = race.config
            angles = -cfg.scan_fov / 2.0 + np.arange(race.beams) * (cfg.scan_fov / max(race.beams - 1, 1))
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
                self._dots(img, np.stack([x + r[hit] * np.cos(a), y + r[hit] * np.sin(a)], axis=1), HIT)
            q = self._px(race.footprint(i))
            colour = OUT if status == 2 else CAR_COLOURS[i % len(CAR_COLOURS)]
            _fill_triangle(img, q[0], q[1], q[2], colour)
            _fill_triangle(img, q[0], q[2], q[3], colour)
        return img


def _fill_triangle(img: np.ndarray, a, b, c, colour) -> None:
    """Colours the pixels whose centres lie in the triangle abc (either winding)."""
    pts = np.array([a, b, c], dtype=np.float64)
    c0 = max(int(math.floor(pts[:, 0].min())), 0)
    c1 = min(int(math.ceil(pts[:, 0].max())), img.shape[1] - 1)
    r0 = max(int(math.floor(pts[:, 1].min())), 0)
    r1 = min(int(math.ceil(pts[:, 1].max())), img.shape[0] - 1)
    if c0 > c1 or r0 > r1:
        return
    cols, rows = np.meshgrid(np.arange(c0, c1 + 1) + 0.5, np.arange(r0, r1 + 1) + 0.5)

    def side(p, q):
        return (q[0] - p[0]) * (rows - p[1]) - (q[1] - p[1]) * (cols - p[0])

    s0, s1, s2 = side(pts[0], pts[1]), side(pts[1], pts[2]), side(pts[2], pts[0])
    inside = ((s0 >= 0) & (s1 >= 0) & (s2 >= 0)) | ((s0 <= 0) & (s1 <= 0) & (s2 <= 0))
    img[r0 : r1 + 1, c0 : c1 + 1][inside] = colour
