#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix and uses it as another project would: the files are
# in place, the shared library exports only the API, a C program builds with pkg-config (also
# statically) and a C project with find_package, both run, and the Python module imports from the tree.
# With a Python interpreter and the package's folder under the prefix, the package too: that
# folder is one the interpreter searches under that prefix, the package imports from it, and pip
# builds it again against the installed library.
# Usage: check_installed.sh BUILD_DIR SOURCE_DIR [PYTHON PYTHON_SITE_DIR]
set -euo pipefail
build=$1 source=$2 python=${3:-} site=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in include/trovik/trovik.h lib/libtrovik.so.1 lib/libtrovik.a lib/cmake/trovik/trovikConfig.cmake \
         lib/cmake/trovik/trovikConfigVersion.cmake lib/pkgconfig/trovik.pc \
         bin/trovik bin/trovik-pack bin/trovik-info share/man/man1/trovik.1 share/man/man1/trovik-pack.1 share/man/man1/trovik-info.1; do
  [ -e "$prefix/$f" ] || { echo "missing from the installed tree: $f"; exit 1; }
done
soname=$(readelf -d "$prefix/lib/libtrovik.so.1" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libtrovik.so.1 ] || { echo "SONAME is '$soname'"; exit 1; }
others=$(nm -D --defined-only "$prefix/lib/libtrovik.so.1" | awk '{print $3}' | grep -v '^trovik_' || true)
[ -z "$others" ] || { echo "exported beside the API:"; echo "$others"; exit 1; }

header_version=$(sed -n 's/^#define TROVIK_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' "$prefix/include/trovik/trovik.h" | paste -sd.)
example=("$source/examples/hello.pak" "$source/examples/hello.txt")
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
pc_version=$(pkg-config --modversion trovik)
[ "$pc_version" = "$header_version" ] || { echo "trovik.pc has version $pc_version, the header $header_version"; exit 1; }
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$source/tests/consumers/consumer.c" -o "$work/c_consumer" $(pkg-config --cflags --libs trovik)
LD_LIBRARY_PATH=$prefix/lib "$work/c_consumer" "${example[@]}"
# The static library alone, with what trovik.pc says it needs, in a program linked statically.
# shellcheck disable=SC2046
cc -std=c99 -static "$source/tests/consumers/consumer.c" -o "$work/c_consumer_static" $(pkg-config --static --cflags --libs trovik)
"$work/c_consumer_static" "${example[@]}"

cmake -S "$source/tests/consumers/cmake" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer_shared" "${example[@]}"
"$work/cmake/consumer_static" "${example[@]}"
! readelf -d "$work/cmake/consumer_static" | grep -q 'libtrovik' || { echo "consumer_static needs libtrovik.so"; exit 1; }

[ -n "$python" ] || exit 0
"$python" -c 'import site, sys; sys.exit(sys.argv[2] not in site.getsitepackages([sys.argv[1]]))' "$prefix" "$prefix/$site" ||
  { echo "$python does not search $prefix/$site under the prefix $prefix"; exit 1; }
check_package='
import sys, trovik
data = open(sys.argv[2], "rb").read()
assert trovik.unpack(open(sys.argv[1], "rb").read()) == data
assert trovik.unpack(trovik.pack(data, level=9)) == data
assert trovik.__version__ == sys.argv[3], trovik.__version__
print("python package", trovik.__version__, "from", trovik.__file__)'
PYTHONPATH=$prefix/$site "$python" -c "$check_package" "${example[@]}" "$header_version"
# pip, from a copy of the package's folder alone, so it takes the installed library.
cp -r "$source/bindings/python" "$work/python"
rm -rf "$work/python/build" "$work/python"/*.egg-info
"$python" -m pip install --quiet --no-build-isolation --no-index --target "$work/pip" "$work/python" 2>&1 | grep -v "as the 'root' user" || true
PYTHONPATH=$work/pip "$python" -c "$check_package" "${example[@]}" "$header_version"
nm -D --defined-only "$work"/pip/trovik/_trovik*.so | grep -q ' trovik_' && { echo "the pip-built extension exports trovik_ calls"; exit 1; }
exit 0
