"""The playback rendered to a video with ffmpeg."""

import json
import math
import shutil
import subprocess
import sys

import pytest

from korvo.viewer import ViewerError
from korvo.viewer.video import write_video

needs_ffmpeg = pytest.mark.skipif(shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None,
                                  reason="needs ffmpeg and ffprobe (apt-get install ffmpeg)")


def frames_in(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                           "-show_entries", "stream=nb_read_frames,width,height", "-of", "json",
                           str(path)],
                          capture_output=True, text=True, check=True,
                          env={"PATH": "/usr/bin:/bin"})
    return json.loads(done.stdout)["streams"][0]


@needs_ffmpeg
@pytest.mark.parametrize("name, fps, speed, magic",
                         [("race.mp4", 10, 2.0, b"ftyp"), ("race.gif", 5, 4.0, b"GIF89a")])
def test_a_video_holds_a_frame_per_period_of_the_race(race_dir, tmp_path, name, fps, speed, magic):
    duration = json.loads((race_dir / "results.json").read_text())["time"]
    path = write_video(race_dir, tmp_path / name, fps=fps, speed=speed, size=160, progress=False)
    assert magic in path.read_bytes()[:16]
    stream = frames_in(path)
    assert int(stream["nb_read_frames"]) == math.floor(duration * fps / speed) + 1
    assert max(stream["width"], stream["height"]) in (160, 161)
    assert stream["width"] % 2 == 0 and stream["height"] % 2 == 0


@needs_ffmpeg
def test_without_tqdm_the_progress_is_a_count(race_dir, tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    write_video(race_dir, tmp_path / "race.mp4", fps=2, speed=8.0, size=96)
    # 13.36 s of race at 8 race seconds per video second, 2 frames a second.
    assert capsys.readouterr().err == "\r1/4 frames\r2/4 frames\r3/4 frames\r4/4 frames\n"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(out="race.avi"), ViewerError, "race.avi: a video file must end in .mp4 or .gif"),
        (dict(fps=0), ValueError, "fps must be a whole number from 1 to 120, got 0"),
        (dict(speed=math.nan), ValueError, "speed must be a positive number, got nan"),
        (dict(size=10), ValueError,
         "size must be a whole number of pixels from 64 to 4096, got 10"),
    ],
)
def test_bad_video_arguments(race_dir, tmp_path, kwargs, error, message):
    kwargs = {"out": "race.mp4", **kwargs}
    kwargs["out"] = tmp_path / kwargs["out"]
    with pytest.raises(error) as info:
        write_video(race_dir, **kwargs)
    assert message in str(info.value)


def test_without_ffmpeg_the_message_says_how_to_get_it(race_dir, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(ViewerError,
                       match=r"needs ffmpeg on the PATH \(Debian: apt-get install ffmpeg\)"):
        write_video(race_dir, tmp_path / "race.mp4")


@needs_ffmpeg
def test_an_ffmpeg_failure_is_reported(race_dir, tmp_path):
    with pytest.raises(ViewerError,
                       match=r"ffmpeg could not write .*race.mp4 \(exit status \d+\): "):
        write_video(race_dir, tmp_path / "no such dir" / "race.mp4", progress=False, size=96)


@needs_ffmpeg
def test_ctrl_c_stops_ffmpeg_and_leaves_no_video(race_dir, tmp_path, monkeypatch, capsys):
    from korvo.commands import race as command
    from korvo.viewer import video

    drawn = []

    def draw_then_interrupt(rec, pic, t):
        drawn.append(t)
        if len(drawn) == 3:
            raise KeyboardInterrupt
        return original(rec, pic, t)

    original = video.draw_frame
    monkeypatch.setattr(video, "draw_frame", draw_then_interrupt)
    out = tmp_path / "race.mp4"
    assert command.main(["view", str(race_dir), "--video", str(out), "--size", "96"]) == 130
    assert "korvo-race: interrupted" in capsys.readouterr().err
    assert len(drawn) == 3 and not out.exists()
