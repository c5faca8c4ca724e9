# SPDX-License-Identifier: MIT
"""The Python package against the C call it wraps, in one run: unpack time for 64 MiB beside
trovik_unpack_file (through ctypes into a buffer made once, and into a new malloc each time) and
beside the peers zlib and a memory copy of the output; peak memory of a process that unpacks 256 MiB; four threads against
one; trovik.open against gzip.open on 16 MiB of text (lines, small and large reads); the cost of a seek in
192 MiB against a sequential read of 1 MiB. Not a test: it prints figures.

    PYTHONPATH=build/bindings/python /usr/bin/python3 bench/python_bench.py build/lib/libtrovik.so.1
"""
import concurrent.futures
import ctypes
import gzip
import io
import os
import random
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


def reading_like_gzip():
    """trovik.open against gzip.open on the same 16 MiB of text, files on disk, best of 5: lines,
    small reads, large reads, and lines in text mode."""
    data = text(16 * MIB)
    paths = {gzip.open: "/tmp/trovik_python_bench.gz", trovik.open: "/tmp/trovik_python_bench.pak"}
    with open(paths[gzip.open], "wb") as f:
        f.write(gzip.compress(data, 6))
    with open(paths[trovik.open], "wb") as f:
        f.write(trovik.pack(data, 6))

    def lines(opener, mode="rb"):
        with opener(paths[opener], mode) as f:
            for _ in f:
                pass

    def reads(opener, size):
        with opener(paths[opener]) as f:
            while f.read(size):
                pass

    def check(opener):
        with opener(paths[opener]) as f:
            assert list(f) == data.splitlines(keepends=True)
        with opener(paths[opener]) as f:
            assert b"".join(iter(lambda: f.read(100), b"")) == data

    cases = [("for line in f", lambda o: lines(o)), ("read(100) loop", lambda o: reads(o, 100)),
             ("read(1 MiB) loop", lambda o: reads(o, MIB)), ("for line in f, mode rt", lambda o: lines(o, "rt"))]
    try:
        for opener in paths:
            check(opener)
        print("reading 16 MiB of text from a file, best of 5 (trovik / gzip: below 1 is faster):")
        for name, case in cases:
            g, t = best(lambda: case(gzip.open), runs=5), best(lambda: case(trovik.open), runs=5)
            print("  %-24s gzip %7.1f ms   trovik %7.1f ms   %.2f x" % (name, g * 1e3, t * 1e3, t / g))
    finally:
        for path in paths.values():
            os.remove(path)


def seek_cost():
    """What a seek costs in a 192 MiB file: the first seek to the end (which decodes the whole
    file once and keeps the index), then seeks to random offsets, each followed by a read of 100
    bytes, against a sequential read of 1 MiB and against gzip's seek back."""
    data = text(192 * MIB)
    path = "/tmp/trovik_python_bench_seek.pak"
    with open(path, "wb") as f:
        f.write(trovik.pack(data, 1, threads=0))
    gz = gzip.compress(data[: 32 * MIB], 1)
    try:
        def first_mib():
            with trovik.open(path) as f:
                f.read(MIB)

        one_mib = best(first_mib, runs=7)
        chosen = random.Random(192)
        targets = [chosen.randrange(len(data)) for _ in range(500)]
        with trovik.open(path) as f:
            start = time.perf_counter()
            f.seek(0, io.SEEK_END)
            first = time.perf_counter() - start
            times = []
            for target in targets:
                start = time.perf_counter()
                f.seek(target)
                got = f.read(100)
                times.append(time.perf_counter() - start)
                assert got == data[target : target + 100]
            marks = f.raw._decoder.marks
        times.sort()
        with gzip.open(io.BytesIO(gz)) as f:
            f.seek(0, io.SEEK_END)
            start = time.perf_counter()
            f.seek(16 * MIB)
            f.read(100)
            gzip_back = time.perf_counter() - start
        print("seek in 192 MiB of text (%d packed bytes, %d marks in the index):" % (os.path.getsize(path), marks))
        print("  the first seek, to the end (decodes it all once): %7.1f ms" % (first * 1e3))
        print("  open and read the first 1 MiB:                    %7.2f ms" % (one_mib * 1e3))
        print("  then seek and read(100), 500 random offsets: median %.2f ms, 99th %.2f ms, most %.2f ms"
              % (times[250] * 1e3, times[494] * 1e3, times[-1] * 1e3))
        print("    = %.2f, %.2f, %.2f x the first 1 MiB's read" % (times[250] / one_mib, times[494] / one_mib,
                                                                    times[-1] / one_mib))
        print("  gzip, seek back to 16 MiB in 32 MiB:             %7.1f ms" % (gzip_back * 1e3))
    finally:
        os.remove(path)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python_bench.py LIBTROVIK_SO")
    print("trovik", trovik.__version__, "on Python", sys.version.split()[0])
    data, packed = unpack_time(sys.argv[1])
    peak_memory()
    threads(data, packed)
    reading_like_gzip()
    seek_cost()
