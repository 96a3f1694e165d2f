"""The viewer's playback as a video file, drawn frame by frame with numpy and
encoded by ffmpeg."""

from __future__ import annotations

import contextlib
import math
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import numpy as np

from korvo._progress import Progress
from korvo._raster import ASPHALT, CAR_COLOURS, CONTACT, OUT, TrackPicture, draw_panel, footprint
from korvo.viewer.recording import FRAME_INTERVAL, Recording, ViewerError, record

TRAIL = 2.0  # seconds of path drawn behind each car
FORMATS = (".mp4", ".gif")

# ffmpeg's output options per container: H.264 in the pixel format every player
# reads; a GIF with a palette made from the video itself.
_ENCODE = {
    ".mp4": ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart"],
    ".gif": ["-filter_complex", "split[a][b];[a]palettegen[p];[b][p]paletteuse"],
}


def _faded(colour, amount: float = 0.35):
    return tuple(int(round(amount * c + (1.0 - amount) * a)) for c, a in zip(colour, ASPHALT))


def draw_frame(rec: Recording, pic: TrackPicture, t: float) -> np.ndarray:
    """The race at time t [s]: trails, contacts, cars and a head-up display."""
    img = pic.background.copy()
    cars = rec.at(t)
    times = rec.time
    first = int(np.searchsorted(times, t - TRAIL, side="left"))
    last = int(np.searchsorted(times, t, side="right"))
    for c, car in enumerate(cars):
        colour = CAR_COLOURS[c % len(CAR_COLOURS)]
        points = np.vstack([np.stack([rec.x[first:last, c], rec.y[first:last, c]], axis=1),
                            [[car["x"], car["y"]]]])
        pic.line(img, points, _faded(colour, 0.7))
    for contact in rec.contacts:
        if contact is not None and contact["time"] <= t:
            pic.ring(img, contact["x"], contact["y"], max(6.0, 0.3 * pic.scale), CONTACT)
    for c, car in enumerate(cars):
        colour = CAR_COLOURS[c % len(CAR_COLOURS)]
        if car["status"] == "out":
            colour = OUT
        elif car["status"] == "finished":
            colour = _faded(colour)
        pic.quad(img, footprint(car["x"], car["y"], car["yaw"], rec.car_length, rec.car_width),
                 colour)
    target = rec.results.get("laps", 0)
    lines: list[tuple[str, tuple | None]] = [(f"T {t:7.2f} S", None)]
    for c, car in enumerate(cars):
        laps = f"{car['laps']}/{target}" if target else str(car["laps"])
        lines.append((f"{car['name'][:12]:<12} LAP {laps} {car['status']:<8} "
                      f"{car['speed']:5.2f} M/S",
                      CAR_COLOURS[c % len(CAR_COLOURS)]))
    draw_panel(img, lines, scale=max(1, round(img.shape[1] / 360)))
    return img


def _ffmpeg_environment() -> dict:
    """This process's environment without LD_PRELOAD: a sanitizer runtime
    preloaded into Python must not be loaded into ffmpeg."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def write_video(directory: str | os.PathLike, out: str | os.PathLike, fps: int = 25,
                speed: float = 1.0, size: int = 720, progress: bool = True) -> Path:
    """Renders the race's playback to out (.mp4 or .gif) with ffmpeg; returns its path.

    fps: frames per second of the video; speed: race seconds per second of
    video; size: pixels on the picture's longer side. A progress bar goes to
    standard error (tqdm where installed). Raises ViewerError when ffmpeg is
    missing or fails, or the directory cannot be shown.
    """
    out = Path(out)
    if out.suffix.lower() not in FORMATS:
        raise ViewerError(f"{out}: a video file must end in {' or '.join(FORMATS)}")
    if not (isinstance(fps, int) and 1 <= fps <= 120):
        raise ValueError(f"fps must be a whole number from 1 to 120, got {fps!r}")
    if not (isinstance(speed, (int, float)) and math.isfinite(speed) and speed > 0):
        raise ValueError(f"speed must be a positive number, got {speed!r}")
    if not (isinstance(size, int) and 64 <= size <= 4096):
        raise ValueError(f"size must be a whole number of pixels from 64 to 4096, got {size!r}")
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None:
        raise ViewerError(
            "writing a video needs ffmpeg on the PATH (Debian: apt-get install ffmpeg)")
    rec = record(directory, min(FRAME_INTERVAL, speed / fps))
    pic = TrackPicture(rec.track, size)
    # H.264 in yuv420p wants even sides: pad by a row or column of grass.
    height, width = pic.height + pic.height % 2, pic.width + pic.width % 2
    count = int(math.floor(rec.duration * fps / speed + 1e-9)) + 1
    command = [ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
               "-pix_fmt", "rgb24", "-s", f"{width}x{height}", "-r", str(fps), "-i", "-",
               *_ENCODE[out.suffix.lower()], str(out)]
    with tempfile.TemporaryFile() as log:
        proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=log, env=_ffmpeg_environment())
        pipe = proc.stdin
        assert pipe is not None
        try:
            bar = Progress(count, "frame", enabled=progress)
            try:
                for k in range(count):
                    img = draw_frame(rec, pic, k * speed / fps)
                    if img.shape[:2] != (height, width):
                        img = np.pad(img, ((0, height - img.shape[0]),
                                           (0, width - img.shape[1]), (0, 0)),
                                     mode="edge")
                    pipe.write(np.ascontiguousarray(img).tobytes())
                    bar.update()
            finally:
                bar.close()
            pipe.close()
        except BrokenPipeError:
            # ffmpeg stopped reading: its exit status and message say why.
            with contextlib.suppress(OSError):
                pipe.close()
        except BaseException:
            # Ctrl-C or a drawing error: no half-written video is left behind.
            proc.kill()
            proc.wait()
            with contextlib.suppress(OSError):
                pipe.close()
            out.unlink(missing_ok=True)
            raise
        status = proc.wait()
        if status != 0:
            out.unlink(missing_ok=True)
            log.seek(0)
            message = log.read().decode(errors="replace").strip().splitlines()
            raise ViewerError(f"ffmpeg could not write {out} (exit status {status})"
                              + (f": {message[-1]}" if message else ""))
    return out
