#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the suite's decoder cases (the block decoder, the check, the C API over them, and the
# test of which processor level is chosen) on emulated processors that lack the AVX2 level:
# a Westmere (SSE4.2, no AVX) and a Haswell without MOVBE. On either, a dispatch into loops the
# processor lacks ends the test binary with an illegal instruction, and a wrong choice of level
# fails the cpu_level test, which reads the emulated CPUID on its own.
# Usage: test_cpu_levels.sh BUILD_DIR (a plain build's tree, with tests/trovik_tests built).
set -euo pipefail
build=${1:?usage: test_cpu_levels.sh BUILD_DIR}
tests=$build/tests/trovik_tests
command -v qemu-x86_64 >/dev/null || { echo "test_cpu_levels.sh: qemu-x86_64 not found (Debian: qemu-user)" >&2; exit 1; }
[ -x "$tests" ] || { echo "test_cpu_levels.sh: no $tests" >&2; exit 1; }
filter='cpu_level.*:block_decoder.*:stream_decoder.*:blocks/*:decoder_api.*:api.*:api/*:files/api_files.*'

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
cpus=(Westmere Haswell,-movbe)
pids=()
for cpu in "${cpus[@]}"; do
  qemu-x86_64 -cpu "$cpu" "$tests" --gtest_filter="$filter" --gtest_brief=1 >"$logs/$cpu" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!cpus[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  if [ "$status" -eq 0 ]; then
    echo "decoder cases on qemu-x86_64 -cpu ${cpus[$i]}: $(grep -o 'the chosen level: [a-z0-9]*' "$logs/${cpus[$i]}" | head -1), $(grep -o '[0-9]* tests\? from [0-9]* test suites\? ran' "$logs/${cpus[$i]}")"
  else
    echo "decoder cases on qemu-x86_64 -cpu ${cpus[$i]}: exit status $status" >&2
    cat "$logs/${cpus[$i]}" >&2
    failed=1
  fi
done
exit "$failed"
