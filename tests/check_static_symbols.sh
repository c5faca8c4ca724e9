#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A static library may define no global symbol outside the API's trovik_ names: any other one
# would clash with, or be taken for, a name of the program that links it.
# Usage: check_static_symbols.sh LIBTROVIK.A
set -euo pipefail
library=$1
# POSIX format: "name type value size" per symbol, "archive[member]:" per member.
names=$(nm --extern-only --defined-only --format=posix "$library" | awk 'NF >= 2 && $1 !~ /:$/ { print $1 }')
grep -q '^trovik_unpack_file$' <<<"$names" || { echo "$library defines no trovik_unpack_file"; exit 1; }
others=$(grep -v '^trovik_' <<<"$names" || true)
[ -z "$others" ] || { echo "$library defines beside the API:"; c++filt <<<"$others"; exit 1; }
echo "$library: $(wc -l <<<"$names") global symbols, all trovik_"
