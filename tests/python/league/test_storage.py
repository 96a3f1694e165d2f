"""Uploads at rest: content-addressed blobs and the unpacking of hostile archives."""

from __future__ import annotations

import io
import tarfile

import pytest

from korvo.league.storage import BlobStore, Limits, UploadError, pack_race, unpack_race


class Special:
    """A member that is not a file: a TarInfo type and a link target."""

    def __init__(self, kind: bytes, link: str = "") -> None:
        self.kind, self.link = kind, link


def tar_of(*members, mode="w"):
    """Members are (name, bytes) for files or (name, Special(...))."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            if isinstance(data, Special):
                info.type, info.linkname = data.kind, data.link
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


SMALL = Limits(car=10, archive=10_000, member=100, unpacked=250, members=4)


@pytest.mark.parametrize("archive,message", [
    (tar_of(("../x", b"1")), "'..'"),
    (tar_of(("/etc/x", b"1")), "absolute paths"),
    (tar_of(("a/./x", b"1")), "'..', '.' and empty"),
    (tar_of(("a/b/x", b"1")), "at most one directory deep"),
    (tar_of(("a\\..\\x", b"1")), "absolute paths"),
    (tar_of((" x", b"1")), "a race directory holds plain files"),
    (tar_of(("x", Special(tarfile.SYMTYPE, "/etc/passwd"))), "a link; refused"),
    (tar_of(("y", b"1"), ("x", Special(tarfile.LNKTYPE, "y"))), "a link; refused"),
    (tar_of(("x", Special(tarfile.FIFOTYPE))), "not a plain file"),
    (tar_of(("x", Special(tarfile.CHRTYPE))), "not a plain file"),
    (tar_of(("a", Special(tarfile.DIRTYPE)), ("b", Special(tarfile.DIRTYPE))),
     "only one top-level directory"),
    (tar_of(("a", Special(tarfile.DIRTYPE)), ("b/x", b"1")), "at most one directory deep"),
    (tar_of(("x", b"1"), ("x", b"2")), "appears twice"),
    (tar_of(("x", b"1" * 101)), "over the limit of 100"),
    (tar_of(*[(f"f{i}", b"1" * 90) for i in range(3)]), "unpacks to more than 250 bytes"),
    (tar_of(*[(f"f{i}", b"1") for i in range(5)]), "more than 4 members"),
    (tar_of(("x", b"1"))[:600], "damaged tar archive"),
    (b"\x1f\x8b not really gzip", "not a tar archive"),
    (tar_of(), "holds no files"),
])
def test_hostile_archives_are_refused_and_nothing_escapes(tmp_path, archive, message):
    target = tmp_path / "in"
    target.mkdir()
    with pytest.raises(UploadError) as info:
        unpack_race(archive, target, SMALL)
    assert message in str(info.value)
    assert list(tmp_path.iterdir()) == [target]
    assert all(p.is_file() and not p.is_symlink() for p in target.iterdir())


def test_a_directory_packs_deterministically_and_unpacks_whole(tmp_path):
    src = tmp_path / "race"
    src.mkdir()
    (src / "race.json").write_text("{}")
    (src / "car.toml").write_text("x")
    (src / "sub").mkdir()
    (src / "link").symlink_to(src / "race.json")
    packed = pack_race(src, skip=("car.toml",))
    assert packed == pack_race(src, skip=("car.toml",))
    for layout in (packed, tar_of(("race", Special(tarfile.DIRTYPE)), ("race/race.json", b"{}"),
                                    mode="w:xz")):
        out = tmp_path / f"out{len(layout)}"
        out.mkdir()
        assert unpack_race(layout, out) == ["race.json"]
        assert (out / "race.json").read_text() == "{}"


def test_blobs_are_named_by_their_content(tmp_path):
    store = BlobStore(tmp_path)
    digest = store.put(b"abc")
    assert digest == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
    assert store.put(b"abc") == digest and store.get(digest) == b"abc"
    assert store.path(digest).parent.name == "ba"
    for bad in ("../" + digest[3:], digest.upper(), ""):
        with pytest.raises(ValueError, match="not a blob digest"):
            store.path(bad)
