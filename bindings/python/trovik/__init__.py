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
        f.seek(50 << 20)                              # seekable: after the first seek, any costs ~1 MiB
    with trovik.open("notes.pak", "rt", encoding="utf-8") as f:
        for line in f:                                # lines from a buffer in C
            pass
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
import operator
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
_BUFFER_SIZE = 1 << 16  # what lines and small reads are served from
_LARGEST_READ = 1 << 20  # a read of more is made in pieces of this, as the bytes come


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


class _Reader(io.RawIOBase):
    """The raw stream under a PackedFile: the block read in pieces and decoded into the reads.

    A seek backward, or forward past what is decoded, starts again from the index's mark at or
    below its target (see StreamDecoder.rewind), so it decodes at most about 1 MiB once the index
    holds that part of the file; the index is kept from the first seek on (16 KiB a MiB).
    """

    def __init__(self, file, name, close_file: bool):
        self._file, self._close_file, self._spool, self.name = file, close_file, None, name
        self._decoder = None
        if not (hasattr(file, "seekable") and file.seekable()):
            # The trailer comes last: a stream (or an object with read() alone, as gzip.open
            # takes one) is first kept in an unnamed file (in TMPDIR).
            self._spool = tempfile.TemporaryFile()
        try:
            self._open(self._spool or file)
        except BaseException:
            # Its descriptor goes now, not when the exception (which holds this frame) does.
            if self._spool is not None:
                self._spool.close()
            raise

    def _open(self, file) -> None:
        if file is self._spool:
            shutil.copyfileobj(self._file, file, 1 << 20)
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

    def _decode(self, out) -> int:
        """Decodes into out (a buffer, or a count of bytes to pass over), reading the block as
        needed: the bytes stored, 0 only at the end."""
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

    def seekable(self) -> bool:
        self._check_open()
        return True

    def readinto(self, b) -> int:
        self._check_open()
        with memoryview(b) as view, view.cast("B") as out:
            return self._decode(out)

    def readall(self) -> bytes:
        self._check_open()
        parts = []
        while part := self.read(_LARGEST_READ):  # a fault raises: what came before it is not the rest
            parts.append(part)
        return b"".join(parts)

    def tell(self) -> int:
        self._check_open()
        return self._decoder.position

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._check_open()
        offset = operator.index(offset)
        if whence == io.SEEK_CUR:
            offset += self._decoder.position
        elif whence == io.SEEK_END:
            offset += self.info.unpacked_size
        elif whence != io.SEEK_SET:
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % (whence,))
        if offset < 0:
            raise ValueError("negative seek position %d" % offset)
        fed = self._decoder.rewind(offset)
        if fed is not None:
            self._source.seek(self.info.block_offset + fed)
            self._left, self._piece = self.info.block_size - fed, memoryview(b"")
        # Past the end the position stays at the end, as in gzip.
        while (left := offset - self._decoder.position) > 0 and self._decode(left):
            pass
        return self._decoder.position

    def fileno(self) -> int:
        self._check_open()
        return self._file.fileno()

    def close(self) -> None:
        if not self.closed:
            try:
                if self._spool is not None:
                    self._spool.close()
                if self._close_file:
                    self._file.close()
            finally:
                self._decoder = None
                super().close()


_buffered_read = io.BufferedReader.read
_buffered_read1 = io.BufferedReader.read1


class PackedFile(io.BufferedReader):
    """A packed file read as the bytes it unpacks to (trovik.open makes one), as gzip.open's file.

    A read decodes as far as it needs; lines, peek and small reads come from a buffer of 64 KiB.
    seek and tell work in unpacked bytes. A data fault raises trovik.Error (trovik.TruncatedError
    where the data ends too soon) on the read that reaches it, and on every read after it; a read
    of the rest never returns the bytes before a fault as if they were all. info is the file's
    Info, name the path or the file object's name, mode "rb".
    """

    mode = "rb"

    def __init__(self, raw: _Reader):
        super().__init__(raw, _BUFFER_SIZE)

    @property
    def info(self) -> Info:
        return self.raw.info

    def read(self, size=-1) -> bytes:
        if size is not None and size > _LARGEST_READ:
            # In pieces: memory follows the bytes there are, not the size asked for.
            parts, left = [], size
            while left > 0 and (part := _buffered_read(self, min(left, _LARGEST_READ))):
                parts.append(part)
                left -= len(part)
            return b"".join(parts)
        return _buffered_read(self, size)

    def read1(self, size=-1) -> bytes:
        return _buffered_read1(self, size if size is None or size <= _LARGEST_READ else _LARGEST_READ)

    def __repr__(self) -> str:
        return "<trovik.PackedFile name=%r mode='rb'%s>" % (self.raw.name, " closed" if self.closed else "")


def open(file, mode: str = "rb", encoding=None, errors=None, newline=None):
    """Opens a packed file for reading its unpacked bytes, as gzip.open opens a gzip file.

    file is a path (str, bytes or os.PathLike), opened here and closed with the result, or a binary
    file object open for reading (read() is all it needs), which is left open. The whole file is the packed file: its
    trailer is its last 64 bytes, whatever its position. Its block is read in pieces and decoded as
    the reads need it, so memory stays about 1.4 MiB whatever the size; a file object that cannot
    seek (a pipe) is first copied to an unnamed temporary file, since its trailer comes last. The
    layout and the block header are checked here (trovik.Error); a damaged block raises on the read
    that reaches the fault.

    mode "rb" (or "r") gives a PackedFile; "rt" an io.TextIOWrapper over one, with encoding,
    errors and newline as io.TextIOWrapper takes them. Both can seek: the first seek starts an
    index of the decoder's state every MiB, after which a seek anywhere decodes at most about 1 MiB.
    """
    if mode not in ("r", "rb", "br", "rt", "tr"):
        if any(c in mode for c in "wax+"):
            raise ValueError("trovik.open reads only (mode %r): pack with trovik.pack or trovik.pack_file" % (mode,))
        raise ValueError("Invalid mode: %r" % (mode,))
    text = "t" in mode
    if not text:
        for argument, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
            if value is not None:
                raise ValueError("Argument '%s' not supported in binary mode" % argument)
    if isinstance(file, (str, bytes, os.PathLike)):
        source = builtins.open(file, "rb")
        name = os.fspath(file)
    elif hasattr(file, "read"):
        source = file
        name = getattr(file, "name", "")
        if not isinstance(name, (str, bytes)):
            name = ""
    else:
        raise TypeError("file must be a path or a binary file object, not %s" % type(file).__name__)
    try:
        binary = PackedFile(_Reader(source, name, source is not file))
    except BaseException:
        if source is not file:
            source.close()
        raise
    if not text:
        return binary
    try:
        wrapper = io.TextIOWrapper(binary, io.text_encoding(encoding), errors, newline)
    except BaseException:
        binary.close()
        raise
    wrapper.mode = "rt"
    return wrapper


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


def _refuse_descriptor_names(path, instead: str) -> None:
    """Refuses a name that reaches a descriptor (/dev/stdout, /dev/fd/1, /proc/self/fd/1, or a
    symlink to one): what it points at would be replaced by a rename, where the programs write
    into the descriptor. Every link of the chain is looked at before it is followed, since a link
    in /proc resolves to the file behind the descriptor (a log opened with >>)."""
    name = path
    for _ in range(41):  # as many links as the kernel follows
        folder = os.fsdecode(os.path.realpath(os.path.dirname(name) or os.curdir))
        if folder == "/proc" or folder.startswith("/proc/"):
            raise OSError(errno.EINVAL, "Names a descriptor, not a file (write %s to it instead)" % instead, path)
        if not os.path.islink(name):
            return
        name = os.path.join(os.path.dirname(name), os.readlink(name))


def _replace(dst, write, instead: str) -> None:
    """Calls write(fd) on a new file beside dst and renames it over dst once write has returned.
    On any failure (an exception from write included) the new file is removed and dst kept.
    Errors of the new file name dst; a name that cannot be replaced is refused with instead, the
    bytes the caller may write there itself."""
    path = os.fspath(dst)
    _refuse_descriptor_names(path, instead)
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
        raise OSError(errno.EOPNOTSUPP, "Not a regular file (write %s to it instead)" % instead, dst)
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
        except PermissionError as e:
            # dst itself may well be writable: say that its folder is what refuses.
            raise PermissionError(e.errno, "%s (the new file is made in dst's folder first)" % e.strerror,
                                  dst) from None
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
    The new file is 0600 until it is whole, then gets its mode. A dst ending in a slash is a
    directory (IsADirectoryError), as the shell's > takes it; errors name dst.

    What the trovik program keeps and this call does not: dst's owner, group, extended attributes
    (ACLs) and inode flags; the other names of a
    file with several hard links (they keep the old content); a dst that this process may write in
    a folder that it may not (PermissionError, since the new file is made beside dst, where the
    program writes into dst itself); and a FIFO, a device or a
    descriptor name (/dev/stdout, /dev/fd/N, /proc/self/fd/N, or a symlink to one) at dst, which
    the program writes into and this call refuses (OSError) without touching what it points at.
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

        _replace(dst, write, "what trovik.open reads")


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
    FIFO, a device or a descriptor name at dst, which the program writes into and this call
    refuses (OSError), as unpack_file does.
    """
    with builtins.open(src, "rb") as source:
        _replace(dst, lambda fd: _pack_fd(source.fileno(), fd, level, threads=threads, src_name=src, dst_name=dst),
                 "the bytes of trovik.pack")
