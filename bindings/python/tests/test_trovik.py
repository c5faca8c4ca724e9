# SPDX-License-Identifier: MIT
# The Python package as built (PYTHONPATH names the folder that holds it).
import gzip
import io
import os
import pathlib
import pickle
import random
import re
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
import zipfile
import zlib

import trovik

HELLO = bytes.fromhex("05000000 00000000 48454C4C4F".replace(" ", "")) + bytes(64)
HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "include", "trovik", "trovik.h")


# Packed files at fault: (file, message, offset of the byte at fault or None, code).
FAULTS = [
    (b"short", "packed file too short for its 64-byte trailer", None, trovik.Code.FILE_TOO_SHORT),
    (bytes([65, 0] + [0] * 62), "block offset 65 lies beyond the end of the packed file", None,
     trovik.Code.OFFSET_PAST_END),
    (bytes.fromhex("FFFFFFFF") + bytes(64), "unpacked size 4294967295 is too large", None, trovik.Code.SIZE_TOO_LARGE),
    (bytes.fromhex("0500000040000000418001") + bytes(64),
     "copy reaches before the start of the unpacked data at byte 9", 9, trovik.Code.COPY_BEFORE_START),
    # 100 bytes wanted; the block and its trailer hold 30 literals, a control word and 26 more.
    (bytes.fromhex("64000000") + bytes(64), "packed data ends before the unpacked size is reached at byte 68", 68,
     trovik.Code.DATA_ENDS),
]


def text(size):
    """size bytes of numbered lines: they pack, and no two stretches are alike."""
    line = b"the quick brown fox jumps over the lazy dog %d, %d\n"
    out = b"".join(line % (i, i * 7) for i in range(size // 40 + 1))
    return out[:size]


def literal_file(data, claim):
    """A packed file of data in literal groups (len(data) a multiple of 30) claiming claim bytes.
    Decoding goes on into the zero trailer as two more literal groups, 30 and 26 zeros, and runs out
    at the end of the file, where DATA_ENDS names the byte just past it."""
    assert len(data) % 30 == 0
    block = bytearray(claim.to_bytes(4, "little"))
    for at in range(0, len(data), 30):
        block += bytes(4) + data[at : at + 30]
    return bytes(block) + bytes(64)


def densest(groups):
    """A packed file of zeros at the most bytes per packed byte a block allows: a literal, then
    copies 34 long, one back, in window mode 3 (1020 bytes for each 64-byte group after the first)."""
    block = bytearray()
    size = 0
    for g in range(groups):
        block += bytes.fromhex("7FFFFFFF 00" if g == 0 else "FFFFFFFF")
        copies = 29 if g == 0 else 30
        block += bytes.fromhex("F800") * copies
        size += copies * 34 + (g == 0)
    return size.to_bytes(4, "little") + bytes(block) + bytes(64), size


class package(unittest.TestCase):
    def test_version_is_the_headers(self):
        with open(HEADER) as f:
            parts = dict(re.findall(r"^#define TROVIK_VERSION_(MAJOR|MINOR|PATCH) (\d+)$", f.read(), re.M))
        self.assertEqual(trovik.__version__, "%s.%s.%s" % (parts["MAJOR"], parts["MINOR"], parts["PATCH"]))

    def test_the_stubs_name_what_the_package_exports(self):
        import ast

        with open(os.path.join(os.path.dirname(trovik.__file__), "__init__.pyi")) as f:
            tree = ast.parse(f.read())
        stubbed = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
        self.assertEqual(stubbed, set(trovik.__all__))
        code = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Code")
        members = {t.targets[0].id: ast.literal_eval(t.value) for t in code.body if isinstance(t, ast.Assign)}
        self.assertEqual(members, {c.name: c.value for c in trovik.Code})

    def test_unpacks_a_packed_file(self):
        self.assertEqual(trovik.unpack(HELLO), b"HELLO")
        self.assertEqual(trovik.info(HELLO), (0, 13 + 64, 5))
        self.assertEqual(trovik.info(HELLO).unpacked_size, 5)
        self.assertEqual(trovik.unpack(bytearray(HELLO)), b"HELLO")

    def test_round_trips_at_every_level_and_keeps_a_template(self):
        data = b"the quick brown fox jumps over the lazy dog " * 500
        for level in range(1, 10):
            packed = trovik.pack(data, level=level)
            self.assertIsInstance(packed, bytes)
            self.assertLess(len(packed), len(data) // 4)
            self.assertEqual(trovik.unpack(packed), data)
        layout = b"LEAD" * 10 + HELLO[:-64] + bytes([40, 0]) + b"T" * 62
        packed = trovik.pack(bytearray(data), template=layout)
        self.assertEqual(packed[:40], layout[:40])
        self.assertEqual(packed[-62:], b"T" * 62)
        self.assertEqual(trovik.info(packed).block_offset, 40)
        self.assertEqual(trovik.unpack(memoryview(packed)), data)
        self.assertEqual(trovik.unpack(trovik.pack(b"")), b"")

    def test_faults_carry_trovik_messages(self):
        for data, message, offset, code in FAULTS:
            for call in (trovik.unpack, trovik.check):
                with self.assertRaises(trovik.Error) as caught:
                    call(data)
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(caught.exception.offset, offset)
                self.assertIs(caught.exception.code, code)
        # 2^31 bytes of untouched pages, under an address-space limit that leaves no room for an
        # output of that size: refused before one is allocated.
        child = """
import mmap, resource, trovik
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
try:
    trovik.pack(mmap.mmap(-1, 1 << 31))
except trovik.Error as e:
    print(e.code, e)
"""
        result = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, check=True)
        self.assertEqual(result.stdout, "-9 input file too large\n")
        with self.assertRaises(TypeError):
            trovik.pack("text")
        with self.assertRaises(TypeError):
            trovik.unpack("text")

    def test_unpack_into_fills_a_buffer_of_the_callers(self):
        data = b"the quick brown fox jumps over the lazy dog " * 100
        packed = trovik.pack(data)
        for out in (bytearray(len(data)), bytearray(len(data) + 10), memoryview(bytearray(len(data)))):
            self.assertEqual(trovik.unpack_into(packed, out), len(data))
            self.assertEqual(bytes(out[: len(data)]), data)
        short = bytearray(b"\xAA" * (len(data) - 1))
        with self.assertRaises(trovik.Error) as caught:
            trovik.unpack_into(packed, short)
        self.assertEqual(str(caught.exception), "output buffer too small")
        self.assertEqual(short, b"\xAA" * (len(data) - 1))
        with self.assertRaises(TypeError):
            trovik.unpack_into(packed, bytes(len(data)))  # not writable
        out = bytearray(b"\xAA" * 100)
        with self.assertRaises(trovik.Error) as caught:
            trovik.unpack_into(bytes.fromhex("0500000040000000418001") + bytes(64), out)
        self.assertEqual(caught.exception.offset, 9)
        self.assertEqual(out[:2], b"A\xAA")  # what came before the fault

    def test_a_level_that_is_not_an_int_from_1_to_9_is_a_value_error(self):
        for level in (0, 10, -1, 2**32 + 6, 2**64 + 6, 6.0, "6", True, None):
            with self.assertRaises(ValueError, msg=repr(level)):
                trovik.pack(b"data", level=level)
        self.assertEqual(trovik.unpack(trovik.pack(b"data" * 10, 1)), b"data" * 10)

    def test_the_densest_file_fits_the_bound_and_one_byte_more_is_refused(self):
        packed, size = densest(100)
        block_size = trovik.info(packed).block_size
        self.assertGreaterEqual(trovik.unpack_bound(block_size), size)
        self.assertEqual(trovik.unpack(packed), bytes(size))
        # The same block claiming what it could produce at most, and one byte beyond.
        for claim in (trovik.unpack_bound(block_size), trovik.unpack_bound(block_size) + 1):
            with self.assertRaises(trovik.Error) as caught:
                trovik.unpack(claim.to_bytes(4, "little") + packed[4:])
            self.assertEqual(caught.exception.code, -5)

    def test_a_lying_size_costs_what_the_block_holds_not_what_it_claims(self):
        # 78 bytes that claim 2^31 - 1, unpacked under a 600 MB address-space limit.
        # The peak is the process's own VmHWM (ru_maxrss would keep the parent's across exec).
        child = """
import re, resource, sys, trovik
def peak_kib():
    return int(re.search(r"VmHWM:\\s+(\\d+)", open("/proc/self/status").read()).group(1))
resource.setrlimit(resource.RLIMIT_AS, (600 << 20, 600 << 20))
before = peak_kib()
try:
    trovik.unpack(bytes.fromhex("FFFFFF7F 00000000 41424344 4546") + bytes(64))
except trovik.Error as e:
    print(e.code, peak_kib() - before)
"""
        result = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, check=True)
        code, grown_kib = map(int, result.stdout.split())
        self.assertEqual(code, -5)
        self.assertLess(grown_kib, 16 << 10)

    def test_the_gil_is_released_while_packing_and_unpacking(self):
        line = b"the quick brown fox jumps over the lazy dog %d, %d "
        data = b"".join(line % (i, i * 7) for i in range(300000)) * 4  # 64 MB
        packed = trovik.pack(data, 1)
        interval = sys.getswitchinterval()
        sys.setswitchinterval(0.0002)
        try:
            for call, args in ((trovik.pack, (data, 1)), (trovik.unpack, (packed,))):
                span, go = [], threading.Event()

                def work():
                    go.wait()  # until this thread is in its loop, so the call cannot run before it
                    span.append(time.monotonic())
                    call(*args)
                    span.append(time.monotonic())

                worker = threading.Thread(target=work)
                worker.start()
                longest_wait, last = 0.0, time.monotonic()
                go.set()
                while worker.is_alive():
                    now = time.monotonic()
                    longest_wait, last = max(longest_wait, now - last), now
                worker.join()
                # Held for the call, the GIL would stop this thread's loop for about the whole call.
                self.assertLess(longest_wait, (span[1] - span[0]) / 3, call.__name__)
        finally:
            sys.setswitchinterval(interval)

class calls(unittest.TestCase):
    def test_the_codes_are_the_headers_by_name_and_errors_pickle_with_them(self):
        with open(HEADER) as f:
            header = dict(re.findall(r"^\s+TROVIK_([A-Z_]+) = (-?\d+)", f.read(), re.M))
        self.assertEqual({c.name: c.value for c in trovik.Code}, {k: int(v) for k, v in header.items()})
        with self.assertRaises(trovik.Error) as caught:
            trovik.unpack(FAULTS[3][0])
        again = pickle.loads(pickle.dumps(caught.exception))
        self.assertIs(again.code, trovik.Code.COPY_BEFORE_START)
        self.assertEqual((str(again), again.offset), (FAULTS[3][1], 9))

    def test_every_error_is_an_os_error_and_a_file_that_ends_too_soon_an_eof_error(self):
        # As gzip's, bz2's and lzma's: except OSError around I/O catches a bad file, and a cut one
        # is an EOFError too. The code and the offset stay, also through pickle.
        ends_too_soon = {trovik.Code.FILE_TOO_SHORT, trovik.Code.BLOCK_TOO_SHORT, trovik.Code.DATA_ENDS}
        for data, message, offset, code in FAULTS + [(b"AB" + bytes([64, 0]) + bytes(62), "", None,
                                                      trovik.Code.BLOCK_TOO_SHORT)]:
            for how in ("unpack", "check", "open"):
                with self.assertRaises(OSError, msg=(how, code)) as caught:
                    if how == "open":
                        with trovik.open(io.BytesIO(data)) as f:
                            f.read()
                    else:
                        getattr(trovik, how)(data)
                for e in (caught.exception, pickle.loads(pickle.dumps(caught.exception))):
                    self.assertIsInstance(e, trovik.Error)
                    self.assertEqual(isinstance(e, EOFError), code in ends_too_soon, (how, code))
                    self.assertEqual((e.code, e.offset), (code, offset), how)
                    if message:
                        self.assertEqual(str(e), message)

    def test_check_gives_the_info_of_a_whole_file_and_refuses_a_lying_size(self):
        packed = trovik.pack(text(100000), 1)
        self.assertEqual(trovik.check(packed), trovik.info(packed))
        self.assertIsInstance(trovik.check(memoryview(packed)), trovik.Info)
        densest_file, _ = densest(10)
        bound = trovik.unpack_bound(trovik.info(densest_file).block_size)
        with self.assertRaises(trovik.Error) as caught:
            trovik.check((bound + 1).to_bytes(4, "little") + densest_file[4:])
        self.assertIs(caught.exception.code, trovik.Code.DATA_ENDS)

    def test_unpack_into_takes_two_arguments_and_unpack_bound_a_size(self):
        packed = trovik.pack(b"data")
        with self.assertRaises(TypeError):
            trovik.unpack_into(packed, bytearray(4), bytearray(4))
        for size, error in ((-1, OverflowError), (2**64, OverflowError), ("64", TypeError), (64.0, TypeError)):
            with self.assertRaises(error, msg=repr(size)):
                trovik.unpack_bound(size)

    def test_threads_give_the_same_bytes_with_progress_on_the_calling_thread_up_to_the_total(self):
        data = text(6 << 20)
        single = trovik.pack(data, 2)
        for threads in (0, 1, 4):
            calls = []
            packed = trovik.pack(data, 2, threads=threads,
                                 progress=lambda done, total: calls.append((done, total, threading.get_ident())))
            self.assertEqual(packed, single, threads)
            self.assertGreater(len(calls), 2)
            self.assertEqual({(total, ident) for _, total, ident in calls}, {(len(data), threading.get_ident())})
            done = [d for d, _, _ in calls]
            self.assertEqual(done, sorted(done))
            self.assertEqual(done[-1], len(data))
        with self.assertRaises(ValueError):
            trovik.pack(data, threads=-1)
        with self.assertRaises(TypeError):
            trovik.pack(data, 6, None, 4)  # threads is keyword-only

    def test_an_exception_from_progress_cancels_the_pack_and_the_template_is_released(self):
        class Stop(Exception):
            pass

        data = text(8 << 20)
        layout = bytearray(b"LEAD" * 10 + HELLO[:-64] + bytes([40, 0]) + b"T" * 62)
        for threads in (1, 4):
            calls = []

            def stop(done, total):
                calls.append(done)
                raise Stop(done)

            with self.assertRaises(Stop):
                trovik.pack(data, 9, layout, threads=threads, progress=stop)
            self.assertEqual(len(calls), 1, threads)  # nothing after the cancel
            # Cancelled at the first segment, not after packing all 8 MiB (no clock: the suite
            # also runs on slow, shared and sanitized builds).
            self.assertLess(calls[0], len(data))
            layout += b"x"  # a buffer still held would refuse the resize (BufferError)
            del layout[-1]
        # A real SIGINT while packing: the packing stops at the next segment with KeyboardInterrupt,
        # and a read that waits for input stops at once.
        child = """
import os, signal, sys, threading, time, trovik
sys.path.insert(0, sys.argv[1])
from test_trovik import text
data = text(16 << 20)
with open(sys.argv[2], "wb") as f:
    f.write(data)
fifo = os.path.join(os.path.dirname(sys.argv[2]), "fifo")
os.mkfifo(fifo)
writer = os.open(fifo, os.O_RDWR)  # holds the FIFO open and never writes: a read that waits
for call in (lambda: trovik.pack(data, 9), lambda: trovik.pack_file(sys.argv[2], sys.argv[2] + ".pak", 9),
             lambda: trovik.pack_file(fifo, fifo + ".pak")):
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    started = time.monotonic()
    try:
        call()
        print("not interrupted")
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - started < 2.5)  # a whole pack takes about 3.5 s here
print(sorted(os.listdir(os.path.dirname(sys.argv[2]))))
"""
        with tempfile.TemporaryDirectory() as folder:
            result = subprocess.run([sys.executable, "-c", child, os.path.dirname(os.path.abspath(__file__)),
                                     os.path.join(folder, "in")], capture_output=True, text=True, check=True,
                                    timeout=60)
        # Level 9 packs 16 MiB in several seconds, the FIFO never ends; the interrupt comes after 0.2.
        self.assertEqual(result.stdout, "interrupted True\ninterrupted True\ninterrupted True\n['fifo', 'in']\n")
        packed = trovik.pack(data[:1000], 6, layout)
        layout.extend(b"more")
        self.assertEqual(trovik.unpack(packed), data[:1000])
        with self.assertRaises(TypeError):
            trovik.pack(data, progress=5)


class reading(unittest.TestCase):
    DATA = text((3 << 20) + 12345)  # crosses the decoder's 1 MiB chunks several times

    @classmethod
    def setUpClass(cls):
        cls.packed = trovik.pack(cls.DATA, 6, threads=0)

    def test_reads_of_every_size_give_the_bytes(self):
        small = trovik.pack(self.DATA[:200000])
        for size in (1, 2, 3, 29, 1000, 4096, 16384, 65535, 65536, 65537, 1 << 20, (1 << 20) + 1, 3 << 20, 8 << 20):
            data, packed = (self.DATA[:200000], small) if size < 1000 else (self.DATA, self.packed)
            with trovik.open(io.BytesIO(packed)) as f:
                parts = []
                while part := f.read(size):
                    self.assertLessEqual(len(part), size)
                    parts.append(part)
                self.assertEqual(b"".join(parts), data, size)
                self.assertEqual(f.read(), b"")
        with trovik.open(io.BytesIO(self.packed)) as f:
            self.assertEqual(f.read(0), b"")
            self.assertEqual(f.read(5), self.DATA[:5])
            self.assertEqual(f.read(), self.DATA[5:])
        # A size far beyond the file (more than any address space) gives what there is, as a file's
        # read does, without a buffer of that size.
        with trovik.open(io.BytesIO(self.packed)) as f:
            self.assertEqual(f.read(5), self.DATA[:5])
            self.assertEqual(f.read(1 << 50), self.DATA[5:])
            self.assertEqual(f.read(1 << 50), b"")
        with trovik.open(io.BytesIO(self.packed)) as f:
            out, got = bytearray(777777), bytearray()
            while n := f.readinto(out):
                got += out[:n]
            self.assertEqual(got, self.DATA)
        with trovik.open(io.BytesIO(self.packed)) as f:
            self.assertEqual(list(f), self.DATA.splitlines(keepends=True))
            self.assertTrue(f.readable())
            self.assertEqual(f.info, trovik.info(self.packed))
        self.assertTrue(f.closed)

    def test_threads_that_share_a_file_take_turns(self):
        # Each read decodes with the GIL released: reads from several threads at once must not
        # move the same decoder together (they crashed the interpreter), and share the bytes out.
        with trovik.open(io.BytesIO(self.packed)) as f:
            pieces = [[] for _ in range(4)]

            def take(mine, size):
                while part := f.read(size):
                    mine.append(part)

            threads = [threading.Thread(target=take, args=(pieces[i], size))
                       for i, size in enumerate((100, 5000, 70000, 1 << 20))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        every = [part for mine in pieces for part in mine]
        self.assertEqual(sum(map(len, every)), len(self.DATA))
        for part in every:
            self.assertIn(part, self.DATA)

    def test_takes_a_path_or_a_file_object_and_a_stream_that_cannot_seek(self):
        layout = b"LEAD" * 10 + HELLO[:-64] + bytes([40, 0]) + b"T" * 62
        packed = trovik.pack(self.DATA, 1, layout)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "a.pak")
            with open(path, "wb") as f:
                f.write(packed)
            for name in (path, os.fsencode(path), pathlib.Path(path)):
                with trovik.open(name) as f:
                    self.assertEqual(f.read(), self.DATA)
                    self.assertEqual(f.name, os.fspath(name))
                    self.assertEqual(f.info.block_offset, 40)
            with open(path, "rb") as source:
                source.seek(1000)  # the whole file is read whatever the position
                with trovik.open(source) as f:
                    self.assertEqual(f.read(), self.DATA)
                self.assertFalse(source.closed)
        read_end, write_end = os.pipe()
        writer = threading.Thread(target=lambda: (os.write(write_end, packed), os.close(write_end)))
        writer.start()
        with open(read_end, "rb") as pipe, trovik.open(pipe) as f:
            self.assertEqual(f.read(), self.DATA)
        writer.join()

        class read_only:  # an object with read() alone, as gzip.open takes one
            def __init__(self, data):
                self.read = io.BytesIO(data).read

        with trovik.open(read_only(packed)) as f:
            self.assertEqual(f.read(), self.DATA)
        with self.assertRaises(TypeError):
            trovik.open(5)

    def test_a_fault_raises_on_the_read_that_reaches_it(self):
        for data, message, offset, code in FAULTS:
            with self.assertRaises(trovik.Error) as caught:
                with trovik.open(io.BytesIO(data)) as f:
                    while f.read():  # the bytes before a fault come first
                        pass
            self.assertEqual((str(caught.exception), caught.exception.offset), (message, offset))
            self.assertIs(caught.exception.code, code)
        # 3 MiB of literals and the trailer's 56 zeros, then the data runs out at the file's end.
        good = self.DATA[: (3 << 20) // 30 * 30]
        damaged = literal_file(good, len(good) + 100)
        expected = good + bytes(56)
        for size in (1000, 1 << 16, 1 << 20, 8 << 20):
            got = bytearray()
            with trovik.open(io.BytesIO(damaged)) as f:
                with self.assertRaises(trovik.Error) as caught:
                    while True:
                        got += f.read(size)
            # The read that reaches the fault raises, with at most its own bytes and the buffer's lost.
            self.assertTrue(expected.startswith(got), size)
            self.assertLessEqual(len(expected) - len(got), size + (1 << 16), size)
            self.assertEqual(caught.exception.offset, len(damaged))
            self.assertIs(caught.exception.code, trovik.Code.DATA_ENDS)
        with self.assertRaises(trovik.Error) as whole:
            trovik.unpack(damaged)
        self.assertEqual(str(whole.exception), str(caught.exception))

    def test_a_read_of_the_rest_raises_at_a_fault_and_never_returns_short(self):
        # A block that runs out past 3 MiB, a file cut in the middle, and one cut while it is open:
        # reading the rest must raise, whatever reads came before it.
        good = self.DATA[: (3 << 20) // 30 * 30]
        damaged = literal_file(good, len(good) + 100)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "a.pak")
            for how in ("read", "read-1", "readinto", "text", "after-read"):
                with open(path, "wb") as f:
                    f.write(damaged)
                with trovik.open(path) as f, self.assertRaises(trovik.Error, msg=how) as caught:
                    if how == "after-read":
                        f.read(1000)
                    if how == "readinto":
                        f.readinto(bytearray(len(damaged) * 2))
                        f.readinto(bytearray(len(damaged) * 2))
                    else:
                        {"read": f.read, "after-read": f.read, "read-1": lambda: f.read(-1),
                         "text": lambda: io.TextIOWrapper(f, "latin-1").read()}[how]()
                self.assertIs(caught.exception.code, trovik.Code.DATA_ENDS)
            # Cut while open: the block ends where the file now ends.
            with open(path, "wb") as f:
                f.write(self.packed)
            with trovik.open(path) as f, self.assertRaises(trovik.Error) as caught:
                self.assertEqual(f.read(1000), self.DATA[:1000])
                os.truncate(path, len(self.packed) // 2)
                f.read()
            self.assertIs(caught.exception.code, trovik.Code.DATA_ENDS)
            self.assertEqual(os.path.getsize(path), len(self.packed) // 2)

    def test_memory_stays_bounded_for_a_large_file(self):
        with tempfile.TemporaryDirectory() as folder:
            source, packed = os.path.join(folder, "big"), os.path.join(folder, "big.pak")
            chunk = text(1 << 20)
            crc = 0
            with open(source, "wb") as f:
                for i in range(160):  # 160 MiB, each MiB turned a little
                    piece = chunk[i * 997 :] + chunk[: i * 997]
                    crc = zlib.crc32(piece, crc)
                    f.write(piece)
            trovik.pack_file(source, packed, 1, threads=0)
            os.unlink(source)
            # The peak is the child's own VmHWM (ru_maxrss would keep the parent's across exec).
            child = """
import re, sys, zlib, trovik
def peak_kib():
    return int(re.search(r"VmHWM:\\s+(\\d+)", open("/proc/self/status").read()).group(1))
before, crc, total = peak_kib(), 0, 0
buffer = bytearray(1 << 20)
with trovik.open(sys.argv[1]) as f:
    while n := f.readinto(buffer):
        crc, total = zlib.crc32(memoryview(buffer)[:n], crc), total + n
print(crc, total, peak_kib() - before)
"""
            result = subprocess.run([sys.executable, "-c", child, packed], capture_output=True, text=True, check=True)
            got_crc, total, grown_kib = map(int, result.stdout.split())
            self.assertEqual((got_crc, total), (crc, 160 << 20))
            self.assertLess(grown_kib, 16 << 10)


def outcome(call):
    """What call() gives, or the kind of exception it raises: what gzip and trovik must agree on."""
    try:
        return "gives", call()
    except Exception as e:
        for kind in (io.UnsupportedOperation, EOFError, ValueError, TypeError, LookupError, OSError):
            if isinstance(e, kind):
                return "raises", kind
        raise


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


class as_gzip(unittest.TestCase):
    """The same cases over gzip.open and trovik.open on the same bytes: the stdlib is the reference."""

    # Lines with CRLF and LF ends, non-ASCII text, and bytes that are no UTF-8, past 3 MiB.
    DATA = (text(3 << 20).replace(b"fox", "f\u00f6x \u2603".encode()).replace(b"5,", b"5,\r\n")
            + b"\xff\xfe tail without an end")

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.paths = {}
        for opener, content in ((gzip.open, gzip.compress(cls.DATA, 1)), (trovik.open, trovik.pack(cls.DATA, 1))):
            cls.paths[opener] = os.path.join(cls.folder, opener.__module__)
            with open(cls.paths[opener], "wb") as f:
                f.write(content)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.folder], check=True)

    def agree(self, cases):
        for name, case in cases:
            results = {}
            for opener in (gzip.open, trovik.open):
                results[opener] = outcome(lambda: case(opener, self.paths[opener]))
            self.assertEqual(results[trovik.open], results[gzip.open], name)

    def test_reads_seeks_and_text_modes_agree(self):
        def on(mode="rb", **options):
            def opened(how):
                def case(opener, path):
                    with opener(path, mode, **options) as f:
                        return how(f)
                return case
            return opened

        def seek_then(*moves):
            def how(f):
                got = []
                for move in moves:
                    got.append(move(f))
                    got.append(f.tell())
                return got
            return how

        binary, text_mode = on(), on("rt", encoding="utf-8", errors="replace")
        size = len(self.DATA)
        self.agree([
            ("read", binary(lambda f: f.read())), ("read(None)", binary(lambda f: f.read(None))),
            ("read(-2)", binary(lambda f: f.read(-2))), ("read(0)", binary(lambda f: (f.read(0), f.tell()))),
            ("read(1.5)", binary(lambda f: f.read(1.5))),
            ("lines", binary(lambda f: list(f))), ("readlines(10000)", binary(lambda f: f.readlines(10000))),
            ("readline(5)", binary(lambda f: [f.readline(5), f.readline(), f.readline(-1)])),
            ("read1", binary(lambda f: (len(f.read1(100)) <= 100, f.read1(0)))),
            ("readinto", binary(lambda f: (f.readinto(memoryview(bytearray(1000))[10:]), f.tell()))),
            ("flags", binary(lambda f: (f.readable(), f.seekable(), f.writable(), f.closed, f.isatty()))),
            ("truncate", binary(lambda f: f.truncate(0))),
            ("seek forward", binary(seek_then(lambda f: f.seek(1000), lambda f: f.read(10)))),
            ("seek back", binary(seek_then(lambda f: f.read(2 << 20)[-5:], lambda f: f.seek(10), lambda f: f.read(10),
                                           lambda f: f.seek(-5, io.SEEK_CUR), lambda f: f.read(10)))),
            ("seek from the end", binary(seek_then(lambda f: f.seek(-20, io.SEEK_END), lambda f: f.read()))),
            ("seek past the end", binary(seek_then(lambda f: f.seek(size + 100), lambda f: f.read(5)))),
            ("seek within the buffer", binary(seek_then(lambda f: f.read(3), lambda f: f.seek(1),
                                                        lambda f: f.peek(1)[:2], lambda f: f.read(2)))),
            ("seek bad whence", binary(lambda f: f.seek(0, 7))),
            ("text", text_mode(lambda f: f.read())),
            ("text lines", text_mode(lambda f: f.readlines()[-3:])),
            ("text newline ''", on("rt", encoding="utf-8", errors="replace", newline="")(lambda f: f.readlines()[:9])),
            ("text newline \\n", on("rt", encoding="utf-8", errors="ignore", newline="\n")(lambda f: f.read())),
            ("text tell and seek", text_mode(seek_then(lambda f: f.readline(), lambda f: f.readline(),
                                                       lambda f: f.seek(0), lambda f: f.read(50)))),
            ("text strict", on("rt", encoding="utf-8")(lambda f: f.read())),
            ("text encoding", on("rt", encoding="latin-1")(lambda f: f.read(20000)[-30:])),
            ("bad encoding", on("rt", encoding="no-such-codec")(lambda f: f.read())),
            ("binary with encoding", on("rb", encoding="utf-8")(lambda f: f.read())),
            ("binary with newline", on("rb", newline="")(lambda f: f.read())),
            ("mode r", on("r")(lambda f: f.read(10))), ("bad mode", on("rz")(lambda f: f.read())),
            ("text and binary", on("rbt")(lambda f: f.read())),
        ])

    def test_names_descriptors_and_a_closed_file_agree(self):
        def named(wrap):
            def case(opener, path):
                with opener(wrap(path)) as f:
                    return f.name == os.fspath(wrap(path)), type(f.name), os.path.samestat(os.fstat(f.fileno()),
                                                                                          os.stat(path))
            return case

        def file_object(opener, path):
            with open(path, "rb") as source, opener(source) as f:
                return f.name == path, f.fileno() == source.fileno(), source.closed

        def in_memory(opener, path):
            with open(path, "rb") as source, opener(io.BytesIO(source.read())) as f:
                return f.name, outcome(f.fileno)

        def closed(method, *args):
            def case(opener, path):
                f = opener(path)
                f.close()
                f.close()  # a second close is allowed
                return getattr(f, method)(*args)
            return case

        self.agree([
            ("str", named(str)), ("bytes", named(os.fsencode)), ("Path", named(pathlib.Path)),
            ("file object", file_object), ("in memory", in_memory),
            ("text name", lambda opener, path: opener(path, "rt").name == path),
        ])
        # A closed file raises ValueError from every method, as io's do (gzip's fileno does not).
        for method, args in (("read", ()), ("read", (10,)), ("read1", (10,)), ("readline", ()), ("readlines", ()),
                             ("peek", (1,)), ("readinto", (bytearray(10),)), ("seek", (0,)), ("tell", ()),
                             ("fileno", ()), ("readable", ()), ("seekable", ()), ("__next__", ()), ("__iter__", ()),
                             ("__enter__", ())):
            self.assertEqual(outcome(lambda: closed(method, *args)(trovik.open, self.paths[trovik.open])),
                             ("raises", ValueError), method)
        for opener in (gzip.open, trovik.open):
            with self.assertRaisesRegex(ValueError, "closed file"):
                f = opener(self.paths[opener])
                f.close()
                f.read()
        # gzip's write raises a plain OSError; io's UnsupportedOperation is one.
        with trovik.open(self.paths[trovik.open]) as f, self.assertRaises(io.UnsupportedOperation):
            f.write(b"x")
        # What gzip leaves out: the mode as a string, and the name in the repr.
        with trovik.open(self.paths[trovik.open]) as f, trovik.open(self.paths[trovik.open], "rt") as t:
            self.assertEqual((f.mode, t.mode), ("rb", "rt"))
            self.assertIn(repr(self.paths[trovik.open]), repr(f))
            self.assertIn("PackedFile", repr(f))
        self.assertIn("closed", repr(f))

    def test_a_cut_file_is_an_eof_error_and_a_foreign_one_an_os_error(self):
        for opener in (gzip.open, trovik.open):
            with open(self.paths[opener], "rb") as f:
                whole = f.read()
            # A packed file keeps its trailer at the end: its block is cut.
            cut = whole[: len(whole) // 2] + (whole[-64:] if opener is trovik.open else b"")
            for content, error in ((cut, EOFError), (b"not a packed file at all, " * 4, OSError)):
                with self.assertRaises(error, msg=(opener.__module__, error)):
                    with opener(io.BytesIO(content)) as f:
                        f.read()

    def test_zipfile_and_tarfile_read_archives_inside_a_packed_file(self):
        members = {"big.txt": self.DATA, "small.txt": b"small", "empty": b"", "noise.bin": os.urandom(1 << 20)}
        archive = io.BytesIO()
        with zipfile.ZipFile(archive, "w") as z:
            for i, (name, content) in enumerate(members.items()):
                z.writestr(name, content, zipfile.ZIP_DEFLATED if i % 2 else zipfile.ZIP_STORED)
        tar = io.BytesIO()
        with tarfile.open(fileobj=tar, mode="w") as t:
            for name, content in members.items():
                info = tarfile.TarInfo(name)
                info.size = len(content)
                t.addfile(info, io.BytesIO(content))
        for opener, wrap in ((gzip.open, gzip.compress), (trovik.open, trovik.pack)):
            with opener(io.BytesIO(wrap(archive.getvalue()))) as f, zipfile.ZipFile(f) as z:
                self.assertEqual(z.namelist(), list(members))
                for name in reversed(members):  # back and forth through the file
                    self.assertEqual(z.read(name), members[name], (opener.__module__, name))
                self.assertIsNone(z.testzip())
            for mode in ("r", "r:"):
                with opener(io.BytesIO(wrap(tar.getvalue()))) as f, tarfile.open(fileobj=f, mode=mode) as t:
                    self.assertEqual(t.getnames(), list(members))
                    for name in reversed(members):
                        self.assertEqual(t.extractfile(name).read(), members[name], (opener.__module__, mode))


class seeking(unittest.TestCase):
    # A quarter of it random, so that 9 MiB pack to more than 3 MiB.
    DATA = b"".join(text(3072) + random.Random(i).randbytes(1024) for i in range(9 << 8))

    @classmethod
    def setUpClass(cls):
        cls.packed = trovik.pack(cls.DATA, 6, b"LEAD" * 100 + bytes([144, 1]) + bytes(62), threads=0)

    def test_any_seek_gives_the_bytes_there(self):
        chosen = random.Random(25)
        size = len(self.DATA)
        targets = [0, 1, size - 1, size, size + 5, 1 << 20, (1 << 20) - 1, (1 << 20) + 1, 5 << 20, 0]
        targets += [chosen.randrange(size) for _ in range(40)]
        for when in ("first", "after the end"):
            with trovik.open(io.BytesIO(self.packed)) as f:
                if when == "after the end":
                    f.seek(0, io.SEEK_END)
                for target in targets:
                    length = chosen.choice((1, 100, 70000, 1 << 21))
                    self.assertEqual(f.seek(target), min(target, size))
                    self.assertEqual(f.read(length), self.DATA[target : target + length], (when, target))
                    self.assertEqual(f.tell(), min(target + length, size))
        with trovik.open(io.BytesIO(self.packed)) as f:
            with self.assertRaises(ValueError):
                f.seek(-1)
            self.assertEqual(f.tell(), 0)
            self.assertEqual(f.seek(-10, io.SEEK_END), size - 10)
            self.assertEqual(f.read(), self.DATA[-10:])

    def test_a_seek_decodes_at_most_about_1_mib_once_the_index_holds_its_part(self):
        class counted(io.BytesIO):
            taken = 0

            def read(self, n=-1):
                data = super().read(n)
                counted.taken += len(data)
                return data

        # Decoding from the start to the middle reads more than 1.5 MiB.
        self.assertGreater(len(self.packed), 3 << 20)
        size = len(self.DATA)
        with trovik.open(counted(self.packed)) as f:
            f.seek(0, io.SEEK_END)
            self.assertEqual(f.raw._decoder.marks, size >> 20)
            for target in (size // 2, 100, size - 100, (5 << 20) - 1, 3 << 20, size // 2 + 12345):
                counted.taken = 0
                f.seek(target)
                self.assertEqual(f.read(10), self.DATA[target : target + 10])
                # 1 MiB of output packs to about 360 KiB here; a piece read is 256 KiB.
                self.assertLess(counted.taken, 800 << 10, target)

    def test_a_fault_past_a_seek_raises_with_its_offset_in_the_file(self):
        # The leading bytes count in the offset, as trovik.check gives it.
        damaged = self.packed[: len(self.packed) - 3000] + self.packed[-64:]
        with self.assertRaises(trovik.Error) as whole:
            trovik.check(damaged)
        with trovik.open(io.BytesIO(damaged)) as f:
            with self.assertRaises(trovik.Error) as caught:
                f.seek(len(self.DATA) - 10)
                f.read()
            self.assertEqual((caught.exception.code, caught.exception.offset), (whole.exception.code,
                                                                                whole.exception.offset))
            self.assertGreater(caught.exception.offset, 400)
            f.seek(1000)  # back before the fault, it reads again
            self.assertEqual(f.read(100), self.DATA[1000:1100])


class kept(unittest.TestCase):
    def test_the_source_is_closed_with_the_file_and_after_a_failed_open(self):
        with tempfile.TemporaryDirectory() as folder:
            good, bad = os.path.join(folder, "good.pak"), os.path.join(folder, "bad.pak")
            with open(good, "wb") as f:
                f.write(trovik.pack(text(100000)))
            with open(bad, "wb") as f:
                f.write(bytes([200, 0]) + bytes(62))
            before = open_fds()
            for mode in ("rb", "rt"):
                f = trovik.open(good, mode)  # kept, so that only close() can close the source
                self.assertNotEqual(open_fds(), before)
                f.close()
                self.assertEqual(open_fds(), before, mode)
            for call in (lambda: trovik.open(bad), lambda: trovik.open(good, "rt", encoding="no-such-codec"),
                         lambda: trovik.open(good, "wb")):
                try:
                    call()
                except (OSError, LookupError, ValueError) as e:
                    kept = e  # its traceback holds the call's frames, and so what they opened
                self.assertEqual(open_fds(), before, kept)
            f = trovik.open(good)
            self.assertNotEqual(open_fds(), before)
            del f  # as a file, closed when dropped
            self.assertEqual(open_fds(), before)
            # A pipe is first copied to an unnamed file: that copy goes with close() and with a
            # failed open, while the pipe, the caller's, stays open.
            for content in (trovik.pack(b"a few bytes"), bytes([200, 0]) + bytes(62)):
                read_end, write_end = os.pipe()
                os.write(write_end, content)
                os.close(write_end)
                with open(read_end, "rb") as pipe:
                    before = open_fds()
                    try:
                        f = trovik.open(pipe)
                        self.assertEqual(f.fileno(), pipe.fileno())
                        f.close()
                    except OSError as e:
                        kept = e
                    self.assertEqual(open_fds(), before, content)
                    self.assertFalse(pipe.closed)

    def test_pack_file_of_an_unreadable_source_and_pack_fd_into_a_pipe_raise(self):
        with tempfile.TemporaryDirectory() as folder:
            dst = os.path.join(folder, "dst")
            with self.assertRaises(OSError) as caught:
                trovik.pack_file("/proc/self/mem", dst)  # its first page is never mapped: EIO
            self.assertEqual((caught.exception.errno, caught.exception.filename), (5, "/proc/self/mem"))
            self.assertEqual(os.listdir(folder), [])
            read_end, write_end = os.pipe()
            with open(read_end, "rb") as reader, open(write_end, "wb") as writer, \
                    open(os.path.join(folder, "src"), "wb+") as src:
                src.write(b"a few bytes")
                src.seek(0)
                # The block's size goes over its header at the end: a pipe cannot take it.
                with self.assertRaises(OSError) as caught:
                    trovik._trovik.pack_fd(src.fileno(), writer.fileno())
                self.assertEqual(caught.exception.errno, 29)
                writer.close()
                self.assertEqual(reader.read()[:4], b"\xff\xff\xff\xff")  # a size no reader takes

    def test_a_read_beyond_memory_takes_only_what_there_is(self):
        child = """
import resource, sys, trovik
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
with trovik.open(sys.argv[1]) as f:
    print(len(f.read(1 << 36)), len(f.read1(1 << 36)))
"""
        with tempfile.NamedTemporaryFile() as packed:
            packed.write(trovik.pack(text(3 << 20)))
            packed.flush()
            result = subprocess.run([sys.executable, "-c", child, packed.name], capture_output=True, text=True)
        self.assertEqual((result.stdout, result.stderr), ("%d 0\n" % (3 << 20), ""))


class paths(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.folder], check=True))
        self.data = text((2 << 20) + 7)
        self.packed = trovik.pack(self.data, 6)
        self.src = self.path("a.txt")
        self.pak = self.path("a.pak")
        self.write(self.src, self.data)
        self.write(self.pak, self.packed)

    def path(self, name):
        return os.path.join(self.folder, name)

    @staticmethod
    def write(name, content):
        with open(name, "wb") as f:
            f.write(content)

    @staticmethod
    def read(name):
        with open(name, "rb") as f:
            return f.read()

    def files(self):
        return sorted(os.listdir(self.folder))

    def test_write_new_files_and_replace_old_ones_keeping_their_mode(self):
        umask = os.umask(0o022)
        self.addCleanup(os.umask, umask)
        for name in (self.path("new.bin"), os.fsencode(self.path("new2.bin")), pathlib.Path(self.path("new3.bin"))):
            trovik.unpack_file(self.pak, name)
            self.assertEqual(self.read(name), self.data)
            self.assertEqual(stat.S_IMODE(os.stat(name).st_mode), 0o644)
        for threads in (1, 0):
            trovik.pack_file(pathlib.Path(self.src), os.fsencode(self.path("new.pak")), 6, threads=threads)
            self.assertEqual(self.read(self.path("new.pak")), self.packed)
        trovik.pack_file(self.src, self.path("one.pak"), level=1)
        self.assertEqual(self.read(self.path("one.pak")), trovik.pack(self.data, 1))
        os.mkfifo(self.path("fifo"))  # read to its end, its size known only then
        writer = threading.Thread(target=lambda: self.write(self.path("fifo"), self.data))
        writer.start()
        trovik.pack_file(self.path("fifo"), self.path("fifo.pak"), threads=4)
        writer.join()
        self.assertEqual(self.read(self.path("fifo.pak")), self.packed)
        # An existing file: its mode kept, and a symlink at the name stays one.
        old = self.path("old.bin")
        self.write(old, b"old")
        os.chmod(old, 0o604)
        os.symlink("old.bin", self.path("link"))
        trovik.unpack_file(self.pak, self.path("link"))
        self.assertTrue(os.path.islink(self.path("link")))
        self.assertEqual(self.read(old), self.data)
        self.assertEqual(stat.S_IMODE(os.stat(old).st_mode), 0o604)
        os.chmod(old, 0o640)
        trovik.pack_file(old, old)  # the output may replace the input
        self.assertEqual(self.read(old), self.packed)
        self.assertEqual(stat.S_IMODE(os.stat(old).st_mode), 0o640)
        self.write(self.path("empty"), b"")
        trovik.pack_file(self.path("empty"), self.path("e.pak"))
        trovik.unpack_file(self.path("e.pak"), self.path("e"))
        self.assertEqual(self.read(self.path("e")), b"")
        self.assertEqual(self.files(), ["a.pak", "a.txt", "e", "e.pak", "empty", "fifo", "fifo.pak", "link", "new.bin",
                                        "new.pak", "new2.bin", "new3.bin", "old.bin", "one.pak"])

    def test_the_new_file_is_the_owners_alone_until_it_is_whole(self):
        # A FIFO as the source holds pack_file in the middle of its call, with the new file made.
        for umask, existing, after in ((0o022, None, 0o644), (0o000, None, 0o666), (0o022, 0o640, 0o640)):
            dst = self.path("dst")
            if existing is not None:
                self.write(dst, b"old")
                os.chmod(dst, existing)
            os.mkfifo(self.path("fifo"))
            old_umask = os.umask(umask)
            seen = []

            def feed():
                with open(self.path("fifo"), "wb") as fifo:
                    fifo.write(self.data[:100000])
                    fifo.flush()
                    deadline = time.monotonic() + 30  # a call that failed early makes no file
                    while not (temporary := [n for n in os.listdir(self.folder) if n.startswith(".trovik-")]):
                        if time.monotonic() > deadline:
                            return
                        time.sleep(0.01)
                    seen.append(stat.S_IMODE(os.stat(self.path(temporary[0])).st_mode))

            writer = threading.Thread(target=feed)
            writer.start()
            try:
                trovik.pack_file(self.path("fifo"), dst)
            finally:
                os.umask(old_umask)
                writer.join()
            self.assertEqual(seen, [0o600], oct(umask))
            self.assertEqual(stat.S_IMODE(os.stat(dst).st_mode), after, oct(umask))
            self.assertEqual(self.read(dst), trovik.pack(self.data[:100000]))
            os.unlink(dst)
            os.unlink(self.path("fifo"))
        self.assertEqual(self.files(), ["a.pak", "a.txt"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to give files to another user")
    def test_set_id_bits_are_left_as_a_write_by_this_process_leaves_them(self):
        # The new file is this process's: a set-ID bit of another owner or group would make the new
        # bytes run as this process's user. An ordinary user's own write clears set-user-ID, and
        # set-group-ID where the group may execute, as the kernel's does on a write.
        child = """
import os, stat, sys, trovik
os.setresgid(1000, 1000, 1000)
os.setgroups([])
os.setresuid(1000, 1000, 1000)
for mode in (0o4755, 0o2755, 0o2745):
    os.chmod(sys.argv[3], mode)
    for call, src in ((trovik.unpack_file, sys.argv[1]), (trovik.pack_file, sys.argv[2])):
        call(src, sys.argv[3])
        print(oct(stat.S_IMODE(os.stat(sys.argv[3]).st_mode)))
"""
        dst = self.path("dst")
        for owner, mode, after in ((1000, 0o4755, 0o755), (1000, 0o2755, 0o755), (0, 0o4755, 0o4755),
                                   (0, 0o6711, 0o6711)):
            self.write(dst, b"old")
            os.chown(dst, owner, owner)
            os.chmod(dst, mode)
            for call, src in ((trovik.unpack_file, self.pak), (trovik.pack_file, self.src)):
                call(src, dst)
                status = os.stat(dst)
                self.assertEqual((status.st_uid, stat.S_IMODE(status.st_mode)), (0, after), (owner, oct(mode)))
        # The user's own file: 2745 keeps its bit (the group may not execute, the user is in it).
        os.chmod(self.folder, 0o777)
        os.chmod(self.pak, 0o644)
        os.chmod(self.src, 0o644)
        os.chown(dst, 1000, 1000)
        result = subprocess.run([sys.executable, "-c", child, self.pak, self.src, dst], capture_output=True, text=True,
                                check=True)
        self.assertEqual(result.stdout.split(), ["0o755", "0o755", "0o755", "0o755", "0o2745", "0o2745"])
        self.assertEqual(self.read(dst), self.packed)
        self.assertEqual(self.files(), ["a.pak", "a.txt", "dst"])

    def test_a_writable_dst_in_a_folder_that_is_not_says_the_folder_is_why(self):
        # The new file is made beside dst: where the folder refuses it, dst is kept, and the
        # error (about dst, which this user may write) says that the folder is at fault.
        child = """
import os, sys, trovik
if os.geteuid() == 0:
    os.setresgid(1000, 1000, 1000)
    os.setgroups([])
    os.setresuid(1000, 1000, 1000)
for call, src in ((trovik.unpack_file, sys.argv[1]), (trovik.pack_file, sys.argv[2])):
    try:
        call(src, sys.argv[3])
        print("written")
    except PermissionError as e:
        print(e.filename == sys.argv[3], "folder" in e.strerror)
"""
        folder, dst = self.path("shared"), self.path("shared/dst")
        os.mkdir(folder)
        self.write(dst, b"old")
        os.chmod(self.folder, 0o755)
        os.chmod(self.pak, 0o644)
        os.chmod(self.src, 0o644)
        if os.geteuid() == 0:
            os.chown(dst, 1000, 1000)
        else:
            os.chmod(folder, 0o555)
        result = subprocess.run([sys.executable, "-c", child, self.pak, self.src, dst], capture_output=True, text=True)
        os.chmod(folder, 0o755)
        self.assertEqual((result.stdout, result.stderr), ("True True\n" * 2, ""))
        self.assertEqual(self.read(dst), b"old")
        self.assertEqual(os.listdir(folder), ["dst"])

    def test_a_failed_call_leaves_dst_as_it_was_and_nothing_beside_it(self):
        dst = self.path("dst")
        self.write(dst, b"old content")
        os.chmod(dst, 0o600)
        before = os.stat(dst)
        damaged = literal_file(self.data[:300000], 400000)
        self.write(self.path("damaged.pak"), damaged)
        self.write(self.path("short.pak"), b"short")
        for call, args, error in (
            (trovik.unpack_file, (self.path("damaged.pak"), dst), trovik.Error),
            (trovik.unpack_file, (self.path("short.pak"), dst), trovik.Error),
            (trovik.unpack_file, (self.path("missing"), dst), FileNotFoundError),
            (trovik.pack_file, (self.path("missing"), dst), FileNotFoundError),
            (trovik.pack_file, (self.src, dst, 10), ValueError),
            (trovik.unpack_file, (self.pak, self.path("no/such/folder")), FileNotFoundError),
        ):
            with self.assertRaises(error, msg=call.__name__):
                call(*args)
            self.assertEqual(self.read(dst), b"old content")
            self.assertEqual(os.stat(dst).st_ino, before.st_ino)
            self.assertEqual(self.files(), ["a.pak", "a.txt", "damaged.pak", "dst", "short.pak"])
        with self.assertRaises(trovik.Error) as caught:
            trovik.unpack_file(self.path("damaged.pak"), dst)
        self.assertEqual(caught.exception.offset, len(damaged))
        # A directory, and a FIFO (written into by the programs), are refused untouched.
        os.mkdir(self.path("dir"))
        os.mkfifo(self.path("fifo"))
        for name, error in ((self.path("dir"), IsADirectoryError), (self.path("fifo"), OSError)):
            for call, src in ((trovik.unpack_file, self.pak), (trovik.pack_file, self.src)):
                with self.assertRaises(error):
                    call(src, name)
        self.assertTrue(stat.S_ISFIFO(os.stat(self.path("fifo")).st_mode))
        self.assertEqual(os.listdir(self.path("dir")), [])

    def test_a_descriptor_name_is_refused_and_what_it_points_at_kept(self):
        # stdout appended to a log, as `>> log` gives it: the log must keep its lines, and nothing
        # may be made beside it or in /proc.
        child = """
import os, sys, trovik
os.symlink("/dev/stdout", sys.argv[3] + "/out")
os.symlink("out", sys.argv[3] + "/out2")
names = ["/dev/stdout", "//dev//stdout", "/dev/stderr", "/dev/fd/1", "/proc/self/fd/1", "/proc/thread-self/fd/1",
         "/proc/%d/fd/1" % os.getpid(), sys.argv[3] + "/out", sys.argv[3] + "/out2"]
for call, src in ((trovik.unpack_file, sys.argv[1]), (trovik.pack_file, sys.argv[2])):
    for name in names:
        try:
            call(src, name)
            print("written", call.__name__, name, file=sys.stderr)
        except OSError as e:
            # The way round it that fits the call: pack's bytes, or what open reads, written there.
            print("refused", e.filename == name, "descriptor" in e.strerror,
                  ("trovik.pack" if call is trovik.pack_file else "trovik.open") in e.strerror, file=sys.stderr)
"""
        os.mkdir(self.path("links"))
        log = self.path("log")
        self.write(log, b"earlier lines\n")
        with open(log, "ab") as out:
            result = subprocess.run([sys.executable, "-c", child, self.pak, self.src, self.path("links")], stdout=out,
                                    stderr=subprocess.PIPE, text=True, check=True)
        self.assertEqual(result.stderr, "refused True True True\n" * 18)
        self.assertEqual(self.read(log), b"earlier lines\n")
        self.assertEqual(self.files(), ["a.pak", "a.txt", "links", "log"])
        self.assertEqual(sorted(os.listdir(self.path("links"))), ["out", "out2"])

    def test_a_name_ending_in_a_slash_is_a_directory_and_errors_name_dst(self):
        for call, src in ((trovik.unpack_file, self.pak), (trovik.pack_file, self.src)):
            for name, error in (("newdir/", IsADirectoryError), ("a.txt/", NotADirectoryError),
                                ("no/such/folder", FileNotFoundError)):
                with self.assertRaises(error, msg=name) as caught:
                    call(src, self.path(name))
                self.assertEqual(caught.exception.filename, self.path(name))
                self.assertIsNone(caught.exception.filename2)
        self.assertEqual(self.files(), ["a.pak", "a.txt"])
        self.assertEqual(self.read(self.src), self.data)

    def test_a_write_that_fails_part_way_leaves_dst_as_it_was(self):
        # A file-size limit below the output: the writes fail (EFBIG; Python ignores SIGXFSZ).
        dst = self.path("dst")
        self.write(dst, b"old content")
        child = """
import resource, sys, trovik
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
for call, src in ((trovik.unpack_file, sys.argv[1]), (trovik.pack_file, sys.argv[2])):
    try:
        call(src, sys.argv[3])
    except OSError as e:
        print(call.__name__, e.errno, e.filename == sys.argv[3])
"""
        big = self.path("big.txt")
        self.write(big, os.urandom(3 << 20))  # packs to more than the limit too
        result = subprocess.run([sys.executable, "-c", child, self.pak, big, dst], capture_output=True, text=True,
                                check=True)
        self.assertEqual(result.stdout, "unpack_file 27 True\npack_file 27 True\n")
        self.assertEqual(self.read(dst), b"old content")
        self.assertEqual(self.files(), ["a.pak", "a.txt", "big.txt", "dst"])


if __name__ == "__main__":
    unittest.main()
