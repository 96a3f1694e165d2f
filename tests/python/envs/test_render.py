"""The environments' rgb_array frames: the head-up display, and recording
them to a video with Gymnasium's RecordVideo."""

import re

import numpy as np
import pytest

pytest.importorskip("gymnasium", reason="korvo.envs needs the rl extra")
import gymnasium  # noqa: E402
from env_testing import FAST  # noqa: E402

from korvo import _raster  # noqa: E402
from korvo.envs import RaceEnv, RaceParallelEnv  # noqa: E402

GLYPHS = {tuple(map(tuple, g)): ch for ch, g in _raster._FONT.items()}


def read_panel(img, lines, scale):
    """The head-up display's text read back from the image, a glyph at a time,
    and the colour of each line's marker (None where there is none)."""
    out = []
    pad = 2 * scale
    for k in range(lines):
        row = pad + k * 7 * scale
        col = pad + 7 * scale
        text = ""
        while col + 3 * scale <= img.shape[1]:
            cell = img[row : row + 5 * scale : scale, col : col + 3 * scale : scale]
            text += GLYPHS.get(tuple(map(tuple, np.all(cell == _raster.TEXT, axis=2))), "\0")
            col += 4 * scale
        marker = tuple(int(v) for v in img[row + scale, pad + scale])
        out.append((text.split("\0")[0].rstrip(),
                    marker if marker in _raster.CAR_COLOURS else None))
    return out


def test_the_display_shows_time_speed_lap_and_status_of_the_car():
    env = RaceEnv(render_mode="rgb_array", laps=2, **FAST)
    env.reset(seed=0)
    for _ in range(5):
        env.step(np.array([0.0, 3.0], dtype=np.float32))
    img = env.render()
    (clock, _), (car, marker) = read_panel(img, 2, scale=2)
    st = env.race.state(0)
    assert clock == f"T {env.race.time:7.2f} S"
    assert car == f"{np.hypot(st.vel_body.x, st.vel_body.y):5.2f} M/S LAP 0/2 RACING"
    assert marker == _raster.CAR_COLOURS[0]
    env.close()


def test_the_parallel_display_has_a_marker_per_car():
    env = RaceParallelEnv(n_cars=3, render_mode="rgb_array", **FAST)
    env.reset(seed=0)
    lines = read_panel(env.render(), 4, scale=2)
    assert [m for _, m in lines] == [None, *_raster.CAR_COLOURS[:3]]
    assert all(re.fullmatch(r" 0\.00 M/S LAP 0 RACING", text) for text, _ in lines[1:])
    env.close()


@pytest.mark.parametrize("text, col, row",
                         [("LAP 1/3", 0, 0), ("clipped?", -5, -3), ("EDGE", 590, 595)])
def test_text_is_drawn_and_clipped_at_the_edges(text, col, row):
    img = np.zeros((600, 600, 3), dtype=np.uint8)
    _raster.draw_text(img, col, row, text, scale=2)
    lit = np.argwhere(np.all(img == _raster.TEXT, axis=2))
    width, height = _raster.text_size(text, scale=2)
    assert lit.size > 0
    assert lit[:, 0].min() >= max(row, 0) and lit[:, 0].max() < min(row + height, 600)
    assert lit[:, 1].min() >= max(col, 0) and lit[:, 1].max() < min(col + width, 600)


def test_record_video_writes_the_episodes(tmp_path, monkeypatch):
    pytest.importorskip("moviepy", reason="Gymnasium's RecordVideo writes with moviepy")
    # moviepy runs an ffmpeg: it must not inherit a sanitizer runtime
    # preloaded into this process.
    monkeypatch.delenv("LD_PRELOAD", raising=False)
    env = gymnasium.make("korvo/Race-v1", render_mode="rgb_array", **FAST)
    videos = tmp_path / "videos"  # a folder RecordVideo makes itself, so it overwrites nothing
    env = gymnasium.wrappers.RecordVideo(env, str(videos), episode_trigger=lambda e: True,
                                         disable_logger=True)
    for seed in (0, 1):
        env.reset(seed=seed)
        done = False
        while not done:
            _, _, terminated, truncated, _ = env.step(env.action_space.sample())
            done = terminated or truncated
    env.close()
    names = sorted(p.name for p in videos.glob("*.mp4"))
    assert names == ["rl-video-episode-0.mp4", "rl-video-episode-1.mp4"]
    assert all((videos / n).stat().st_size > 1000 for n in names)
