#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a fuzzer for a fixed number of runs from a fixed seed over a scratch copy of its seeds,
# so the seeds stay as they are. Usage: run_bounded.sh FUZZER SEEDS RUNS [libFuzzer flags...]
set -euo pipefail
fuzzer=$1 seeds=$2 runs=$3
shift 3
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$seeds"/* "$corpus"/
"$fuzzer" -seed=1 -runs="$runs" "$@" "$corpus"
