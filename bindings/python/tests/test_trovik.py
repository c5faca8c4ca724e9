# SPDX-License-Identifier: MIT
# The Python module against the built library (TROVIK_LIBRARY names it).
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trovik  # noqa: E402

HELLO = bytes.fromhex("05000000 00000000 48454C4C4F".replace(" ", "")) + bytes(64)


class module(unittest.TestCase):
    def test_unpacks_a_packed_file(self):
        self.assertEqual(trovik.unpack(HELLO), b"HELLO")
        self.assertEqual(trovik.info(HELLO), (0, 13 + 64, 5))

    def test_round_trips_at_every_level_and_keeps_a_template(self):
        data = b"the quick brown fox jumps over the lazy dog " * 500
        for level in range(1, 10):
            packed = trovik.pack(data, level=level)
            self.assertLess(len(packed), len(data) // 4)
            self.assertEqual(trovik.unpack(packed), data)
        layout = b"LEAD" * 10 + HELLO[:-64] + bytes([40, 0]) + b"T" * 62
        packed = trovik.pack(bytearray(data), template=layout)
        self.assertEqual(packed[:40], layout[:40])
        self.assertEqual(packed[-62:], b"T" * 62)
        self.assertEqual(trovik.info(packed).block_offset, 40)
        self.assertEqual(trovik.unpack(memoryview(packed)), data)

    def test_faults_carry_trovik_messages(self):
        cases = [
            (b"short", "packed file too short for its 64-byte trailer"),
            (bytes([65, 0] + [0] * 62), "block offset 65 lies beyond the end of the packed file"),
            (bytes.fromhex("FFFFFFFF") + bytes(64), "unpacked size 4294967295 is too large"),
            (bytes.fromhex("0500000040000000418001") + bytes(64),
             "copy reaches before the start of the unpacked data at byte 9"),
            # 100 bytes wanted; the block and its trailer hold 30 literals, a control word and 26 more.
            (bytes.fromhex("64000000") + bytes(64), "packed data ends before the unpacked size is reached at byte 68"),
        ]
        for data, message in cases:
            with self.assertRaises(trovik.Error) as caught:
                trovik.unpack(data)
            self.assertEqual(str(caught.exception), message)
        with self.assertRaises(trovik.Error) as caught:
            trovik.pack(b"x", level=10)
        self.assertEqual(str(caught.exception), "level must be 1 to 9")
        with self.assertRaises(TypeError):
            trovik.pack("text")


if __name__ == "__main__":
    unittest.main()
