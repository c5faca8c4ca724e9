# SPDX-License-Identifier: MIT
import enum
import io
import mmap
import os
from typing import BinaryIO, Callable, Literal, NamedTuple, Optional, Union, overload

# What the buffer protocol gives the calls (collections.abc.Buffer from Python 3.12 on).
_Buffer = Union[bytes, bytearray, memoryview, mmap.mmap]
_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

__version__: str
__all__: list[str]

class Code(enum.IntEnum):
    """The library's result codes (trovik.Error.code)."""
    OK = 0
    FILE_TOO_SHORT = -1
    OFFSET_PAST_END = -2
    BLOCK_TOO_SHORT = -3
    SIZE_TOO_LARGE = -4
    DATA_ENDS = -5
    COPY_BEFORE_START = -6
    OUTPUT_TOO_SMALL = -7
    BAD_LEVEL = -8
    INPUT_TOO_LARGE = -9
    OUT_OF_MEMORY = -10
    BAD_ARGUMENT = -11
    CANCELLED = -12
    STREAM_END = 1

class Error(OSError):
    """A packed file, or a call, that libtrovik refuses; str() is trovik's message."""
    code: Code
    offset: Optional[int]
    """The byte of the file at fault (DATA_ENDS, COPY_BEFORE_START), else None."""

class TruncatedError(Error, EOFError):
    """A packed file that ends too soon (FILE_TOO_SHORT, BLOCK_TOO_SHORT, DATA_ENDS)."""

class Info(NamedTuple):
    """What a packed file's trailer and block header say."""
    block_offset: int
    block_size: int
    unpacked_size: int

class PackedFile(io.BufferedReader):
    """A packed file read as the bytes it unpacks to (trovik.open makes one): seekable, with
    lines and small reads served from a buffer."""
    mode: Literal["rb"]
    @property
    def info(self) -> Info: ...
    @property
    def name(self) -> Union[str, bytes]: ...

def info(data: _Buffer) -> Info:
    """The block offset, block size and unpacked size of the whole packed file data."""
def check(data: _Buffer) -> Info:
    """The Info of data once every token is checked, without unpacking; raises as unpack would."""
def unpack(data: _Buffer, /) -> bytes:
    """The unpacked bytes of the whole packed file data."""
def unpack_into(data: _Buffer, out: Union[bytearray, memoryview, mmap.mmap], /) -> int:
    """Unpacks data into out (at least its unpacked size); returns that size."""
def unpack_bound(block_size: int, /) -> int:
    """The most bytes a packed block of block_size bytes can unpack to."""
def pack(
    data: _Buffer,
    level: int = 6,
    template: Optional[_Buffer] = None,
    *,
    threads: int = 1,
    progress: Optional[Callable[[int, int], object]] = None,
) -> bytes:
    """A whole packed file holding data; threads=0 packs on every CPU; an exception from
    progress(done, total) cancels the packing and propagates."""
@overload
def open(file: Union[_Path, BinaryIO], mode: Literal["r", "rb", "br"] = "rb", encoding: None = None,
         errors: None = None, newline: None = None) -> PackedFile:
    """Opens a packed file (a path or a binary file object) for reading its unpacked bytes,
    decoded as they are read, in bounded memory."""
@overload
def open(file: Union[_Path, BinaryIO], mode: Literal["rt", "tr"], encoding: Optional[str] = None,
         errors: Optional[str] = None, newline: Optional[str] = None) -> io.TextIOWrapper:
    """Opens a packed file for reading its unpacked bytes as text."""
def unpack_file(src: _Path, dst: _Path) -> None:
    """Unpacks the packed file src into dst, streamed; dst is replaced only once complete."""
def pack_file(src: _Path, dst: _Path, level: int = 6, *, threads: int = 1) -> None:
    """Packs the file src into the packed file dst; dst is replaced only once complete."""
