# SPDX-License-Identifier: MIT
import mmap
from typing import NamedTuple, Optional, Union

# What the buffer protocol gives the calls (collections.abc.Buffer from Python 3.12 on).
_Buffer = Union[bytes, bytearray, memoryview, mmap.mmap]

__version__: str
__all__: list[str]

class Error(Exception):
    code: int
    offset: Optional[int]

class Info(NamedTuple):
    block_offset: int
    block_size: int
    unpacked_size: int

def info(data: _Buffer) -> Info: ...
def unpack(data: _Buffer, /) -> bytes: ...
def unpack_into(data: _Buffer, out: Union[bytearray, memoryview, mmap.mmap], /) -> int: ...
def unpack_bound(block_size: int, /) -> int: ...
def pack(data: _Buffer, level: int = 6, template: Optional[_Buffer] = None) -> bytes: ...
