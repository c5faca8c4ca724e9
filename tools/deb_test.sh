#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Debian package with CPack, lists it, unpacks it into a scratch root and runs what it
# installed there: trovik on examples/hello.pak gives examples/hello.txt, and the Python package
# imports and unpacks it too. The build tree goes to build-deb/.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DTROVIK_PYTHON_SITE_DIR=lib/python3/dist-packages
cmake --build build-deb
rm -f build-deb/trovik_*.deb
cpack --config build-deb/CPackConfig.cmake -B build-deb
debs=(build-deb/trovik_*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one package, found: ${debs[*]}"; exit 1; }
deb=${debs[0]}
dpkg-deb --info "$deb"
dpkg-deb -c "$deb" | tee build-deb/contents.txt

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' build-deb/CMakeCache.txt)
for f in usr/bin/trovik usr/bin/trovik-pack usr/bin/trovik-info usr/include/trovik/trovik.h \
         "usr/$libdir/libtrovik.so.1" "usr/$libdir/libtrovik.a" "usr/$libdir/cmake/trovik/trovikConfig.cmake" \
         "usr/$libdir/pkgconfig/trovik.pc" usr/share/man/man1/trovik.1 usr/share/man/man1/trovik-pack.1 \
         usr/share/man/man1/trovik-info.1 usr/lib/python3/dist-packages/trovik/__init__.py; do
  grep -q " \./$f\( -> .*\)\?\$" build-deb/contents.txt || { echo "missing from $deb: $f"; exit 1; }
done
grep -q ' \./usr/lib/python3/dist-packages/trovik/_trovik\..*\.so$' build-deb/contents.txt ||
  { echo "missing from $deb: the Python extension"; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
"$root/usr/bin/trovik" /i:examples/hello.pak "/o:$root/hello.txt"
cmp "$root/hello.txt" examples/hello.txt
PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c '
import os, sys, trovik
assert trovik.__file__.startswith(os.environ["PYTHONPATH"]), trovik.__file__
with open(sys.argv[1], "rb") as packed, open(sys.argv[2], "rb") as text:
    assert trovik.unpack(packed.read()) == text.read(), "the installed Python package unpacks other bytes"
' examples/hello.pak examples/hello.txt
echo "$deb: made, listed, installed into a scratch root; trovik and the Python package unpack examples/hello.pak"
