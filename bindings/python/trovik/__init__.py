# SPDX-License-Identifier: MIT
"""Packed files from Python, on libtrovik.

    import trovik
    packed = open("game.pak", "rb").read()
    data = trovik.unpack(packed)                      # bytes
    out = bytearray(trovik.info(packed).unpacked_size)
    trovik.unpack_into(packed, out)                   # into a buffer of the caller's, reused
    again = trovik.pack(data, level=9, template=packed)
    offset, block_size, unpacked_size = trovik.info(packed)

unpack and pack take any bytes-like object (bytes, bytearray, memoryview, mmap) and return
bytes; both release the GIL while the library works, so threads run them at once. A file whose
unpacked size is more than its block can produce (unpack_bound) is refused without allocating
that size. Faults raise trovik.Error, whose str() is trovik's own message; a level that is not
an int from 1 to 9 raises ValueError.
"""

from typing import NamedTuple

from ._trovik import Error, unpack, unpack_bound, unpack_into
from ._trovik import info as _info
from ._trovik import pack as _pack
from ._trovik import version as __version__

__all__ = ["Error", "Info", "info", "pack", "unpack", "unpack_bound", "unpack_into"]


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


def pack(data, level: int = 6, template=None) -> bytes:
    """A whole packed file holding data, at a level from 1 (fastest) to 9 (smallest).

    Without a template the block offset is 0 and the trailer zero; with one (a packed file) the
    new file keeps its leading bytes, its block offset and its trailer, so only the block differs.
    """
    return _pack(data, level, template)
