#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole trovik process beside `cp` of the unpacked file, `lz4 -d` and `zstd -d` of the same
# data (lz4 and zstd at their default levels), on files found on this machine: documentation
# text, C headers, executables, and the three interleaved in 1 MiB pieces. Each command writes a
# fresh file on disk (under TMPDIR), a fresh file on tmpfs (/dev/shm), then /dev/null, from a
# warm cache, timed by hyperfine in interleaved rounds; `trovik-info` of the packed file beside
# them; then a 4 KiB file beside cp, and the peak memory of each. The runs to a file on disk are
# also made pinned, every command under the same `taskset`, to two processors and to one (the
# last two this script may run on, or those of TROVIK_BENCH_CPUS, e.g. "6,7"), in the same
# rounds. Prints medians and ratios.
# With a fifth argument, another trovik program (an older build) is timed in the same rounds
# and its ratios printed beside, so that a change is measured against what it replaces.
# Usage: bench/whole_run.sh [build-dir] [size-MiB] [level] [rounds] [other-trovik]
#   (defaults: build 64 6 5, no other)
set -euo pipefail
build=${1:-build}
size=${2:-64}
level=${3:-6}
rounds=${4:-5}
before=${5:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/trovik-bench-XXXXXX")
shm=$(mktemp -d /dev/shm/trovik-bench-XXXXXX)
trap 'rm -rf "$work" "$shm"' EXIT
bytes=$((size << 20))
# The processors of the pinned runs: two, then the first of them alone.
two=${TROVIK_BENCH_CPUS:-$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(",".join(map(str, c[-2:])))')}
one=${two%%,*}

# The corpora: what a user's files would be.
gather() {  # gather NAME: the first $bytes bytes of that kind of file, repeated if the machine has fewer
  case $1 in
    text) find /usr/share/doc /usr/share/man -type f -name '*.gz' -print0 2>/dev/null | sort -z | xargs -0 zcat -f 2>/dev/null ;;
    source) find /usr/include -type f -name '*.h' -print0 | sort -z | xargs -0 cat ;;
    binaries) find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +16k -print0 2>/dev/null | sort -z | xargs -0 cat ;;
  esac
}
for kind in text source binaries; do
  { gather "$kind" 2>/dev/null || true; } | head -c "$bytes" > "$work/$kind"
  while [ "$(stat -c %s "$work/$kind")" -lt "$bytes" ]; do
    cat "$work/$kind" "$work/$kind" | head -c "$bytes" > "$work/$kind.more"
    mv "$work/$kind.more" "$work/$kind"
  done
  # The page cache keeps a file in the pieces it was written in: written through a pipe in a
  # few KiB at a time, `cp` reads it in 1.5 times the time it takes for the same bytes written
  # in large pieces, as cp, tar or a download write them. Every input is written that way.
  cp "$work/$kind" "$work/$kind.copy"
  mv "$work/$kind.copy" "$work/$kind"
done
python3 - "$work" "$bytes" <<'PY'
import sys
work, size = sys.argv[1], int(sys.argv[2])
parts = [open(f"{work}/{k}", "rb").read() for k in ("text", "source", "binaries")]
piece = 1 << 20
out = bytearray()
i = 0
while len(out) < size:
    k = (i // piece) % 3
    at = (i // (3 * piece)) * piece
    out += parts[k][at:at + piece]
    i += piece
open(f"{work}/mix", "wb").write(out[:size])
PY

median() {  # median FILE COMMAND-NAME
  python3 - "$@" <<'PY'
import json, statistics, sys, glob
times = []
for f in sorted(glob.glob(sys.argv[1] + "*.json")):
    for r in json.load(open(f))["results"]:
        if r["command"] == sys.argv[2]:
            times += r["times"]
print(f"{statistics.median(times):.4f}")
PY
}

ratio() { echo "$1 / $2" | bc -l | xargs printf "%.2f"; }

to_a_file() {  # to_a_file JSON OUTPUT PREFIX: trovik (and the other build), cp, lz4 -d and zstd -d
  # of $data, each writing a fresh OUTPUT, each started after PREFIX (a taskset, or nothing)
  local json=$1 out=$2 pin=$3 other=()
  [ -n "$before" ] && other=(-n before "$pin$before /i:$data.pak /o:$out")
  hyperfine -N --runs 3 --warmup 1 --prepare "rm -f $out" --export-json "$json" \
    -n trovik "$pin$build/trovik /i:$data.pak /o:$out" "${other[@]}" \
    -n cp "${pin}cp $data $out" \
    -n lz4 "${pin}lz4 -q -d -f $data.lz4 $out" \
    -n zstd "${pin}zstd -q -d -f $data.zst -o $out" >/dev/null
}
pinned=()
printf "%-9s | %7s %7s %7s %7s | %7s %7s | %7s %7s %7s %7s | %8s %8s\n" corpus "disk s" "/cp" "/lz4" "zstd/lz4" "tmpfs/cp" "/lz4" \
  "null s" "/lz4" "zstd/lz4" "info/lz4" "RSS KiB" "lz4 KiB"
for kind in text source binaries mix; do
  data=$work/$kind
  "$build/trovik-pack" /i:"$data" /o:"$data.pak" /l:"$level"
  lz4 -q -f "$data" "$data.lz4"
  zstd -q -f "$data" -o "$data.zst"
  cat "$data" "$data.pak" "$data.lz4" "$data.zst" >/dev/null
  "$build/trovik" /i:"$data.pak" /o:"$work/check" && cmp "$data" "$work/check" && rm "$work/check"
  "$build/trovik-info" "$data.pak" >/dev/null
  for round in $(seq "$rounds"); do
    for dir in "$work" "$shm"; do
      place=disk; [ "$dir" = "$shm" ] && place=tmpfs
      to_a_file "$work/$kind-$place-$round.json" "$dir/out" ""
    done
    for cpus in "$two" "$one"; do
      place=pin2; [ "$cpus" = "$one" ] && place=pin1
      to_a_file "$work/$kind-$place-$round.json" "$work/out" "taskset -c $cpus "
    done
    hyperfine -N --runs 3 --warmup 1 --export-json "$work/$kind-null-$round.json" \
      -n trovik "$build/trovik /i:$data.pak /o:/dev/null" \
      -n lz4 "lz4 -q -d -f $data.lz4 /dev/null" \
      -n zstd "zstd -q -d -f $data.zst -o /dev/null" \
      -n info "$build/trovik-info $data.pak" >/dev/null
  done
  t=$(median "$work/$kind-disk-" trovik); c=$(median "$work/$kind-disk-" cp); l=$(median "$work/$kind-disk-" lz4)
  z=$(median "$work/$kind-disk-" zstd)
  ts=$(median "$work/$kind-tmpfs-" trovik); cs=$(median "$work/$kind-tmpfs-" cp); lt=$(median "$work/$kind-tmpfs-" lz4)
  tn=$(median "$work/$kind-null-" trovik); ln=$(median "$work/$kind-null-" lz4); zn=$(median "$work/$kind-null-" zstd)
  i=$(median "$work/$kind-null-" info)
  for place in pin2 pin1; do
    pt=$(median "$work/$kind-$place-" trovik); pc=$(median "$work/$kind-$place-" cp)
    pl=$(median "$work/$kind-$place-" lz4); pz=$(median "$work/$kind-$place-" zstd)
    cpus=$two; [ "$place" = pin1 ] && cpus=$one
    pinned+=("$(printf "%-9s | %-6s %5s | %7s %7s %7s %7s" "$kind" "$place" "$cpus" "$pt" "$(ratio "$pt" "$pc")" \
      "$(ratio "$pt" "$pl")" "$(ratio "$pz" "$pl")")")
    if [ -n "$before" ]; then
      pb=$(median "$work/$kind-$place-" before)
      pinned+=("$(printf "%-9s | %-6s other trovik: %s s, / cp %s" "" "$place" "$pb" "$(ratio "$pb" "$pc")")")
    fi
  done
  rm -f "$work/out" "$shm/out"
  peak=$(/usr/bin/time -f "%M" "$build/trovik" /i:"$data.pak" /o:"$work/out" 2>&1 >/dev/null | tail -n 1)
  rm -f "$work/out"
  lz4_peak=$(/usr/bin/time -f "%M" lz4 -q -d -f "$data.lz4" "$work/out" 2>&1 >/dev/null | tail -n 1)
  rm -f "$work/out" "$data.lz4" "$data.zst"
  printf "%-9s | %7s %7s %7s %7s | %7s %7s | %7s %7s %7s %7s | %8s %8s\n" "$kind" "$t" "$(ratio "$t" "$c")" \
    "$(ratio "$t" "$l")" "$(ratio "$z" "$l")" "$(ratio "$ts" "$cs")" "$(ratio "$ts" "$lt")" "$tn" "$(ratio "$tn" "$ln")" \
    "$(ratio "$zn" "$ln")" "$(ratio "$i" "$ln")" "$peak" "$lz4_peak"
  if [ -n "$before" ]; then
    b=$(median "$work/$kind-disk-" before); bs=$(median "$work/$kind-tmpfs-" before)
    printf "%-9s | other trovik: disk %s s, / cp %s | tmpfs / cp %s\n" "" "$b" "$(ratio "$b" "$c")" "$(ratio "$bs" "$cs")"
  fi
done

echo
echo "Pinned, to a file on disk (pin2: the two processors; pin1: the first alone)"
printf "%-9s | %-6s %5s | %7s %7s %7s %7s\n" corpus pinned cpus "disk s" "/cp" "/lz4" "zstd/lz4"
printf "%s\n" "${pinned[@]}"
echo

# A small file: the cost of starting, against cp's.
head -c 4096 "$work/text" > "$work/small"
"$build/trovik-pack" /i:"$work/small" /o:"$work/small.pak"
other=()
[ -n "$before" ] && other=(-n before "$before /i:$work/small.pak /o:$work/out")
hyperfine -N --warmup 50 --runs 1000 --prepare "rm -f $work/out" --export-json "$work/small.json" \
  -n trovik "$build/trovik /i:$work/small.pak /o:$work/out" "${other[@]}" -n cp "cp $work/small $work/out" >/dev/null
t=$(median "$work/small" trovik); c=$(median "$work/small" cp)
echo "4 KiB file: trovik $t s, cp $c s, trovik / cp = $(ratio "$t" "$c")"
if [ -n "$before" ]; then
  b=$(median "$work/small" before)
  echo "4 KiB file: other trovik $b s, / cp = $(ratio "$b" "$c")"
fi
