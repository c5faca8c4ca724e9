#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test as one CTest suite in three builds: plain (with the
# installed-package and Python checks), under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the libFuzzer targets for a bounded number of runs each (label fuzz); the plain build's
# decoder cases also run on emulated processors without AVX2 (test_cpu_levels.sh). ctest prints a
# summary line per test and the log of a failing one only. Then the whole suite again, built
# for aarch64 and s390x and run under qemu-user (tools/cross_test.sh), and the Debian package,
# made and installed into a scratch root (tools/deb_test.sh).
# Run from anywhere; build trees go to build/, build-asan/, build-fuzz/, build-aarch64/,
# build-s390x/ and build-deb/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -G Ninja
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs"
tools/test_cpu_levels.sh build

cmake -S . -B build-asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTROVIK_SANITIZE=ON
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j "$jobs"

cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTROVIK_FUZZ=ON -DBUILD_TESTING=OFF
cmake --build build-fuzz
ctest --test-dir build-fuzz --output-on-failure -L fuzz -j "$jobs"

tools/cross_test.sh aarch64 s390x
tools/deb_test.sh
