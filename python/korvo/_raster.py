"""Pictures of a race as numpy images (rows, columns, RGB), without a window,
a font file or a plotting library: the environments' rgb_array frames and the
race video draw with these."""

from __future__ import annotations

import math

import numpy as np

GRASS = (46, 102, 52)
ASPHALT = (92, 92, 96)
WALL = (235, 235, 235)
CENTRE = (150, 150, 150)
START = (240, 240, 240)
HIT = (255, 210, 40)
CONTACT = (255, 59, 48)
TEXT = (245, 245, 245)
# Cars in the order they were added; an out car is drawn grey.
CAR_COLOURS = ((220, 40, 40), (40, 110, 230), (240, 150, 20), (150, 60, 200), (30, 190, 190),
               (230, 80, 160))
OUT = (60, 60, 60)


class TrackPicture:
    """The track drawn once, and the mapping from world [m] to pixels.

    The image is `size` pixels on the track's longer side, north up, with a
    margin of `margin` [m] around the edges. Walls (a track's boundaries,
    where it has them) are drawn over the edges.
    """

    def __init__(self, track, size: int = 600, margin: float = 0.5):
        left, right = np.asarray(track.left_edge), np.asarray(track.right_edge)
        boundaries = getattr(track, "boundaries", None)
        walls = [] if boundaries is None else [np.asarray(b) for b in boundaries]
        outline = np.vstack([left, right] + walls)
        lo = outline.min(axis=0) - margin
        hi = outline.max(axis=0) + margin
        self.scale = size / float(max(hi - lo))  # pixels per metre
        self.origin = lo
        self.height = int(math.ceil((hi[1] - lo[1]) * self.scale))
        self.width = int(math.ceil((hi[0] - lo[0]) * self.scale))
        img = np.empty((self.height, self.width, 3), dtype=np.uint8)
        img[:] = GRASS
        lp, rp = self.px(left), self.px(right)
        n = len(lp)
        for k in range(n):
            j = (k + 1) % n
            fill_triangle(img, lp[k], lp[j], rp[j], ASPHALT)
            fill_triangle(img, lp[k], rp[j], rp[k], ASPHALT)
        for wall in walls:
            self.line(img, wall, WALL, closed=True)
        self.dots(img, np.asarray(track.points)[:, :2], CENTRE)
        t = np.linspace(0.0, 1.0, max(2, int(self.scale * 3.0)))[:, None]
        self.dots(img, left[0] + t * (right[0] - left[0]), START)
        self.background = img

    def px(self, xy) -> np.ndarray:
        """World [m] to pixel coordinates (column, row), rows growing downwards."""
        xy = np.asarray(xy, dtype=np.float64)
        col = (xy[..., 0] - self.origin[0]) * self.scale
        row = self.height - (xy[..., 1] - self.origin[1]) * self.scale
        return np.stack([col, row], axis=-1)

    def dots(self, img: np.ndarray, xy, colour) -> None:
        """One pixel at each world point [m] that falls inside the image."""
        p = self.px(xy)
        p = p[np.all(np.isfinite(p), axis=1)]
        p = np.floor(p).astype(np.int64)
        keep = (p[:, 0] >= 0) & (p[:, 0] < self.width) & (p[:, 1] >= 0) & (p[:, 1] < self.height)
        img[p[keep, 1], p[keep, 0]] = colour

    def line(self, img: np.ndarray, xy, colour, closed: bool = False) -> None:
        """A polyline through world points [m], a pixel wide."""
        xy = np.asarray(xy, dtype=np.float64)
        if closed:
            xy = np.vstack([xy, xy[:1]])
        for a, b in zip(xy[:-1], xy[1:]):
            n = max(2, int(math.ceil(float(np.hypot(*(b - a))) * self.scale * 2.0)) + 1)
            t = np.linspace(0.0, 1.0, n)[:, None]
            self.dots(img, a + t * (b - a), colour)

    def quad(self, img: np.ndarray, corners, colour) -> None:
        """A filled quadrilateral from four world corners [m] in order."""
        q = self.px(corners)
        if np.all(np.isfinite(q)):
            fill_triangle(img, q[0], q[1], q[2], colour)
            fill_triangle(img, q[0], q[2], q[3], colour)

    def ring(self, img: np.ndarray, x: float, y: float, radius: float, colour) -> None:
        """A circle of `radius` pixels with a cross in it, at world (x, y) [m]: a contact."""
        a = np.linspace(0.0, math.tau, max(16, int(radius * 8)))
        r = radius / self.scale
        self.dots(img, np.stack([x + r * np.cos(a), y + r * np.sin(a)], axis=1), colour)
        t = np.linspace(-0.6 * r, 0.6 * r, max(4, int(radius * 2)))
        self.dots(img, np.stack([x + t, y + t], axis=1), colour)
        self.dots(img, np.stack([x + t, y - t], axis=1), colour)


def footprint(x: float, y: float, yaw: float, length: float, width: float) -> np.ndarray:
    """Corners front-left, front-right, rear-right, rear-left [m] of a car
    centred at (x, y) heading yaw [rad]."""
    c, s = math.cos(yaw), math.sin(yaw)
    hl, hw = length / 2.0, width / 2.0
    body = np.array([[hl, hw], [hl, -hw], [-hl, -hw], [-hl, hw]])
    return np.stack([x + c * body[:, 0] - s * body[:, 1], y + s * body[:, 0] + c * body[:, 1]],
                    axis=1)


def fill_triangle(img: np.ndarray, a, b, c, colour) -> None:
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


# ---------------------------------------------------------------------------
# Text: a 3 x 5 pixel font of capitals, digits and a little punctuation,
# scaled up by whole pixels. Each glyph is five rows of three columns.

_GLYPHS = {
    "0": "### #.# #.# #.# ###", "1": ".#. ##. .#. .#. ###", "2": "##. ..# .#. #.. ###",
    "3": "##. ..# .#. ..# ##.", "4": "#.# #.# ### ..# ..#", "5": "### #.. ##. ..# ##.",
    "6": ".## #.. ### #.# ###", "7": "### ..# .#. .#. .#.", "8": "### #.# ### #.# ###",
    "9": "### #.# ### ..# ##.", "A": ".#. #.# ### #.# #.#", "B": "##. #.# ##. #.# ##.",
    "C": ".## #.. #.. #.. .##", "D": "##. #.# #.# #.# ##.", "E": "### #.. ##. #.. ###",
    "F": "### #.. ##. #.. #..", "G": ".## #.. #.# #.# .##", "H": "#.# #.# ### #.# #.#",
    "I": "### .#. .#. .#. ###", "J": "..# ..# ..# #.# .#.", "K": "#.# #.# ##. #.# #.#",
    "L": "#.. #.. #.. #.. ###", "M": "#.# ### ### #.# #.#", "N": "##. #.# #.# #.# #.#",
    "O": ".#. #.# #.# #.# .#.", "P": "##. #.# ##. #.. #..", "Q": ".#. #.# #.# ##. .##",
    "R": "##. #.# ##. #.# #.#", "S": ".## #.. .#. ..# ##.", "T": "### .#. .#. .#. .#.",
    "U": "#.# #.# #.# #.# ###", "V": "#.# #.# #.# #.# .#.", "W": "#.# #.# ### ### #.#",
    "X": "#.# #.# .#. #.# #.#", "Y": "#.# #.# .#. .#. .#.", "Z": "### ..# .#. #.. ###",
    " ": "... ... ... ... ...", ".": "... ... ... ... .#.", ":": "... .#. ... .#. ...",
    "/": "..# ..# .#. #.. #..", "-": "... ... ### ... ...", "+": "... .#. ### .#. ...",
    "_": "... ... ... ... ###", "?": "##. ..# .#. ... .#.",
}  # fmt: skip
_FONT = {ch: np.array([[c == "#" for c in row] for row in rows.split()])
         for ch, rows in _GLYPHS.items()}


def text_size(text: str, scale: int = 2) -> tuple[int, int]:
    """Width and height [px] of a line of text."""
    return max(0, 4 * len(text) - 1) * scale, 5 * scale


def draw_text(img: np.ndarray, col: int, row: int, text: str, colour=TEXT, scale: int = 2) -> None:
    """A line of text with its top-left corner at (col, row) [px]; letters in
    capitals, characters the font lacks as '?'; clipped at the image's edges."""
    for k, ch in enumerate(text.upper()):
        glyph = np.kron(_FONT.get(ch, _FONT["?"]), np.ones((scale, scale), dtype=bool))
        c0, r0 = col + 4 * k * scale, row
        h, w = glyph.shape
        rs, cs = max(0, -r0), max(0, -c0)
        re_, ce = min(h, img.shape[0] - r0), min(w, img.shape[1] - c0)
        if rs >= re_ or cs >= ce:
            continue
        region = img[r0 + rs : r0 + re_, c0 + cs : c0 + ce]
        region[glyph[rs:re_, cs:ce]] = colour


def draw_panel(img: np.ndarray, lines: list[tuple[str, tuple | None]], scale: int = 2) -> None:
    """A head-up display in the top-left corner: lines of text on a darkened
    box, each with an optional colour marker (a square) before it."""
    if not lines:
        return
    pad, gap = 2 * scale, 2 * scale
    line_h = 5 * scale + gap
    marker = 5 * scale + 2 * scale
    width = pad * 2 + marker + max(text_size(t, scale)[0] for t, _ in lines)
    height = pad * 2 + line_h * len(lines) - gap
    box = img[:height, :width]
    box[:] = (box.astype(np.uint16) * 2 // 5).astype(np.uint8)  # darkened to 40 %
    for k, (text, colour) in enumerate(lines):
        row = pad + k * line_h
        if colour is not None:
            img[row : row + 5 * scale, pad : pad + 5 * scale] = colour
        draw_text(img, pad + marker, row, text, TEXT, scale)
