"""Uploads at rest: a content-addressed blob store and the safe unpacking of a
race directory's archive.

A blob's file name is the SHA-256 of its bytes, so no name from an upload ever
reaches the filesystem; an archive is unpacked member by member into a fresh
directory, refusing anything that is not a plain file with a plain name, and
counting the bytes actually read against the limits (not the sizes the
archive claims).
"""

from __future__ import annotations

import gzip
import hashlib
import io
import os
import pathlib
import re
import tarfile
import tempfile
from dataclasses import dataclass

DIGEST = re.compile(r"^[0-9a-f]{64}$")
# A member of a race directory: a plain file name, no separators.
MEMBER = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$")


class UploadError(ValueError):
    """An upload refused before it is stored; the message says why."""


@dataclass(frozen=True)
class Limits:
    """Upload limits [bytes]. The defaults hold a one-car race of several
    minutes at a 1 ms step (16 bytes of inputs per car and step)."""

    car: int = 64 * 1024
    archive: int = 32 * 1024 * 1024
    member: int = 64 * 1024 * 1024
    unpacked: int = 128 * 1024 * 1024
    members: int = 16


def write_whole(target: pathlib.Path, data: bytes) -> None:
    """Writes a file to a temporary file beside the target, flushed to disk, then
    renamed over it: a crash leaves the old state or the whole file, never a part."""
    fd, tmp = tempfile.mkstemp(dir=target.parent, prefix=".incoming-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, target)
    except BaseException:
        os.unlink(tmp)
        raise


class BlobStore:
    """Files named by the SHA-256 of their content under root/blobs/."""

    def __init__(self, root: str | os.PathLike[str]) -> None:
        self.root = pathlib.Path(root) / "blobs"
        self.root.mkdir(parents=True, exist_ok=True)

    def path(self, digest: str) -> pathlib.Path:
        if not DIGEST.match(digest):
            raise ValueError(f"not a blob digest: {digest!r}")
        return self.root / digest[:2] / digest

    def put(self, data: bytes) -> str:
        """Stores data (once) and returns its digest."""
        digest = hashlib.sha256(data).hexdigest()
        target = self.path(digest)
        if target.is_file():
            return digest
        target.parent.mkdir(exist_ok=True)
        write_whole(target, data)
        return digest

    def get(self, digest: str) -> bytes:
        return self.path(digest).read_bytes()


def _member_name(name: str, prefix: str | None) -> str:
    """The file name inside the race directory: the archive may hold the files
    bare or under one top-level directory."""
    parts = name.split("/")
    if name.startswith("/") or "\\" in name or any(p in ("", ".", "..") for p in parts):
        raise UploadError(f"archive member {name!r}: absolute paths, '..', '.' and empty "
                          "path parts are refused")
    if len(parts) == 2 and prefix is not None and parts[0] == prefix:
        parts = parts[1:]
    if len(parts) != 1 or not MEMBER.match(parts[0]):
        raise UploadError(f"archive member {name!r}: a race directory holds plain files "
                          "(letters, digits, '.', '_', '-'), at most one directory deep")
    return parts[0]


def unpack_race(data: bytes, target: pathlib.Path, limits: Limits = Limits()) -> list[str]:
    """Unpacks a tar archive (plain, gzip, bzip2 or xz) of a race directory into
    the empty directory `target`; returns the names written. UploadError for
    links, devices, path tricks, duplicates and members or totals over the limits."""
    try:
        archive = tarfile.open(fileobj=io.BytesIO(data), mode="r:*")
    except (tarfile.TarError, EOFError, OSError) as exc:
        raise UploadError(f"not a tar archive: {exc}") from None
    names: list[str] = []
    total = 0
    with archive:
        try:
            members = iter(archive)
            prefix = None
            for count, member in enumerate(members, start=1):
                if count > limits.members:
                    raise UploadError(f"archive has more than {limits.members} members")
                if member.isdir():
                    top = member.name.rstrip("/")
                    if prefix is not None or "/" in top or top in ("", ".", ".."):
                        raise UploadError(f"archive member {member.name!r}: only one top-level "
                                          "directory is allowed")
                    prefix = top
                    continue
                if not member.isfile():
                    kind = ("a link" if member.issym() or member.islnk() else "not a plain file")
                    raise UploadError(f"archive member {member.name!r}: {kind}; refused")
                if prefix is None and "/" in member.name:
                    prefix = member.name.split("/")[0]
                name = _member_name(member.name, prefix)
                if name in names:
                    raise UploadError(f"archive member {name!r} appears twice")
                if member.size > limits.member:
                    raise UploadError(f"archive member {name!r}: {member.size} bytes, over the "
                                      f"limit of {limits.member}")
                source = archive.extractfile(member)
                assert source is not None
                with open(target / name, "xb") as out:
                    while chunk := source.read(1 << 16):
                        total += len(chunk)
                        if total > limits.unpacked:
                            raise UploadError(
                                f"archive unpacks to more than {limits.unpacked} bytes")
                        out.write(chunk)
                names.append(name)
        except (tarfile.TarError, EOFError, OSError, ValueError) as exc:
            if isinstance(exc, UploadError):
                raise
            raise UploadError(f"damaged tar archive: {exc}") from None
    if not names:
        raise UploadError("the archive holds no files")
    return names


def pack_race(directory: pathlib.Path, skip: tuple[str, ...] = ()) -> bytes:
    """A gzip tar archive of a race directory's plain files but those named in
    `skip` (what `korvo-league submit` uploads). Deterministic: sorted names,
    no owners, time 0."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for path in sorted(directory.iterdir()):
            if path.is_symlink() or not path.is_file() or path.name in skip:
                continue
            info = tarfile.TarInfo(path.name)
            data = path.read_bytes()
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    return gzip.compress(buf.getvalue(), mtime=0)
