#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test, one CTest suite per build, which prints a summary line
# per test and the log of a failing one only:
#   build/          plain (with the installed-package and Python checks); its decoder cases also
#                   on emulated processors without AVX2 (tools/test_cpu_levels.sh)
#   build-posix/    the programs with their Linux-only calls off (TROVIK_LINUX_CALLS=OFF)
#   build-asan/     under AddressSanitizer and UndefinedBehaviorSanitizer
#   build-win/      the Windows build (mingw-w64), its suite under Wine, and its .zip
#                   (tools/windows_test.sh)
#   build-fuzz/     the libFuzzer targets for a bounded number of runs each (label fuzz)
#   build-aarch64/, build-s390x/  the suite built for those machines, run under qemu-user
#                   (tools/cross_test.sh)
#   build-deb/      the Debian package, made and installed into a scratch root (tools/deb_test.sh)
# Run from anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -G Ninja
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs"
tools/test_cpu_levels.sh build

# The programs without their Linux-only calls (their portable POSIX side, as other systems
# build them): the whole suite again; what only the Linux calls hold is counted as skipped.
cmake -S . -B build-posix -G Ninja -DTROVIK_LINUX_CALLS=OFF
cmake --build build-posix
ctest --test-dir build-posix --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTROVIK_SANITIZE=ON
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j "$jobs"

tools/windows_test.sh

cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTROVIK_FUZZ=ON -DBUILD_TESTING=OFF
cmake --build build-fuzz
ctest --test-dir build-fuzz --output-on-failure -L fuzz -j "$jobs"

tools/cross_test.sh aarch64 s390x
tools/deb_test.sh
