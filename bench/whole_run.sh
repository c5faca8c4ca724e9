#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole trovik process beside `cp` of the unpacked file and `lz4 -d` of the same data, each
# writing a fresh file from a warm cache, timed by hyperfine in interleaved rounds; prints the
# medians, the ratios and trovik's peak memory.
# Usage: bench/whole_run.sh [build-dir] [corpus] [size-MiB] [level] [rounds]
#   (defaults: build prose 64 6 7)
set -euo pipefail
build=${1:-build}
corpus=${2:-prose}
size=${3:-64}
level=${4:-6}
rounds=${5:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/testing/make_corpus" "$corpus" "$size" "$work/data"
"$build/trovik-pack" /i:"$work/data" /o:"$work/data.pak" /l:"$level"
lz4 -q -f "$work/data" "$work/data.lz4"
cat "$work/data" "$work/data.pak" "$work/data.lz4" >/dev/null  # warm the cache
"$build/trovik" /i:"$work/data.pak" /o:"$work/check" && cmp "$work/data" "$work/check" && rm "$work/check"

# One hyperfine run per round with the three commands in turn, so that the machine's drift
# touches them alike; the medians are taken over all rounds.
for round in $(seq "$rounds"); do
  hyperfine -N --runs 3 --warmup 1 --prepare "rm -f $work/out" --export-json "$work/round$round.json" \
    -n trovik "$build/trovik /i:$work/data.pak /o:$work/out" \
    -n cp "cp $work/data $work/out" \
    -n lz4 "lz4 -q -d -f $work/data.lz4 $work/out" >/dev/null
done
python3 - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
times = {}
for r in range(1, rounds + 1):
    for result in json.load(open(f"{work}/round{r}.json"))["results"]:
        times.setdefault(result["command"], []).extend(result["times"])
m = {name: statistics.median(t) for name, t in times.items()}
print(f"trovik {m['trovik']:.4f} s, cp {m['cp']:.4f} s, lz4 -d {m['lz4']:.4f} s (medians of {len(times['trovik'])} runs)")
print(f"trovik / cp = {m['trovik'] / m['cp']:.2f}, trovik / lz4 -d = {m['trovik'] / m['lz4']:.2f}")
PY
rm -f "$work/out"
peak_kb=$(/usr/bin/time -f "%M" "$build/trovik" /i:"$work/data.pak" /o:"$work/out" 2>&1 >/dev/null | tail -n 1)
lz4_kb=$( { rm -f "$work/out"; /usr/bin/time -f "%M" lz4 -q -d -f "$work/data.lz4" "$work/out"; } 2>&1 >/dev/null | tail -n 1)
packed=$(stat -c %s "$work/data.pak")
unpacked=$(stat -c %s "$work/data")
echo "corpus $corpus ${size} MiB, level $level: packed $packed bytes, unpacked $unpacked bytes"
echo "peak memory: trovik ${peak_kb} KiB (packed file + 32 MiB = $(( packed / 1024 + 32768 )) KiB), lz4 -d ${lz4_kb} KiB"
