# SPDX-License-Identifier: MIT
"""Packed files from Python, through libtrovik with ctypes: no compiler needed.

    import trovik
    data = trovik.unpack(open("game.pak", "rb").read())
    packed = trovik.pack(data, level=9, template=open("game.pak", "rb").read())
    offset, block_size, unpacked_size = trovik.info(packed)

The library is found from the TROVIK_LIBRARY environment variable (a path to libtrovik.so.1),
else beside this module's installed place (<libdir>/python3/dist-packages/trovik), else on the
system's library path.
"""

import ctypes
import os
from collections import namedtuple

__all__ = ["Error", "Info", "info", "pack", "unpack"]

_SONAME = "libtrovik.so.1"


def _load():
    candidates = []
    if os.environ.get("TROVIK_LIBRARY"):
        candidates.append(os.environ["TROVIK_LIBRARY"])
    libdir = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
    candidates.append(os.path.join(libdir, _SONAME))
    candidates.append(_SONAME)
    failures = []
    for path in candidates:
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            failures.append(str(e))
    raise ImportError("libtrovik not found: " + "; ".join(failures))


_lib = _load()
_size_t = ctypes.c_size_t
_p = ctypes.c_void_p


class _info_struct(ctypes.Structure):
    _fields_ = [("block_offset", ctypes.c_uint64), ("block_size", ctypes.c_uint64), ("unpacked_size", ctypes.c_uint64),
                ("reserved", ctypes.c_uint64 * 5)]


_lib.trovik_result_text.restype = ctypes.c_char_p
_lib.trovik_result_text.argtypes = [ctypes.c_int]
_lib.trovik_file_info.restype = ctypes.c_int
_lib.trovik_file_info.argtypes = [ctypes.c_char_p, _size_t, ctypes.POINTER(_info_struct)]
_lib.trovik_unpack_file.restype = ctypes.c_int
_lib.trovik_unpack_file.argtypes = [ctypes.c_char_p, _size_t, _p, _size_t, ctypes.POINTER(_size_t)]
_lib.trovik_check_file.restype = ctypes.c_int
_lib.trovik_check_file.argtypes = [ctypes.c_char_p, _size_t, ctypes.POINTER(ctypes.c_uint64)]
_lib.trovik_pack_file_bound.restype = _size_t
_lib.trovik_pack_file_bound.argtypes = [_size_t, _size_t]
_lib.trovik_pack_file.restype = ctypes.c_int
_lib.trovik_pack_file.argtypes = [ctypes.c_char_p, _size_t, ctypes.c_int, ctypes.c_char_p, _size_t, _p, _size_t,
                                  ctypes.POINTER(_size_t)]

_AT_BYTE = (-5, -6)  # faults that trovik reports with the byte at fault


class Error(Exception):
    """A packed file, or a call, that libtrovik refuses. str(e) is trovik's message; code is the
    library's result code and offset the byte at fault where the message names one."""

    def __init__(self, code, offset=None, message=None):
        self.code = code
        self.offset = offset
        text = message or _lib.trovik_result_text(code).decode()
        if offset is not None:
            text += " at byte %d" % offset
        super().__init__(text)


Info = namedtuple("Info", "block_offset block_size unpacked_size")


def _bytes(data, what):
    if isinstance(data, (bytearray, memoryview)):
        return bytes(data)
    if not isinstance(data, bytes):
        raise TypeError("%s must be bytes-like, not %s" % (what, type(data).__name__))
    return data


def _file_info(data):
    result = _info_struct()
    code = _lib.trovik_file_info(data, len(data), ctypes.byref(result))
    if code == -2:  # the offset is part of the message
        raise Error(code, message="block offset %d lies beyond the end of the packed file" % result.block_offset)
    if code == -4:
        raise Error(code, message="unpacked size %d is too large" % result.unpacked_size)
    if code != 0:
        raise Error(code)
    return Info(result.block_offset, result.block_size, result.unpacked_size)


def info(data):
    """(block_offset, block_size, unpacked_size) of a whole packed file."""
    return _file_info(_bytes(data, "data"))


def unpack(data):
    """The unpacked bytes of a whole packed file."""
    data = _bytes(data, "data")
    size = _file_info(data).unpacked_size
    out = ctypes.create_string_buffer(max(size, 1))
    produced = _size_t()
    code = _lib.trovik_unpack_file(data, len(data), out, size, ctypes.byref(produced))
    if code != 0:
        offset = None
        if code in _AT_BYTE:
            at = ctypes.c_uint64()
            _lib.trovik_check_file(data, len(data), ctypes.byref(at))
            offset = at.value
        raise Error(code, offset)
    return out.raw[:produced.value]


def pack(data, level=6, template=None):
    """A whole packed file holding data, at a level from 1 (fastest) to 9 (smallest), laid out
    like the packed file template when one is given."""
    data = _bytes(data, "data")
    template = None if template is None else _bytes(template, "template")
    if not isinstance(level, int) or isinstance(level, bool):
        raise TypeError("level must be an int")
    template_size = 0 if template is None else len(template)
    capacity = _lib.trovik_pack_file_bound(len(data), template_size)
    out = ctypes.create_string_buffer(capacity)
    written = _size_t()
    code = _lib.trovik_pack_file(data, len(data), level, template, template_size, out, capacity,
                                 ctypes.byref(written))
    if code != 0:
        raise Error(code)
    return out.raw[:written.value]
