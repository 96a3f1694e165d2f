"""Writing files and directories atomically: the target holds the old content
or all of the new, whatever fails in between."""

import os
import stat

import pytest

from korvo import _files


def test_write_atomic_replaces_a_file_and_keeps_its_mode(tmp_path):
    target = tmp_path / "a.txt"
    target.write_text("old")
    target.chmod(0o640)
    assert _files.write_atomic(target, "new ü") == target
    assert target.read_text(encoding="utf-8") == "new ü"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.txt"]


def test_write_atomic_follows_a_link_and_refuses_what_is_not_a_file(tmp_path):
    real = tmp_path / "real.txt"
    real.write_text("old")
    os.symlink(real, tmp_path / "link.txt")
    _files.write_atomic(tmp_path / "link.txt", b"new")
    assert (tmp_path / "link.txt").is_symlink() and real.read_text() == "new"
    os.mkfifo(tmp_path / "fifo")
    for path in (tmp_path / "fifo", tmp_path):
        with pytest.raises(OSError, match="exists and is not a regular file"):
            _files.write_atomic(path, "x")


def test_a_failed_write_leaves_the_old_file(tmp_path, monkeypatch):
    target = tmp_path / "a.txt"
    target.write_text("old")
    with pytest.raises(UnicodeEncodeError):
        _files.write_atomic(target, "\udcff")
    monkeypatch.setattr(_files.os, "fsync", lambda fd: (_ for _ in ()).throw(OSError(5, "I/O")))
    with pytest.raises(OSError, match="I/O"):
        _files.write_atomic(target, "new")
    assert target.read_text() == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.txt"]


def test_write_directory_replaces_a_directory_as_a_whole(tmp_path, monkeypatch):
    target = tmp_path / "out"
    _files.write_directory(target, {"a": "1", "b": b"2"})
    assert sorted(p.name for p in target.iterdir()) == ["a", "b"]
    with pytest.raises(OSError, match="not a directory this writer may replace"):
        _files.write_directory(target, {"c": "3"})
    _files.write_directory(target, {"c": "3"}, replaceable=lambda p: True)
    assert sorted(p.name for p in target.iterdir()) == ["c"]
    # A write that fails half-way leaves the old directory as it was, and
    # nothing beside it.
    calls = []

    def failing(fd, data):
        calls.append(data)
        if len(calls) == 2:
            raise OSError(28, "No space left on device")
        os.write(fd, data)

    monkeypatch.setattr(_files, "_write_all", failing)
    with pytest.raises(OSError, match="No space left"):
        _files.write_directory(target, {"d": "4", "e": "5"}, replaceable=lambda p: True)
    assert sorted(p.name for p in target.iterdir()) == ["c"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


@pytest.mark.parametrize("exchange", [True, False])
def test_write_directory_with_and_without_an_exchange(tmp_path, monkeypatch, exchange):
    if not exchange:
        monkeypatch.setattr(_files, "_exchange", lambda a, b: False)
    target = tmp_path / "out"
    target.mkdir()
    (target / "old").write_text("x")
    _files.write_directory(target, {"new": "y"}, replaceable=lambda p: True)
    assert [p.name for p in target.iterdir()] == ["new"]
    assert [p.name for p in tmp_path.iterdir()] == ["out"]


def test_write_directory_refuses_names_that_are_not_plain(tmp_path):
    for name in ("", "..", "a/b", "a\0b"):
        with pytest.raises(ValueError, match="not a plain file name"):
            _files.write_directory(tmp_path / "out", {name: "x"})
    assert not (tmp_path / "out").exists()
