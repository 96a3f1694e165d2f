"""Write a race as one HTML page that plays it back in a browser, or as a video.

The page (default DIR/race.html) holds the track, the cars, the clock, the
lap table and the speed traces, with nothing to load from the network; with
--video the playback is rendered to FILE (.mp4 or .gif) with ffmpeg instead
(and the page only when -o is given). The race is replayed first: a
directory whose log does not reproduce its recorded race exits 1, one that
cannot be read or an output that cannot be made exits 2.
"""

from __future__ import annotations

import argparse
import sys

from korvo._cli import whole_number
from korvo.commands.race import PROG

HELP = "write a race as an HTML page that plays it back (or a video)"


def positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be positive, got {text!r}")
    return value


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("directory", help="race directory written by korvo-race run or Race.save")
    p.add_argument("-o", "--out", help="HTML file to write (default DIR/race.html; with --video, "
                                       "only when given)")
    p.add_argument("--video", metavar="FILE",
                   help="render the playback to FILE (.mp4 or .gif) with ffmpeg")
    p.add_argument("--fps", type=whole_number(1), default=25,
                   help="video frames per second (default 25)")
    p.add_argument("--speed", type=positive_float, default=1.0,
                   help="race seconds per second of video (default 1)")
    p.add_argument("--size", type=whole_number(1), default=720,
                   help="video pixels on the track's longer side (default 720)")
    p.add_argument("--frame-interval", type=positive_float, default=None,
                   help="seconds between the page's thinned states (default 0.04)")


def run(args: argparse.Namespace) -> int:
    from korvo import viewer
    from korvo.viewer.video import write_video

    interval = args.frame_interval if args.frame_interval is not None else viewer.FRAME_INTERVAL
    try:
        if args.video is not None:
            path = write_video(args.directory, args.video, fps=args.fps, speed=args.speed,
                               size=args.size)
            print(f"written to {path}")
        if args.video is None or args.out is not None:
            path = viewer.write_html(args.directory, args.out, frame_interval=interval)
            print(f"written to {path}: open it in a browser")
    except viewer.ReplayMismatch as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 1
    except (viewer.ViewerError, ValueError, OSError) as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 2
    return 0
