# SPDX-License-Identifier: MIT
# A cross build with one of Debian's cross compilers (g++-<triple>), whose C library and runtime
# lie in /usr/<triple>. Included by the toolchain files, which set trovik_cross_triple and
# trovik_cross_qemu first. What is built for the target runs under qemu-user, so that CTest runs
# the tests (and gtest_discover_tests lists them) as on the machine itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${trovik_cross_processor})
set(CMAKE_C_COMPILER ${trovik_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${trovik_cross_triple}-g++)

# Libraries, headers and packages of the target only: the build machine's liblz4 or Python
# headers are not the target's, so what needs them is left out rather than built wrong.
set(CMAKE_FIND_ROOT_PATH /usr/${trovik_cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(trovik_qemu ${trovik_cross_qemu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${trovik_qemu} -L /usr/${trovik_cross_triple})
