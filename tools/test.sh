#!/usr/bin/env bash
# Builds everything and runs every test: the suite, the suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and each fuzzer for a bounded number of runs from its seeds.
# Run from anywhere; build trees go to build/, build-asan/ and build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -G Ninja
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTROVIK_SANITIZE=ON
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j "$jobs"

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTROVIK_FUZZ=ON -DTROVIK_TESTS=OFF
cmake --build build-fuzz --target decode_fuzzer round_trip_fuzzer options_fuzzer
# Fixed seeds and run counts, so a run is repeatable; the corpus grows in a scratch copy.
fuzz() {
  local name=$1 runs=$2
  shift 2
  local corpus
  corpus=$(mktemp -d)
  cp fuzz/seeds/"$name"/* "$corpus"/
  build-fuzz/"${name}_fuzzer" -seed=1 -runs="$runs" "$@" "$corpus"
  rm -rf "$corpus"
}
fuzz decode 200000
fuzz round_trip 1500 -max_len=4096
fuzz options 200000 -close_fd_mask=2
