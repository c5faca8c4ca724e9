# SPDX-License-Identifier: MIT
# examples/many_files.py on a LocalCluster of 2 worker processes: every output byte-exact, and a
# damaged file reported while the others are done. Exit 77 (skipped) where Dask is not installed.
import os
import subprocess
import sys
import tempfile
import unittest

try:
    import dask.distributed  # noqa: F401
except ImportError:
    print("dask.distributed is not installed (python3-distributed): skipped")
    sys.exit(77)

import trovik

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples", "many_files.py")


def run(*args):
    return subprocess.run([sys.executable, EXAMPLE, *args, "--workers", "2"], capture_output=True, text=True,
                          timeout=120)


class many_files(unittest.TestCase):
    def test_packs_and_unpacks_each_file_and_reports_a_damaged_one(self):
        with tempfile.TemporaryDirectory() as folder:
            inputs = {}
            for i in range(5):
                name = os.path.join(folder, "f%d.txt" % i)
                inputs[name] = b"".join(b"file %d line %d\n" % (i, n) for n in range(20000 * i))  # f0 is empty
                with open(name, "wb") as f:
                    f.write(inputs[name])
            result = run("pack", "--level", "3", *inputs)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("5 files: 5 done, 0 failed", result.stdout)
            for name, data in inputs.items():
                with open(name + ".pak", "rb") as f:
                    self.assertEqual(f.read(), trovik.pack(data, 3), name)

            damaged = os.path.join(folder, "damaged.pak")
            with open(os.path.join(folder, "f3.txt.pak"), "rb") as f:
                packed = f.read()
            with open(damaged, "wb") as f:
                f.write(packed[: len(packed) // 2] + packed[-64:])
            out = os.path.join(folder, "out")
            os.mkdir(out)
            result = run("unpack", "--out", out, damaged, *(name + ".pak" for name in inputs))
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("6 files: 5 done, 1 failed", result.stdout)
            self.assertRegex(result.stdout, r"failed: .*damaged\.pak: packed data ends before the unpacked size is "
                                            r"reached at byte \d+")
            self.assertEqual(sorted(os.listdir(out)), sorted(os.path.basename(name) for name in inputs))
            for name, data in inputs.items():
                with open(os.path.join(out, os.path.basename(name)), "rb") as f:
                    self.assertEqual(f.read(), data, name)


if __name__ == "__main__":
    unittest.main()
