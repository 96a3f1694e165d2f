"""Watching a race: a race directory replayed into a self-contained HTML page
(write_html), a figure (korvo.viewer.plot.plot, matplotlib) or a video
(korvo.viewer.video.write_video, ffmpeg).

    import korvo.viewer
    korvo.viewer.write_html("race_dir")          # race_dir/race.html
"""

from korvo.viewer.page import write_html
from korvo.viewer.recording import FRAME_INTERVAL, Recording, ReplayMismatch, ViewerError, record

__all__ = ["FRAME_INTERVAL", "Recording", "ReplayMismatch", "ViewerError", "record", "write_html"]
