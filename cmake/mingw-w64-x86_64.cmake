# SPDX-License-Identifier: MIT
# Cross-building for 64-bit Windows on Linux with mingw-w64, in its POSIX thread model (the one
# whose C++ runtime has std::mutex and std::condition_variable):
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The tests run through Wine, which CTest starts for each test program.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(trovik_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${trovik_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${trovik_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${trovik_mingw}-windres)
set(CMAKE_OBJCOPY ${trovik_mingw}-objcopy)
set(CMAKE_STRIP ${trovik_mingw}-strip)

# Headers and libraries from the target's tree only; programs (the build's tools) from the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${trovik_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# wine64 itself rather than the wine script, which wants the 32-bit Wine beside it.
find_program(trovik_wine NAMES wine64 wine HINTS /usr/lib/wine)
if(trovik_wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${trovik_wine})
endif()
