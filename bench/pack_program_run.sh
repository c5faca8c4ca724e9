#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# trovik-pack as a whole program against another build of it (an older release, say): peak
# resident size (/usr/bin/time -f %M) and the bytes (cmp) on a large file and on the same bytes
# through a pipe, then whole-run times in interleaved rounds beside lz4 -1 and cp, pinned with
# taskset (one core for /j:1, four for /j:4), printed as this build's time over the other's.
# Usage: bench/pack_program_run.sh NEW OLD INPUT [rounds] [first-core] [levels]
#   NEW, OLD: trovik-pack binaries; INPUT: a large file (2 GiB for the memory figures); the
#   timed rounds take its first 256 MiB. Defaults: 5 rounds, cores 9 to 12, levels "1 6".
set -euo pipefail
new=$(realpath "$1")
old=$(realpath "$2")
input=$(realpath "$3")
rounds=${4:-5}
first=${5:-9}
levels=${6:-1 6}
for tool in lz4 taskset python3 cmp; do
  command -v "$tool" >/dev/null || { echo "pack_program_run.sh needs $tool" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "pack_program_run.sh needs /usr/bin/time" >&2; exit 2; }
work=$(mktemp -d -p "$(dirname "$input")")
trap 'rm -rf "$work"' EXIT
one=$first
four=$first-$((first + 3))

echo "== peak resident size and bytes: $(stat -c %s "$input") bytes"
for level in $levels; do
  for threads in 1 4; do
    cores=$one
    [ "$threads" = 4 ] && cores=$four
    for build in new old; do
      bin=$new
      [ "$build" = old ] && bin=$old
      /usr/bin/time -f "level $level /j:$threads $build file %M KiB %e s" -o "$work/t" \
        taskset -c "$cores" "$bin" /i:"$input" /o:"$work/$build-file.pak" -"$level" /j:"$threads"
      cat "$work/t"
      cat "$input" | /usr/bin/time -f "level $level /j:$threads $build pipe %M KiB %e s" -o "$work/t" \
        taskset -c "$cores" "$bin" /i:/dev/stdin /o:"$work/$build-pipe.pak" -"$level" /j:"$threads"
      cat "$work/t"
    done
    cmp "$work/new-file.pak" "$work/old-file.pak" && cmp "$work/new-pipe.pak" "$work/old-file.pak" &&
      echo "level $level /j:$threads: the same bytes"
    rm -f "$work"/*.pak
  done
done

echo "== whole runs on 256 MiB, $rounds interleaved rounds"
head -c 268435456 "$input" >"$work/in"
seconds() { /usr/bin/time -f %e -o "$work/t" "$@" >/dev/null 2>&1; cat "$work/t"; }
for level in $levels; do
  for threads in 1 4; do
    cores=$one
    [ "$threads" = 4 ] && cores=$four
    for ((round = 0; round < rounds; ++round)); do
      o=$(seconds taskset -c "$cores" "$old" /i:"$work/in" /o:"$work/o.pak" -"$level" /j:"$threads")
      n=$(seconds taskset -c "$cores" "$new" /i:"$work/in" /o:"$work/n.pak" -"$level" /j:"$threads")
      p=$(seconds sh -c "cat '$work/in' | taskset -c $cores '$new' /i:/dev/stdin /o:'$work/p.pak' -$level /j:$threads")
      l=$(seconds taskset -c "$cores" lz4 -1 -f "$work/in" "$work/l.lz4")
      c=$(seconds taskset -c "$cores" cp "$work/in" "$work/c")
      echo "$level $threads $o $n $p $l $c"
    done
  done
done >"$work/rounds"
python3 - "$work/rounds" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    level, threads, *t = line.split()
    runs.setdefault((level, threads), []).append([float(x) for x in t])
print("level /j  old s  new s  pipe s  lz4 s  cp s  new/old  pipe/old (medians; ratios per round)")
for (level, threads), v in runs.items():
    m = [statistics.median(r[i] for r in v) for i in range(5)]
    ratio = statistics.median(r[1] / r[0] for r in v)
    pipe = statistics.median(r[2] / r[0] for r in v)
    print(f"{level:>5} {threads:>2} {m[0]:6.2f} {m[1]:6.2f} {m[2]:7.2f} {m[3]:6.2f} {m[4]:5.2f} {ratio:8.2f} {pipe:9.2f}")
PY
