#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole packing runs beside other packers on the same cores: 16 MiB each of real text (the
# compressed documents under /usr/share/doc, unpacked), C headers (/usr/include) and
# executables (/usr/bin). trovik packs through the program users run (trovik-pack): on one
# thread at every level, beside gzip -1 to -6 and -9 and lz4 -1; on four at levels 1, 6 and 9,
# beside pigz -6 and zstd -1, -3 and -19 (zstd also on one). Every
# command reads the file from a warm cache and writes a fresh file. Runs under taskset on 1
# core and on 4 (cores 0 and 0-3 unless told), timed by hyperfine in interleaved rounds;
# prints the medians in MB/s of input, the packed sizes, the ratios the targets name, and
# trovik's peak memory against its bound (through bench/pack_file, which packs the same bytes
# through the library and measures its own peak).
# Usage: bench/pack_run.sh [build-dir] [size-MiB] [rounds] [first-core]
#   (defaults: build 16 3 0)
set -euo pipefail
build=${1:-build}
size=${2:-16}
rounds=${3:-3}
first=${4:-0}
pack="$(cd "$build" && pwd)/bench/pack_file"
program="$(cd "$build" && pwd)/trovik-pack"
for tool in hyperfine gzip pigz zstd lz4 taskset python3; do
  command -v "$tool" >/dev/null || { echo "pack_run.sh needs $tool" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bytes=$((size << 20))

# The samples, in path order so that every run takes the same bytes.
find /usr/share/doc -type f -name '*.gz' -print0 | sort -z | xargs -0 zcat 2>/dev/null | head -c "$bytes" >"$work/text" || true
find /usr/include -type f -name '*.h' -print0 | sort -z | xargs -0 cat 2>/dev/null | head -c "$bytes" >"$work/source" || true
find /usr/bin -type f -print0 | sort -z | xargs -0 cat 2>/dev/null | head -c "$bytes" >"$work/exe" || true

commands() {  # corpus threads: name, then command, one pair a line
  local f="$work/$1" t=$2 o="$work/out" levels="1 6 9"
  [ "$t" = 1 ] && levels="1 2 3 4 5 6 7 8 9"
  for l in $levels; do
    printf 'trovik-%s-j%s\t%s\n' "$l" "$t" "$program /i:$f /o:$o /l:$l /j:$t -q"
  done
  if [ "$t" = 1 ]; then
    for l in 1 2 3 4 5 6 9; do
      printf 'gzip-%s\t%s\n' "$l" "gzip -$l -c $f > $o"
    done
    printf 'lz4-1\t%s\n' "lz4 -q -1 -c $f > $o"
  fi
  printf 'pigz-6-p%s\t%s\n' "$t" "pigz -6 -p $t -c $f > $o"
  for l in 1 3 19; do
    printf 'zstd-%s-T%s\t%s\n' "$l" "$t" "zstd -q -$l -T$t -c $f > $o"
  done
}

sizes="$work/sizes"
: >"$sizes"
for corpus in text source exe; do
  cat "$work/$corpus" >/dev/null
  for cores in 1 4; do
    cpus=$first
    [ "$cores" = 1 ] || cpus="$first-$((first + cores - 1))"
    args=()
    while IFS=$'\t' read -r name command; do
      args+=(-n "$name" "taskset -c $cpus sh -c '$command'")
      # The size each command writes (the same in every run).
      sh -c "$command"
      printf '%s\t%s\t%s\n' "$corpus" "$name" "$(stat -c %s "$work/out")" >>"$sizes"
    done < <(commands "$corpus" "$cores")
    for round in $(seq "$rounds"); do
      hyperfine --runs 1 --export-json "$work/$corpus-$cores-$round.json" "${args[@]}" >/dev/null 2>&1
    done
  done
  # trovik unpacks what it packed at each level, and the program and the library pack the same
  # bytes: the timed bytes are a real block.
  for l in 1 2 3 4 5 6 7 8 9; do
    "$program" /i:"$work/$corpus" /o:"$work/out" /l:"$l" /j:4 -q
    "$pack" "$work/$corpus" "$work/lib-out" "$l" 4 && cmp "$work/out" "$work/lib-out"
    "$build/trovik" /i:"$work/out" /o:"$work/back" && cmp "$work/$corpus" "$work/back"
  done
done

python3 - "$work" "$rounds" "$bytes" <<'PY'
import json, statistics, sys
work, rounds, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sizes = {}
for line in open(f"{work}/sizes"):
    corpus, name, n = line.rstrip("\n").split("\t")
    sizes[corpus, name] = int(n)
speed = {}
for corpus in ("text", "source", "exe"):
    for cores in (1, 4):
        times = {}
        for r in range(1, rounds + 1):
            for result in json.load(open(f"{work}/{corpus}-{cores}-{r}.json"))["results"]:
                times.setdefault(result["command"], []).extend(result["times"])
        for name, t in times.items():
            speed[corpus, cores, name] = size / statistics.median(t) / 1e6
print(f"medians of {rounds} interleaved runs, {size >> 20} MiB inputs, MB/s of input")
print(f"{'input':7} {'cores':>5}  {'packer':14} {'MB/s':>8} {'bytes':>10} {'% of input':>10}")
for corpus in ("text", "source", "exe"):
    for cores in (1, 4):
        for (c, k, name), s in speed.items():
            if c == corpus and k == cores:
                n = sizes[corpus, name]
                print(f"{corpus:7} {cores:5}  {name:14} {s:8.1f} {n:10d} {100 * n / size:10.2f}")
print()
def ratio(corpus, a, ka, b, kb):
    return speed[corpus, ka, a] / speed[corpus, kb, b]
for corpus in ("text", "source", "exe"):
    print(f"{corpus}: level 6 / gzip -6 (1 core) {ratio(corpus, 'trovik-6-j1', 1, 'gzip-6', 1):.2f}, "
          f"level 1 / lz4 -1 (1 core) {ratio(corpus, 'trovik-1-j1', 1, 'lz4-1', 1):.2f}, "
          f"level 9 / gzip -6 (1 core) {ratio(corpus, 'trovik-9-j1', 1, 'gzip-6', 1):.2f}, "
          f"level 6 j4 / pigz -6 -p4 {ratio(corpus, 'trovik-6-j4', 4, 'pigz-6-p4', 4):.2f}, "
          f"level 1 j4 / zstd -1 -T4 {ratio(corpus, 'trovik-1-j4', 4, 'zstd-1-T4', 4):.2f}, "
          f"level 6 j4 / j1 {ratio(corpus, 'trovik-6-j4', 4, 'trovik-6-j1', 1):.2f}, "
          f"level 9 j4 / j1 {ratio(corpus, 'trovik-9-j4', 4, 'trovik-9-j1', 1):.2f}, "
          f"level 9 / level 8 size {sizes[corpus, 'trovik-9-j1'] / sizes[corpus, 'trovik-8-j1']:.4f}")
print()
# The level ladder on one core: each level's time and size beside gzip at the same level, and
# the targets: levels 2-5 at least as fast as gzip at the same level, sizes falling strictly
# from level 1 to 6, level 6 at least gzip -6's speed, level 1 at least 0.6 x lz4 -1's speed,
# level 9 no larger than level 8.
def ms(corpus, name):
    return size / speed[corpus, 1, name] / 1e3
for corpus in ("text", "source", "exe"):
    print(f"{corpus}, 1 core: {'level':>5} {'ms':>7} {'bytes':>10} {'gzip ms':>8} {'gzip bytes':>10} {'speed / gzip':>12}  target")
    for l in range(1, 10):
        t, n = f"trovik-{l}-j1", sizes[corpus, f"trovik-{l}-j1"]
        line = f"{'':14}{l:5} {ms(corpus, t):7.1f} {n:10d}"
        if l <= 6 or l == 9:
            g = f"gzip-{l}"
            line += f" {ms(corpus, g):8.1f} {sizes[corpus, g]:10d} {speed[corpus, 1, t] / speed[corpus, 1, g]:12.2f}"
        else:
            line += " " * 33
        if l == 1:
            r = speed[corpus, 1, t] / speed[corpus, 1, "lz4-1"]
            ok = r >= 0.6 and n > sizes[corpus, "trovik-2-j1"]
            line += f"  {r:.2f} x lz4 -1 ({ms(corpus, 'lz4-1'):.1f} ms, {sizes[corpus, 'lz4-1']} bytes), >= 0.6: {'met' if ok else 'MISSED'}"
        elif l <= 6:
            ok = speed[corpus, 1, t] >= speed[corpus, 1, f"gzip-{l}"] and sizes[corpus, f"trovik-{l - 1}-j1"] > n
            if l < 6:
                ok = ok and n > sizes[corpus, f"trovik-{l + 1}-j1"]
            line += f"  as fast as gzip -{l}, between levels {l - 1} and {l + 1}: {'met' if ok else 'MISSED'}"
        elif l == 9:
            line += f"  no larger than level 8: {'met' if n <= sizes[corpus, 'trovik-8-j1'] else 'MISSED'}"
        print(line)
PY

echo "peak memory (bound: input + output + 16 MiB a thread + 32 MiB):"
for corpus in text source exe; do
  for l in 1 6 9; do
    for t in 1 4; do
      printf '%s ' "$corpus"
      taskset -c "$first-$((first + 3))" "$pack" --memory "$work/$corpus" "$work/out" "$l" "$t" || echo "  ABOVE THE BOUND"
    done
  done
done
