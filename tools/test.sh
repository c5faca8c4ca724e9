#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test as one CTest suite in four builds: plain (with the
# installed-package and Python checks), under AddressSanitizer and UndefinedBehaviorSanitizer,
# the Windows build under Wine (tools/windows_test.sh), and the libFuzzer targets for a bounded
# number of runs each (label fuzz). ctest prints a
# summary line per test and the log of a failing one only.
# Run from anywhere; build trees go to build/, build-asan/, build-win/ and build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -G Ninja
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTROVIK_SANITIZE=ON
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j "$jobs"

tools/windows_test.sh

cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTROVIK_FUZZ=ON -DBUILD_TESTING=OFF
cmake --build build-fuzz
ctest --test-dir build-fuzz --output-on-failure -L fuzz -j "$jobs"
