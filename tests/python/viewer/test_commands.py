"""korvo-race view and plot: what they write, their exit status and messages."""

import json
import shutil
import subprocess
import sys

import pytest

from korvo.commands import race as command


def test_view_writes_the_page_into_the_directory(race_dir, tmp_path, capsys):
    d = tmp_path / "race"
    shutil.copytree(race_dir, d)
    assert command.main(["view", str(d)]) == 0
    assert capsys.readouterr().out == f"written to {d / 'race.html'}: open it in a browser\n"
    assert "window.korvoViewer" in (d / "race.html").read_text()


@pytest.mark.parametrize("sub", ["view", "plot"])
def test_help_of_the_subcommands(sub):
    done = subprocess.run([sys.executable, "-m", "korvo.commands.race", sub, "--help"],
                          capture_output=True, text=True)
    assert done.returncode == 0
    assert done.stdout.startswith(f"usage: korvo-race {sub} [-h]")


def tamper(d):
    r = json.loads((d / "results.json").read_text())
    r["order"].reverse()
    (d / "results.json").write_text(json.dumps(r))


@pytest.mark.parametrize(
    "args, damage, status, message",
    [
        (["view", "{d}"], tamper, 1,
         "the replay does not reproduce the recorded race (results differ at order[0])"),
        (["plot", "{d}"], tamper, 1, "the replay does not reproduce the recorded race"),
        (["view", "{d}/none"], None, 2, "{d}/none: cannot be read: No such file or directory"),
        (["plot", "{d}/none"], None, 2, "{d}/none: cannot be read: No such file or directory"),
        (["view", "{d}", "-o", "{d}/no/such/dir/race.html"], None, 2, "No such file or directory"),
        (["view", "{d}", "--video", "{d}/race.webm"], None, 2,
         "a video file must end in .mp4 or .gif"),
        (["view", "{d}", "--frame-interval", "0"], None, 2,
         "--frame-interval: must be positive, got '0'"),
        (["view", "{d}", "--fps", "0"], None, 2, "--fps: must be at least 1, got 0"),
    ],
)
def test_view_and_plot_failures(race_dir, tmp_path, capsys, args, damage, status, message):
    d = tmp_path / "race"
    shutil.copytree(race_dir, d)
    if damage is not None:
        damage(d)
    try:
        code = command.main([a.format(d=d) for a in args])
    except SystemExit as exc:  # argparse's usage errors
        code = exc.code
    assert code == status
    assert message.format(d=d) in capsys.readouterr().err
    assert not (d / "race.html").exists() and not (d / "race.png").exists()


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs ffmpeg (apt-get install ffmpeg)")
def test_view_with_a_video_and_a_page(race_dir, tmp_path, capsys):
    video, page = tmp_path / "race.gif", tmp_path / "race.html"
    assert command.main(["view", str(race_dir), "--video", str(video), "--fps", "2", "--speed", "8",
                          "--size", "96", "-o", str(page)]) == 0
    out = capsys.readouterr().out
    assert out == f"written to {video}\nwritten to {page}: open it in a browser\n"
    assert video.read_bytes()[:6] == b"GIF89a"
