# SPDX-License-Identifier: MIT
"""Packed files from Python, on libtrovik.

    import trovik
    packed = open("game.pak", "rb").read()
    data = trovik.unpack(packed)                      # bytes
    out = bytearray(trovik.info(packed).unpacked_size)
    trovik.unpack_into(packed, out)                   # into a buffer of the caller's, reused
    again = trovik.pack(data, level=9, template=packed, threads=0)
    offset, block_size, unpacked_size = trovik.check(packed)   # every token checked, nothing unpacked

    with trovik.open("game.pak") as f:                # read as it is decoded, in bounded memory
        first = f.read(100)
    trovik.unpack_file("game.pak", "game.bin")        # paths, streamed, dst replaced when complete
    trovik.pack_file("game.bin", "game.pak", level=9)

unpack, check and pack take any bytes-like object (bytes, bytearray, memoryview, mmap) and
return bytes; every call releases the GIL while the library works, so threads run them at once.
A file whose unpacked size is more than its block can produce (unpack_bound) is refused without
allocating that size. Faults raise trovik.Error, an OSError whose str() is trovik's own message and
whose code is a trovik.Code; a file that ends too soon raises trovik.TruncatedError, which is also
an EOFError (as a cut gzip file's error is). A level that is not an int from 1 to 9 raises
ValueError.

trovik.Code names the library's result codes. Those of a damaged or foreign packed file, in the
order a reader meets them: FILE_TOO_SHORT, OFFSET_PAST_END, BLOCK_TOO_SHORT, SIZE_TOO_LARGE,
DATA_ENDS and COPY_BEFORE_START (these two with Error.offset, the byte of the file at fault).
Those of a call: OUTPUT_TOO_SMALL (unpack_into's buffer), INPUT_TOO_LARGE (pack of more than
2**31 - 1 bytes), CANCELLED (the progress callable raised; its exception is what propagates).
"""

import builtins
import errno
import io
import os
import secrets
import shutil
import stat
import tempfile
import threading
from typing import NamedTuple

from ._trovik import Code, Error, TruncatedError, unpack, unpack_bound, unpack_into
from ._trovik import StreamDecoder as _StreamDecoder
from ._trovik import block_offset as _block_offset
from ._trovik import check as _check
from ._trovik import info as _info
from ._trovik import pack as _pack
from ._trovik import pack_fd as _pack_fd
from ._trovik import version as __version__

__all__ = ["Code", "Error", "Info", "PackedFile", "TruncatedError", "check", "info", "open", "pack", "pack_file",
           "unpack", "unpack_bound", "unpack_file", "unpack_into"]

_TRAILER_SIZE = 64
_PIECE = 1 << 18  # packed bytes read at a time


class Info(NamedTuple):
    """What a packed file's trailer and block header say."""

    block_offset: int
    """Where the packed block begins."""
    block_size: int
    """From there to the end of the file, the trailer included."""
    unpacked_size: int


def info(data) -> Info:
    """The block offset, block size and unpacked size of the whole packed file data."""
    return Info(*_info(data))


def check(data) -> Info:
    """The Info of the whole packed file data once every token of it is checked, without unpacking
    it (as trovik-info does); raises trovik.Error with the fault and its offset as unpack would."""
    return Info(*_check(data))


def pack(data, level: int = 6, template=None, *, threads: int = 1, progress=None) -> bytes:
    """A whole packed file holding data, at a level from 1 (fastest) to 9 (smallest).

    Without a template the block offset is 0 and the trailer zero; with one (a packed file) the
    new file keeps its leading bytes, its block offset and its trailer, so only the block differs.
    threads packs on that many threads, 0 meaning one for each CPU the process may run on; the
    bytes are the same for every count. progress(done, total), when given, is called on the calling
    thread after each segment of about 1 MiB with the input bytes packed so far (the last call has
    done == total); an exception from it cancels the packing and propagates, as does a
    KeyboardInterrupt while packing.
    """
    return _pack(data, level, template, threads=threads, progress=progress)


def _read_exactly(file, n: int) -> bytes:
    data = file.read(n)
    while 0 < len(data) < n:
        more = file.read(n - len(data))
        if not more:
            break
        data += more
    return data


class PackedFile(io.BufferedIOBase):
    """A packed file read as the bytes it unpacks to (trovik.open makes one).

    A read decodes as far as it needs. A data fault raises trovik.Error on the read that reaches
    it: a read that gets bytes before the fault returns them, and the next read raises (and every
    one after it). info is the file's Info; name the path or the file object's name.
    """

    def __init__(self, file, name, close_file: bool):
        # Reads from several threads take turns, as on a buffered file: each gets whole pieces.
        self._lock = threading.RLock()
        self._file, self._close_file, self._spool, self.name = file, close_file, None, name
        self._ahead, self._taken = b"", 0  # what peek decoded and the reads have not taken yet
        if not file.seekable():
            # The trailer comes last: a stream is first kept in an unnamed file (in TMPDIR).
            self._spool = tempfile.TemporaryFile()
            shutil.copyfileobj(file, self._spool, 1 << 20)
            file = self._spool
        end = file.seek(0, io.SEEK_END)
        file.seek(max(0, end - _TRAILER_SIZE))
        offset = _block_offset(end, _read_exactly(file, min(end, _TRAILER_SIZE)))
        file.seek(offset)
        head = _read_exactly(file, min(4, end - offset))
        self._decoder = _StreamDecoder(offset, head, end - offset <= 4)
        self.info = Info(offset, end - offset, self._decoder.unpacked_size)
        self._source = file
        self._left = end - offset - len(head)  # block bytes not yet read
        self._piece = memoryview(b"")

    def _decode(self, out: memoryview) -> int:
        """Decodes into out, reading the block as needed: the bytes stored, 0 only at the end."""
        while True:
            if not self._piece and self._left > 0:
                data = self._source.read(min(_PIECE, self._left))
                # A file cut short since it was opened: its end comes early, as the decoder sees it.
                self._left = self._left - len(data) if data else 0
                self._piece = memoryview(data)
            stored, used, done = self._decoder.decode_into(self._piece, self._left == 0, out)
            self._piece = self._piece[used:]
            if stored or done or not out:
                return stored

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def readable(self) -> bool:
        self._check_open()
        return True

    def readinto(self, b) -> int:
        with self._lock:
            return self._readinto(b)

    def _readinto(self, b) -> int:
        self._check_open()
        out = memoryview(b).cast("B")
        if len(out) < 1 << 16 and self._taken == len(self._ahead):
            self.peek()  # small reads are served from a piece decoded ahead
        got = min(len(out), len(self._ahead) - self._taken)
        out[:got] = self._ahead[self._taken : self._taken + got]
        self._taken += got
        try:
            while got < len(out) and (n := self._decode(out[got:])):
                got += n
        except Error:
            if not got:
                raise  # else the next read raises it: the decoder keeps its fault
        return got

    def readinto1(self, b) -> int:
        return self.readinto(b)

    def read(self, size: int | None = -1) -> bytes:
        with self._lock:
            return self._read(size)

    def _read(self, size: int | None) -> bytes:
        if size is None or size < 0 or size > 1 << 20:
            # In pieces: memory follows the bytes there are, not the size asked for.
            parts, left = [], -1 if size is None or size < 0 else size
            try:
                while left != 0 and (part := self.read(1 << 20 if left < 0 else min(left, 1 << 20))):
                    parts.append(part)
                    left -= len(part) if left > 0 else 0
            except Error:
                if not parts or left < 0:
                    raise  # the rest of the file was asked for: what came before the fault is not it
            return b"".join(parts)
        out = bytearray(size)
        return bytes(out[: self.readinto(out)])

    def read1(self, size: int = -1) -> bytes:
        return self.read(size if size >= 0 else 1 << 20)

    def peek(self, size: int = 0) -> bytes:
        with self._lock:
            return self._peek()

    def _peek(self) -> bytes:
        self._check_open()
        if self._taken == len(self._ahead):
            out = bytearray(1 << 16)
            self._ahead, self._taken = bytes(out[: self._decode(memoryview(out))]), 0
        return self._ahead[self._taken :]

    def close(self) -> None:
        with self._lock:
            self._close()

    def _close(self) -> None:
        if not self.closed:
            try:
                if self._spool is not None:
                    self._spool.close()
                if self._close_file:
                    self._file.close()
            finally:
                self._decoder = None
                super().close()


def open(file) -> PackedFile:
    """Opens a packed file for reading its unpacked bytes, as gzip.open opens a gzip file.

    file is a path (str, bytes or os.PathLike), opened here and closed with the result, or a binary
    file object open for reading, which is left open. The whole file is the packed file: its
    trailer is its last 64 bytes, whatever its position. Its block is read in pieces and decoded as
    the reads need it, so memory stays about 1.3 MiB whatever the size; a file object that cannot
    seek (a pipe) is first copied to an unnamed temporary file, since its trailer comes last. The
    layout and the block header are checked here (trovik.Error); a damaged block raises on the read
    that reaches the fault.
    """
    if isinstance(file, (str, bytes, os.PathLike)):
        source, name = builtins.open(file, "rb"), file
    elif hasattr(file, "read"):
        source, name = file, getattr(file, "name", None)
    else:
        raise TypeError("file must be a path or a binary file object, not %s" % type(file).__name__)
    try:
        return PackedFile(source, name, source is not file)
    except BaseException:
        if source is not file:
            source.close()
        raise


def _may_keep_set_id() -> bool:
    """Whether this process holds CAP_FSETID, with which a write keeps a file's set-ID bits."""
    try:
        with builtins.open("/proc/self/status", "rb") as status:
            for line in status:
                if line.startswith(b"CapEff:"):
                    return (int(line.split()[1], 16) >> 4) & 1 == 1  # CAP_FSETID is capability 4
    except (OSError, ValueError, IndexError):
        pass
    return os.geteuid() == 0


def _umask() -> int:
    """This process's umask, read without setting it (os.umask would change it for every thread)."""
    try:
        with builtins.open("/proc/self/status", "rb") as status:
            for line in status:
                if line.startswith(b"Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _mode_after_write(old, new) -> int:
    """The mode bits of old (a stat) for the new file (new, its stat), as a write by this process
    into old would leave them: the set-ID bits of an owner or group the new file does not have are
    dropped (they would make attacker-chosen bytes run as this process's user), and without
    CAP_FSETID a write clears set-user-ID, and set-group-ID where the group may execute or this
    process is not in the file's group."""
    mode = stat.S_IMODE(old.st_mode)
    if new.st_uid != old.st_uid:
        mode &= ~stat.S_ISUID
    if new.st_gid != old.st_gid:
        mode &= ~stat.S_ISGID
    if mode & (stat.S_ISUID | stat.S_ISGID) and not _may_keep_set_id():
        mode &= ~stat.S_ISUID
        if mode & stat.S_IXGRP or (old.st_gid != os.getegid() and old.st_gid not in os.getgroups()):
            mode &= ~stat.S_ISGID
    return mode


def _naming(error: OSError, dst) -> OSError:
    """error as the same OSError about dst: the new file beside it is no name the caller knows."""
    return OSError(error.errno, error.strerror, dst)


def _refuse_descriptor_names(path) -> None:
    """Refuses a name that reaches a descriptor (/dev/stdout, /dev/fd/1, /proc/self/fd/1, or a
    symlink to one): what it points at would be replaced by a rename, where the programs write
    into the descriptor. Every link of the chain is looked at before it is followed, since a link
    in /proc resolves to the file behind the descriptor (a log opened with >>)."""
    name = path
    for _ in range(41):  # as many links as the kernel follows
        folder = os.path.realpath(os.path.dirname(name) or os.curdir)
        in_proc = folder in ("/proc", b"/proc") or folder.startswith("/proc/" if isinstance(folder, str) else b"/proc/")
        if in_proc:
            raise OSError(errno.EINVAL, "Names a descriptor, not a file (write to it through trovik.open instead)",
                          path)
        if not os.path.islink(name):
            return
        name = os.path.join(os.path.dirname(name), os.readlink(name))


def _replace(dst, write) -> None:
    """Calls write(fd) on a new file beside dst and renames it over dst once write has returned.
    On any failure (an exception from write included) the new file is removed and dst kept.
    Errors of the new file name dst."""
    path = os.fspath(dst)
    _refuse_descriptor_names(path)
    target = os.path.realpath(path)  # a symlink at dst stays a link; its target is replaced
    try:
        old = os.stat(path)
    except FileNotFoundError:
        old = None
    except OSError as e:
        raise _naming(e, dst) from None
    if path.endswith("/" if isinstance(path, str) else b"/"):
        # As the shell's > takes it: a name ending in a slash names a directory.
        if old is not None and not stat.S_ISDIR(old.st_mode):
            raise NotADirectoryError(errno.ENOTDIR, "Not a directory", dst)
        raise IsADirectoryError(errno.EISDIR, "Is a directory", dst)
    if old is not None and stat.S_ISDIR(old.st_mode):
        raise IsADirectoryError(errno.EISDIR, "Is a directory", dst)
    if old is not None and not stat.S_ISREG(old.st_mode):
        raise OSError(errno.EOPNOTSUPP, "Not a regular file (write it through trovik.open instead)", dst)
    folder = os.path.dirname(target)
    while True:
        name = ".trovik-" + secrets.token_hex(4)
        temporary = os.path.join(folder, os.fsencode(name) if isinstance(target, bytes) else name)
        try:
            # The owner's alone until whole: no other user may read or change the bytes meanwhile.
            fd = os.open(temporary, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
            break
        except FileExistsError:
            continue
        except OSError as e:
            raise _naming(e, dst) from None
    try:
        try:
            write(fd)
            # Then dst's mode, or for a new name 0666 less the umask, as the shell's > gives it.
            os.fchmod(fd, _mode_after_write(old, os.fstat(fd)) if old is not None else 0o666 & ~_umask())
        finally:
            os.close(fd)
        try:
            os.replace(temporary, target)
        except OSError as e:
            raise _naming(e, dst) from None
    except BaseException:
        os.unlink(temporary)
        raise


def unpack_file(src, dst) -> None:
    """Unpacks the packed file at path src into the file at path dst (str, bytes or os.PathLike).

    The block is read and decoded in pieces, in bounded memory whatever the sizes. The bytes go to
    a new file beside dst (.trovik-XXXXXXXX), which replaces dst only once complete; an existing
    dst's mode is kept as a write by this process would leave it, and a symlink at dst stays a link
    whose target is replaced. A call that fails (trovik.Error, OSError, an interrupt) leaves dst as
    it was and removes the new file.

    The new file is this process's, as any new file: a set-user-ID or set-group-ID bit is kept
    only where the new file has that owner or group and a write by this process would keep it
    (without CAP_FSETID a write clears set-user-ID, and set-group-ID where the group may execute).
    What the trovik program keeps and this call does not: dst's owner, group, extended attributes
    (ACLs) and inode flags; the other names of a
    file with several hard links (they keep the old content); and a FIFO or device at dst, which
    the program writes into and this call refuses (OSError) without touching.
    """
    with open(src) as f:

        def write(fd):
            buffer = bytearray(1 << 20)
            view = memoryview(buffer)
            while n := f.readinto(buffer):
                done = 0
                while done < n:
                    try:
                        done += os.write(fd, view[done:n])
                    except OSError as e:
                        raise _naming(e, dst) from None

        _replace(dst, write)


def pack_file(src, dst, level: int = 6, *, threads: int = 1) -> None:
    """Packs the file at path src into a packed file at path dst (str, bytes or os.PathLike), at a
    level from 1 (fastest) to 9 (smallest) on threads threads (0: one for each CPU), the same
    bytes as pack(open(src, "rb").read(), level) gives.

    src is read to its end in pieces of 1 MiB (a FIFO or /dev/stdin too) and the packed bytes
    written as the segments are done, the block's size last, so memory is bounded whatever the
    sizes: a few MiB a thread. They go to a new file beside dst (.trovik-XXXXXXXX), which replaces
    dst only once complete; an existing dst's mode is kept as unpack_file keeps it, and a symlink
    at dst stays a link whose target is replaced. A call that fails (trovik.Error, OSError, an
    interrupt) leaves dst as it was and removes the new file.

    What the trovik-pack program keeps and this call does not: dst's owner, group, extended
    attributes (ACLs) and inode flags; the other names of a file with several hard links; and a
    FIFO or device at dst, which the program writes into and this call refuses (OSError).
    """
    with builtins.open(src, "rb") as source:
        _replace(dst, lambda fd: _pack_fd(source.fileno(), fd, level, threads=threads, src_name=src, dst_name=dst))
