# SPDX-License-Identifier: MIT
# aarch64 Linux with Debian's g++-aarch64-linux-gnu, tests under qemu-aarch64:
#   cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake \
#         -DTROVIK_GTEST_SOURCE_DIR=/usr/src/googletest
set(trovik_cross_processor aarch64)
set(trovik_cross_triple aarch64-linux-gnu)
set(trovik_cross_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
