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

cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DTROVIK_BUILD_PROGRAMS=OFF
cmake --build build-win
ctest --test-dir build-win --output-on-failure -j "$jobs"
