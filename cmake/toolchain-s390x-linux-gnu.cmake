# SPDX-License-Identifier: MIT
# s390x Linux with Debian's g++-s390x-linux-gnu, tests under qemu-s390x:
#   cmake -S . -B build-s390x -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-s390x-linux-gnu.cmake \
#         -DTROVIK_GTEST_SOURCE_DIR=/usr/src/googletest
set(trovik_cross_processor s390x)
set(trovik_cross_triple s390x-linux-gnu)
set(trovik_cross_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
