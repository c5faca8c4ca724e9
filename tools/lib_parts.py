#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws what each part of lib/ includes, and checks that the parts stand as they must.

lib/common holds the format and stands on nothing but the public header; lib/decompress and
lib/compress each stand on common/ and themselves; lib/api stands on all. programs/ and
bindings/ use the public header alone. Run with --check to fail on any other include.

    tools/lib_parts.py          # the drawing, one line per part and the parts it includes
    tools/lib_parts.py --check  # the same, and exit status 1 on a wrong include
"""
import os
import re
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
lib = os.path.join(root, "lib")
parts = ["common", "decompress", "compress", "api"]
allowed = {
    "common": {"common", "trovik"},
    "decompress": {"common", "decompress", "trovik"},
    "compress": {"common", "compress", "trovik"},
    "api": {"common", "decompress", "compress", "api", "trovik"},
}
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources(folder):
    for top, _, names in os.walk(folder):
        for name in sorted(names):
            if name.endswith((".h", ".cpp", ".c")):
                yield os.path.join(top, name)


def included_parts(path):
    with open(path, encoding="utf-8") as f:
        for name in include.findall(f.read()):
            yield name.split("/")[0] if "/" in name else "(same folder)", name


wrong = []
for part in parts:
    uses = {}
    for path in sources(os.path.join(lib, part)):
        for used, name in included_parts(path):
            uses.setdefault(used, set()).add(os.path.relpath(path, lib))
            if used not in allowed[part]:
                wrong.append("lib/%s includes \"%s\"" % (os.path.relpath(path, lib), name))
    drawn = sorted(u for u in uses if u not in (part, "trovik"))
    print("%-11s -> %s" % (part, ", ".join(drawn) if drawn else "(the public header only)"))
loose = [n for n in os.listdir(lib) if n.endswith((".h", ".cpp"))]
wrong += ["lib/%s stands in no part" % n for n in loose]
for folder in ("programs", "bindings"):
    for path in sources(os.path.join(root, folder)):
        for used, name in included_parts(path):
            if used in parts:
                wrong.append("%s includes the library's internal \"%s\"" % (os.path.relpath(path, root), name))

if "--check" in sys.argv[1:] and wrong:
    print("\n".join(wrong), file=sys.stderr)
    sys.exit(1)
