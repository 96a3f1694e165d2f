"""Writing files so that a crash or a failed write never leaves half of one.

Every file the package writes goes through `write_atomic`: the bytes go to a
temporary file beside the target, which is flushed to disk and renamed over
the target in one step, so the target holds either the old content or all of
the new. `write_directory` does the same for a directory of files: it is built
beside the target and renamed into place as a whole.
"""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import errno
import os
import shutil
import stat
import tempfile
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import Union

PathLike = Union[str, "os.PathLike[str]"]


def _fsync_directory(path: PathLike) -> None:
    # Makes a rename inside the directory durable; the files are complete
    # either way, so a directory that cannot be opened is left as it is.
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def write_atomic(path: PathLike, data: bytes | str, *, encoding: str = "utf-8") -> Path:
    """Writes data (bytes, or text encoded with `encoding`) to path atomically.

    Text is encoded before anything is opened, so an encoding error leaves an
    existing file as it was. An existing file keeps its permissions; a path
    naming something other than a regular file (a directory, a FIFO, a device)
    is refused with OSError; a symbolic link is followed, so the file it points
    to is replaced and the link stays. Returns the path of the file written.
    """
    payload = data.encode(encoding) if isinstance(data, str) else bytes(data)
    target = Path(os.fspath(path))
    mode = None
    try:
        st = os.stat(target)
    except FileNotFoundError:
        pass
    else:
        if not stat.S_ISREG(st.st_mode):
            raise OSError(errno.EEXIST, "exists and is not a regular file", os.fspath(target))
        mode = stat.S_IMODE(st.st_mode)
        target = Path(os.path.realpath(target))
    fd, temporary = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".tmp", dir=target.parent)
    try:
        # mkstemp creates the file 0600; give it the mode an ordinary create
        # would (or the replaced file's).
        if mode is None:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.fchmod(fd, mode)
        _write_all(fd, payload)
        os.fsync(fd)
    except BaseException:
        os.close(fd)
        os.unlink(temporary)
        raise
    os.close(fd)
    try:
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise
    _fsync_directory(target.parent)
    return target


def _exchange(a: Path, b: Path) -> bool:
    """Swaps two paths in one step (Linux renameat2 RENAME_EXCHANGE); False
    where the C library or the file system cannot."""
    name = ctypes.util.find_library("c")
    try:
        libc = ctypes.CDLL(name, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    at_fdcwd, rename_exchange = -100, 2
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                          ctypes.c_uint]
    if renameat2(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), rename_exchange) == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return False
    raise OSError(err, os.strerror(err), os.fspath(b))


@contextlib.contextmanager
def _temporary_directory_beside(target: Path) -> Iterator[Path]:
    build = Path(tempfile.mkdtemp(prefix=f".{target.name}.", suffix=".tmp", dir=target.parent))
    try:
        yield build
    finally:
        shutil.rmtree(build, ignore_errors=True)


def write_directory(path: PathLike, files: Mapping[str, bytes | str],
                    *, replaceable=lambda existing: False) -> Path:
    """Writes a directory holding exactly `files` (name: content) as a whole.

    The directory is built beside the target, every file flushed to disk, and
    renamed into place in one step; an existing directory at the target is
    swapped out and removed only after that. So the target holds either what
    it held before or all of the new files. An existing target must be an
    empty directory or one that `replaceable(path)` accepts; anything else is
    refused with OSError before a file is written. Names are plain file names.
    Returns the path written (a symbolic link at the target is followed).
    """
    target = Path(os.fspath(path))
    if os.path.islink(target):
        target = Path(os.path.realpath(target))
    for name in files:
        if not name or name in (".", "..") or "/" in name or "\0" in name:
            raise ValueError(f"not a plain file name: {name!r}")
    exists = check_directory_target(target, replaceable)
    with _temporary_directory_beside(target) as build:
        for name, data in files.items():
            payload = data.encode("utf-8") if isinstance(data, str) else bytes(data)
            fd = os.open(build / name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            try:
                _write_all(fd, payload)
                os.fsync(fd)
            finally:
                os.close(fd)
        os.chmod(build, 0o777 & ~_umask())
        _fsync_directory(build)
        if not exists:
            os.rename(build, target)
        elif not _exchange(build, target):
            # Without an exchange: the old directory steps aside, the new one
            # takes its place, and the old one is removed (as `build`).
            aside = Path(tempfile.mkdtemp(prefix=f".{target.name}.", suffix=".old",
                                          dir=target.parent))
            os.rename(target, aside)
            try:
                os.rename(build, target)
            except BaseException:
                os.rename(aside, target)
                raise
            shutil.rmtree(aside, ignore_errors=True)
        _fsync_directory(target.parent)
    return target


def _umask() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return umask


def check_directory_target(path: PathLike, replaceable=lambda existing: False) -> bool:
    """Checks that a directory can be written at path by `write_directory`,
    creating missing parent directories; returns whether something exists
    there now. Raises OSError naming the problem: a file (or a path under a
    file) in the way, a non-empty directory `replaceable` refuses, a symbolic
    link loop, a parent that cannot be written.
    """
    target = Path(os.fspath(path))
    if os.path.islink(target):
        target = Path(os.path.realpath(target))
    try:
        st = os.stat(target)
    except FileNotFoundError:
        exists = False
    else:
        exists = True
        if not stat.S_ISDIR(st.st_mode):
            raise OSError(errno.EEXIST, "exists and is not a directory", os.fspath(path))
        with os.scandir(target) as entries:
            empty = next(entries, None) is None
        if not empty and not replaceable(target):
            raise OSError(errno.ENOTEMPTY, "exists and is not a directory this writer may replace",
                          os.fspath(path))
    parent = target.parent
    os.makedirs(parent, exist_ok=True)
    # A directory is made and removed beside the target: writable, and on the
    # file system the rename into place needs.
    os.rmdir(tempfile.mkdtemp(prefix=f".{target.name}.", suffix=".probe", dir=parent))
    return exists
