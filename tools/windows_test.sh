#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows build: cross-built with mingw-w64 and its tests run under Wine through CTest (label
# windows). Wine keeps its prefix (its C: drive and registry) in the build tree, made on the
# first run; WINEDEBUG=-all keeps Wine's own notes out of the tests' output.
# Run from anywhere; the build tree goes to build-win/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
export WINEPREFIX="$PWD/build-win/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
cmake --build build-win
ctest --test-dir build-win --output-on-failure -j "$jobs"

# The .zip, unpacked where nothing else is: its trovik.exe unpacks the example and its
# trovik-pack.exe and trovik-info.exe pack and inspect it again; a C program built on its
# header and import library runs with its trovik.dll.
(cd build-win && cpack -G ZIP >/dev/null)
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
unzip -q build-win/trovik-*-windows-x86_64.zip -d "$unpacked"
top=$(echo "$unpacked"/trovik-*-windows-x86_64)
wine=$(command -v /usr/lib/wine/wine64 || command -v wine64 || command -v wine)
"$wine" "$top/bin/trovik.exe" /i:examples/hello.pak "/o:$unpacked/hello.txt"
cmp "$unpacked/hello.txt" examples/hello.txt
"$wine" "$top/bin/trovik-pack.exe" "/i:$unpacked/hello.txt" "/o:$unpacked/again.pak"
"$wine" "$top/bin/trovik-info.exe" "$unpacked/again.pak"
cp "$top/bin/trovik.dll" "$unpacked/"
x86_64-w64-mingw32-gcc -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$top/include" tests/consumers/consumer.c \
  -L"$top/lib" -l:libtrovik.dll.a -o "$unpacked/consumer.exe"
"$wine" "$unpacked/consumer.exe" examples/hello.pak examples/hello.txt
echo "The Windows .zip: its programs and its DLL run the example"
