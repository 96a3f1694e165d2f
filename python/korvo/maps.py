"""Occupancy maps as race worlds: a ROS map_server YAML file and its image.

    track = korvo.Track.load("lab.yaml")                        # centre line from the free space
    track = korvo.Track.load("lab.yaml", centerline="lab.csv")  # or from a centre-line file
    track = korvo.Track.load("lab.yaml", start=(2.0, 0.5, 0.0)) # start line and direction

The YAML keys read: image (a path relative to the YAML file; PGM read here,
other formats through Pillow), resolution [m per cell], origin [x, y, yaw] of
the image's lower-left corner in the world, negate (0), occupied_thresh
(0.65), free_thresh (0.196) and mode (trinary or scale; raw is refused).
A cell's occupancy is (maxval - v) / maxval for a grey value v (v / maxval
with negate), the mean of the colour channels for a colour image (alpha is
ignored); a cell is free below free_thresh, and every other cell (occupied
or unknown) is wall. Reading YAML needs PyYAML and images other than PGM
need Pillow: pip install 'korvo[maps]'.
"""

from __future__ import annotations

import math
import os
import warnings
from pathlib import Path
from typing import Any, Sequence

import numpy as np

from korvo import _world

MAP_SUFFIXES = (".yaml", ".yml")
_MAX_YAML_BYTES = 1 << 20
_MAX_CELLS = 89_478_485  # Pillow's own limit on the pixels of an image


def _number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def read_map_yaml(path: str | os.PathLike[str]) -> dict:
    """The map parameters of a map_server YAML file, checked, with defaults.

    Returns image (an absolute Path), resolution, origin (x, y, yaw),
    negate, occupied_thresh and free_thresh. Raises ValueError naming the
    file for a file that is not such a map, FileNotFoundError for a missing
    file.
    """
    path = Path(path)
    try:
        size = path.stat().st_size
        if size > _MAX_YAML_BYTES:
            raise ValueError(f"{path}: {size} bytes is too large for a map file")
        data = path.read_bytes()
    except FileNotFoundError:
        raise FileNotFoundError(f"no map file {str(path)!r}") from None
    except IsADirectoryError:
        raise ValueError(f"{path}: a directory, not a map file") from None
    params = map_params(data, str(path))
    params["image"] = (path.parent / params["image"]).resolve()
    return params


def map_params(data: bytes, source: str) -> dict:
    """The map parameters of the text of a map_server YAML file, checked,
    with defaults, as read_map_yaml gives them but with image as the file
    names it. Errors name `source`."""
    try:
        import yaml  # type: ignore[import-untyped]
    except ImportError:
        raise ImportError("reading map files needs PyYAML: pip install 'korvo[maps]'") from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise ValueError(f"{source}: not UTF-8 ({e.reason} at byte {e.start})") from None
    try:
        doc = yaml.safe_load(text)
    except yaml.YAMLError as e:
        raise ValueError(f"{source}: not valid YAML: {' '.join(str(e).split())}") from None
    if not isinstance(doc, dict):
        raise ValueError(
            f"{source}: a map file holds keys (image, resolution, origin, ...), got "
            f"{type(doc).__name__}"
        )

    def need(key, meaning):
        if key not in doc:
            raise ValueError(f"{source}: no {key!r} ({meaning})")
        return doc[key]

    image = need("image", "the map's image file")
    if not isinstance(image, str) or not image:
        raise ValueError(f"{source}: image must be a file name, got {image!r}")
    resolution = need("resolution", "the edge of a cell in metres")
    if not _number(resolution) or resolution <= 0:
        raise ValueError(
            f"{source}: resolution must be a positive number of metres, got {resolution!r}"
        )
    origin = need("origin", "[x, y, yaw] of the image's lower-left corner")
    if not isinstance(origin, list) or len(origin) != 3 or not all(_number(v) for v in origin):
        raise ValueError(
            f"{source}: origin must be [x, y, yaw] (metres, metres, radians), got {origin!r}"
        )
    negate = doc.get("negate", 0)
    if negate not in (0, 1) or isinstance(negate, float):
        raise ValueError(f"{source}: negate must be 0 or 1, got {negate!r}")
    thresholds = {}
    for key, default in (("occupied_thresh", 0.65), ("free_thresh", 0.196)):
        value = doc.get(key, default)
        if not _number(value) or not 0 <= value <= 1:
            raise ValueError(f"{source}: {key} must be a number from 0 to 1, got {value!r}")
        thresholds[key] = float(value)
    if thresholds["free_thresh"] > thresholds["occupied_thresh"]:
        raise ValueError(f"{source}: free_thresh must not exceed occupied_thresh")
    mode = doc.get("mode", "trinary")
    if mode not in ("trinary", "scale"):
        raise ValueError(f"{source}: mode {mode!r} is not read (trinary and scale are)")
    return {
        "image": image,
        "resolution": float(resolution),
        "origin": tuple(float(v) for v in origin),
        "negate": bool(negate),
        **thresholds,
    }


def read_pgm(path: str | os.PathLike[str]) -> tuple[np.ndarray, int]:
    """Grey values (rows from the top, uint16) and maxval of a PGM file (P5 or P2)."""
    return pgm_values(Path(path).read_bytes(), str(path))


def pgm_values(data: bytes, path: str) -> tuple[np.ndarray, int]:
    """Grey values (rows from the top, uint16) and maxval of the bytes of a
    PGM file (P5 or P2); errors name `path`."""
    tokens: list[bytes] = []
    pos = 0
    # Magic, width, height, maxval: separated by whitespace, '#' comments to the end of a line.
    while len(tokens) < 4:
        while pos < len(data) and (data[pos : pos + 1].isspace() or data[pos : pos + 1] == b"#"):
            if data[pos : pos + 1] == b"#":
                end = data.find(b"\n", pos)
                pos = len(data) if end < 0 else end
            pos += 1
        start = pos
        while pos < len(data) and not data[pos : pos + 1].isspace() and data[pos : pos + 1] != b"#":
            pos += 1
        if start == pos:
            raise ValueError(f"{path}: not a PGM file: the header ends early")
        tokens.append(data[start:pos])
    magic = tokens[0]
    if magic not in (b"P5", b"P2"):
        raise ValueError(f"{path}: not a PGM file (it starts {data[:2]!r}, not P5 or P2)")
    try:
        width, height, maxval = (int(t) for t in tokens[1:])
    except ValueError:
        raise ValueError(
            f"{path}: not a PGM file: width, height and maxval must be numbers"
        ) from None
    if width < 1 or height < 1 or not 1 <= maxval <= 65535:
        raise ValueError(
            f"{path}: PGM size {width} x {height} and maxval {maxval} are out of range"
        )
    if width * height > _MAX_CELLS:
        raise ValueError(f"{path}: {width} x {height} cells is more than {_MAX_CELLS}")
    count = width * height
    if magic == b"P5":
        body = data[pos + 1 :]  # one whitespace byte ends the header
        wide = maxval > 255
        if len(body) < count * (2 if wide else 1):
            raise ValueError(
                f"{path}: the PGM data holds {len(body)} bytes, {width} x {height} "
                f"cells need {count * (2 if wide else 1)}"
            )
        values = np.frombuffer(body, dtype=">u2" if wide else np.uint8, count=count)
    else:
        try:
            values = np.array(data[pos:].split(), dtype=np.int64)
        except ValueError:
            raise ValueError(f"{path}: the PGM values must be numbers") from None
        if values.size != count:
            raise ValueError(
                f"{path}: the PGM holds {values.size} values, {width} x {height} cells need {count}"
            )
    if values.size and (values.min() < 0 or values.max() > maxval):
        raise ValueError(f"{path}: a PGM value lies outside 0 to maxval {maxval}")
    return values.astype(np.uint16).reshape(height, width), maxval


def write_pgm(path: str | os.PathLike[str], values: np.ndarray, maxval: int = 255) -> None:
    """A binary PGM (P5) of the grey values (rows from the top), exactly."""
    values = np.asarray(values)
    height, width = values.shape
    header = f"P5\n{width} {height}\n{maxval}\n".encode()
    body = values.astype(">u2" if maxval > 255 else np.uint8).tobytes()
    Path(path).write_bytes(header + body)


def read_image(path: str | os.PathLike[str]) -> tuple[np.ndarray, int]:
    """Grey values (rows from the top) and their maxval: a PGM read here, any
    other image through Pillow, colour as the sum of its three channels."""
    path = Path(path)
    if not path.is_file():
        raise FileNotFoundError(f"no image file {str(path)!r}")
    with open(path, "rb") as f:
        magic = f.read(2)
    if magic in (b"P5", b"P2"):
        return read_pgm(path)
    try:
        from PIL import Image, UnidentifiedImageError
    except ImportError:
        raise ImportError(
            "reading map images other than PGM needs Pillow: pip install 'korvo[maps]'"
        ) from None

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", Image.DecompressionBombWarning)
            with Image.open(path) as opened:
                width, height = opened.size
                if width * height > _MAX_CELLS:
                    raise ValueError(f"{path}: {width} x {height} cells is more than {_MAX_CELLS}")
                opened.load()
                # Palette and one-bit images as the colours and greys they show.
                wanted = {"P": "RGB", "1": "L"}.get(opened.mode)
                img = opened.convert(wanted) if wanted else opened
                mode = img.mode
                array = np.asarray(img)
    except (
        UnidentifiedImageError,
        Image.DecompressionBombError,
        Image.DecompressionBombWarning,
        OSError,
        SyntaxError,
    ) as e:
        raise ValueError(
            f"{path}: not an image that can be read ({type(e).__name__}: {e})"
        ) from None
    if mode in ("L", "LA"):
        grey = array if array.ndim == 2 else array[..., 0]
        return grey.astype(np.uint16), 255
    if mode in ("RGB", "RGBA", "RGBX"):
        return array[..., :3].astype(np.uint16).sum(axis=2, dtype=np.uint16), 3 * 255
    if mode in ("I;16", "I;16B", "I;16L", "I"):
        if array.min() < 0 or array.max() > 65535:
            raise ValueError(f"{path}: grey values outside 0 to 65535")
        return array.astype(np.uint16), 65535
    raise ValueError(f"{path}: images of mode {mode!r} are not read (grey, colour or palette are)")


def free_cells(values: np.ndarray, maxval: int, negate: bool, free_thresh: float) -> np.ndarray:
    """1 where the occupancy, (maxval - v) / maxval (v / maxval with negate),
    lies below free_thresh; 0 (a wall: occupied or unknown) elsewhere."""
    # Worked out once for each grey value, then looked up for every cell.
    v = np.arange(maxval + 1, dtype=np.float64)
    occupancy = v / maxval if negate else (maxval - v) / maxval
    return (occupancy < free_thresh).astype(np.uint8)[values]


def load_map(
    path: str | os.PathLike[str],
    name: str = "",
    *,
    centerline: Any = None,
    start: Sequence[float] | None = None,
    smooth: float = 0.0,
) -> _world.Track:
    """A race world from a map_server YAML file (see the module's docstring)."""
    params = read_map_yaml(path)
    image = params["image"]
    if not image.is_file():
        raise FileNotFoundError(f"{path}: its image {str(image)!r} is not there")
    try:
        values, maxval = read_image(image)
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: its image {str(image)!r} is not there") from None
    except ValueError as e:
        raise ValueError(f"{path}: image {e}") from None
    free = free_cells(values, maxval, params["negate"], params["free_thresh"])
    if centerline is not None and not isinstance(centerline, (str, os.PathLike)):
        centerline = np.asarray(centerline, dtype=np.float64)
    return _world.Track.from_occupancy(
        free, params["resolution"], params["origin"], centerline=centerline,
        start=None if start is None else [float(v) for v in start],
        name=name or Path(path).stem, source=str(path), smooth=smooth,
    )  # fmt: skip


def map_files(track: _world.Track, stem: str = "track") -> dict[str, bytes]:
    """The files that store a map track exactly, by name: `<stem>.yaml`,
    `<stem>.pgm` (its grid: free cells 254, walls 0) and `<stem>.csv` (its
    centre line, every number as Python writes it, so it reads back to the
    same bits). Loading the YAML file with the CSV file as its centre line
    gives a track with the same digest."""
    grid = track.map
    if grid is None:
        raise ValueError(f"track {track.name!r} is not a map")
    x, y, yaw = grid["origin"]
    text = (
        f"image: {stem}.pgm\n"
        f"resolution: {grid['resolution']!r}\n"
        f"origin: [{x!r}, {y!r}, {yaw!r}]\n"
        "negate: 0\noccupied_thresh: 0.65\nfree_thresh: 0.196\n"
    )
    free = np.asarray(grid["free"])
    height, width = free.shape
    image = (
        f"P5\n{width} {height}\n255\n".encode()
        + np.where(free != 0, 254, 0).astype(np.uint8).tobytes()
    )
    name = "".join(ch if ch.isprintable() else "?" for ch in track.name)
    rows = [f"# {name}", "# x_m,y_m,w_tr_right_m,w_tr_left_m"]
    rows += [",".join(repr(float(v)) for v in row) for row in track.points]
    return {
        f"{stem}.yaml": text.encode(),
        f"{stem}.pgm": image,
        f"{stem}.csv": ("\n".join(rows) + "\n").encode(),
    }


__all__ = [
    "load_map",
    "map_files",
    "read_map_yaml",
    "read_image",
    "read_pgm",
    "write_pgm",
    "free_cells",
]
