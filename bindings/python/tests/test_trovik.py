# SPDX-License-Identifier: MIT
# The Python package as built (PYTHONPATH names the folder that holds it).
import os
import re
import subprocess
import sys
import threading
import time
import unittest

import trovik

HELLO = bytes.fromhex("05000000 00000000 48454C4C4F".replace(" ", "")) + bytes(64)
HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "include", "trovik", "trovik.h")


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
        cases = [
            (b"short", "packed file too short for its 64-byte trailer", None),
            (bytes([65, 0] + [0] * 62), "block offset 65 lies beyond the end of the packed file", None),
            (bytes.fromhex("FFFFFFFF") + bytes(64), "unpacked size 4294967295 is too large", None),
            (bytes.fromhex("0500000040000000418001") + bytes(64),
             "copy reaches before the start of the unpacked data at byte 9", 9),
            # 100 bytes wanted; the block and its trailer hold 30 literals, a control word and 26 more.
            (bytes.fromhex("64000000") + bytes(64), "packed data ends before the unpacked size is reached at byte 68", 68),
        ]
        for data, message, offset in cases:
            with self.assertRaises(trovik.Error) as caught:
                trovik.unpack(data)
            self.assertEqual(str(caught.exception), message)
            self.assertEqual(caught.exception.offset, offset)
            self.assertLess(caught.exception.code, 0)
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

if __name__ == "__main__":
    unittest.main()
