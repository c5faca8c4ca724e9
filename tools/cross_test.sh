#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds trovik for other processors with Debian's cross compilers and runs the whole CTest suite
# there under qemu-user: aarch64, and s390x for a big-endian machine. GoogleTest is built for the
# target from /usr/src/googletest; the Python package is left out (the build machine's Python is
# not the target's). Tests that cannot hold under the emulator skip themselves with the reason.
# Usage: tools/cross_test.sh [ARCH...]   (default: aarch64 s390x); build trees go to build-ARCH/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
[ $# -gt 0 ] || set -- aarch64 s390x

for arch in "$@"; do
  cmake -S . -B "build-$arch" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$arch-linux-gnu.cmake" \
    -DTROVIK_GTEST_SOURCE_DIR=/usr/src/googletest -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON
  cmake --build "build-$arch"
  ctest --test-dir "build-$arch" --output-on-failure -j "$jobs"
done
