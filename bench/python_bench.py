# SPDX-License-Identifier: MIT
"""The Python package against the C call it wraps, in one run: unpack time for 64 MiB beside
trovik_unpack_file (through ctypes into a buffer made once, and into a new malloc each time) and
beside the peers zlib and a memory copy of the output; peak memory of a process that unpacks 256 MiB; four threads against
one. Not a test: it prints figures.

    PYTHONPATH=build/bindings/python /usr/bin/python3 bench/python_bench.py build/lib/libtrovik.so.1
"""
import concurrent.futures
import ctypes
import os
import subprocess
import sys
import time
import zlib

import trovik

MIB = 1 << 20


def text(size):
    """Numbered lines of prose, packing to about a quarter: copies of all lengths and literals."""
    words = b"the quick brown fox jumps over the lazy dog while a packed file waits for its block".split()
    out, i = bytearray(), 0
    while len(out) < size:
        out += b" ".join(words[(i * 7 + k) % len(words)] for k in range(5 + i % 7)) + b" %d\n" % (i * 2654435761 % 99991)
        i += 1
    return bytes(out[:size])


def best(call, runs=7):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def unpack_time(library):
    data = text(64 * MIB)
    packed = trovik.pack(data, 6)
    lib = ctypes.CDLL(library)
    lib.trovik_unpack_file.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                                       ctypes.POINTER(ctypes.c_size_t)]
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    out = ctypes.create_string_buffer(len(data))
    produced = ctypes.c_size_t()

    def c_fresh():
        p = libc.malloc(len(data))
        lib.trovik_unpack_file(packed, len(packed), p, len(data), ctypes.byref(produced))
        libc.free(p)

    reused = bytearray(len(data))
    assert trovik.unpack(packed) == data and trovik.unpack_into(packed, reused) == len(data) and reused == data
    deflated = zlib.compress(data, 6)
    view = memoryview(data)
    c = best(lambda: lib.trovik_unpack_file(packed, len(packed), out, len(data), ctypes.byref(produced)))
    rows = [
        ("C, into a new malloc", best(c_fresh), ""),
        ("trovik.unpack", best(lambda: trovik.unpack(packed)), "(a new bytes object)"),
        ("trovik.unpack_into", best(lambda: trovik.unpack_into(packed, reused)), "(a bytearray reused)"),
        ("zlib.decompress", best(lambda: zlib.decompress(deflated)), ""),
        ("memoryview.tobytes", best(view.tobytes), "(a copy of the output)"),
    ]
    print("unpack 64 MiB (%d packed bytes), best of 7:" % len(packed))
    print("  %-22s %7.1f ms   (into a buffer made once)" % ("C trovik_unpack_file", c * 1e3))
    for name, t, note in rows:
        print("  %-22s %7.1f ms   %.2f x the C call %s" % (name, t * 1e3, t / c, note))
    return data, packed


def peak_memory():
    # VmHWM is the process's own peak; ru_maxrss would keep the parent's across exec.
    child = r"""
import re, sys, trovik
def peak():
    return int(re.search(r"VmHWM:\s+(\d+)", open("/proc/self/status").read()).group(1))
packed = open(sys.argv[1], "rb").read()
before = peak()
out = trovik.unpack(packed)
print(len(packed), len(out), before, peak())
"""
    path = "/tmp/trovik_python_bench.pak"
    with open(path, "wb") as f:
        f.write(trovik.pack(text(256 * MIB), 1))
    try:
        result = subprocess.run([sys.executable, "-c", child, path], capture_output=True, text=True, check=True)
    finally:
        os.remove(path)
    packed_size, size, before, peak = map(int, result.stdout.split())
    print("unpack 256 MiB in a process of its own (%d packed bytes):" % packed_size)
    print("  peak resident %.1f MiB: %.1f MiB before the call (interpreter and packed file), %.1f MiB more"
          " for an output of %.1f MiB" % (peak / 1024, before / 1024, (peak - before) / 1024, size / MIB))


def threads(data, packed):
    ones = best(lambda: [trovik.unpack(packed) for _ in range(4)], runs=3)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        fours = best(lambda: list(pool.map(trovik.unpack, [packed] * 4)), runs=3)
    big = data[: 8 * MIB]
    pack_one = best(lambda: [trovik.pack(big, 6) for _ in range(4)], runs=3)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        pack_four = best(lambda: list(pool.map(lambda d: trovik.pack(d, 6), [big] * 4)), runs=3)
    print("four calls on one thread against four threads (%d CPUs):" % os.cpu_count())
    print("  unpack 64 MiB   %7.1f ms  %7.1f ms   %.2f x" % (ones * 1e3, fours * 1e3, ones / fours))
    print("  pack 8 MiB      %7.1f ms  %7.1f ms   %.2f x" % (pack_one * 1e3, pack_four * 1e3, pack_one / pack_four))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python_bench.py LIBTROVIK_SO")
    print("trovik", trovik.__version__, "on Python", sys.version.split()[0])
    data, packed = unpack_time(sys.argv[1])
    peak_memory()
    threads(data, packed)
