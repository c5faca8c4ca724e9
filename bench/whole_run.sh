#!/usr/bin/env bash
# The whole trovik process on a 256 MiB unpack beside cp of the unpacked file, both from a warm
# cache; prints the best of several runs of each, their ratio, and trovik's peak memory.
# Usage: bench/whole_run.sh [build-dir] [corpus] [level]   (defaults: build prose 6)
set -euo pipefail
build=${1:-build}
corpus=${2:-prose}
level=${3:-6}
runs=5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/make_corpus" "$corpus" 256 "$work/data"
"$build/trovik-pack" /i:"$work/data" /o:"$work/data.pak" /l:"$level"
cat "$work/data" "$work/data.pak" >/dev/null  # warm the cache

best() {  # best wall time in seconds of $runs runs of the command
  local best_ns=""
  for _ in $(seq "$runs"); do
    rm -f "$work/out"
    local start end
    start=$(date +%s%N)
    "$@"
    end=$(date +%s%N)
    local t=$((end - start))
    if [ -z "$best_ns" ] || [ "$t" -lt "$best_ns" ]; then best_ns=$t; fi
  done
  echo "scale=3; $best_ns / 1000000000" | bc
}

trovik_s=$(best "$build/trovik" /i:"$work/data.pak" /o:"$work/out")
cmp "$work/data" "$work/out"
cp_s=$(best cp "$work/data" "$work/out")

rm -f "$work/out"
peak_kb=$(/usr/bin/time -f "%M" "$build/trovik" /i:"$work/data.pak" /o:"$work/out" 2>&1 >/dev/null | tail -n 1)
packed=$(stat -c %s "$work/data.pak")
unpacked=$(stat -c %s "$work/data")
limit_kb=$(( (packed + unpacked) / 1024 + 8192 ))

echo "corpus $corpus, level $level: packed $packed bytes, unpacked $unpacked bytes"
echo "trovik ${trovik_s} s, cp ${cp_s} s, trovik / cp = $(echo "scale=2; $trovik_s / $cp_s" | bc)"
echo "trovik peak memory ${peak_kb} KiB; packed + unpacked + 8 MiB = ${limit_kb} KiB"
