# SPDX-License-Identifier: MIT
# The Windows build's tests: the library's (decoder, C API, packer), run through the emulator
# (Wine) when cross-built. The programs' tests drive POSIX processes, files and users; the
# programs on Windows have tests of their own (windows_programs).
# GoogleTest comes from its sources (TROVIK_GTEST_SOURCE_DIR, /usr/src/googletest by default).

add_executable(trovik_tests
  api_test.cpp
  block_decoder_test.cpp
  decoder_api_test.cpp
  pack_api_test.cpp
  pack_stream_test.cpp
  packed_sizes_test.cpp
  packer_test.cpp
  test_support.cpp)
target_link_libraries(trovik_tests PRIVATE trovik_reference trovik_corpus trovik_size_fixtures trovik_guarded GTest::gtest GTest::gtest_main)
target_compile_definitions(trovik_tests PRIVATE TROVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TROVIK_PROJECT_VERSION="${PROJECT_VERSION}")
# One program with no DLL beside it: the C++ runtime and the thread library inside.
target_link_options(trovik_tests PRIVATE -static)
include(GoogleTest)
# Listed when CTest runs rather than at build time, so that a build needs no Wine.
gtest_discover_tests(trovik_tests DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
  PROPERTIES TIMEOUT 300 LABELS windows)

# The programs as a user runs them, from a test program that stands beside them.
if(TROVIK_BUILD_PROGRAMS)
  add_executable(trovik_windows_program_tests windows/programs_test.cpp)
  target_link_libraries(trovik_windows_program_tests PRIVATE GTest::gtest GTest::gtest_main)
  target_compile_definitions(trovik_windows_program_tests PRIVATE TROVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" UNICODE _UNICODE)
  target_link_options(trovik_windows_program_tests PRIVATE -static)
  set_target_properties(trovik_windows_program_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  add_dependencies(trovik_windows_program_tests trovik_unpack trovik_pack trovik_info)
  gtest_discover_tests(trovik_windows_program_tests DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
    PROPERTIES TIMEOUT 300 LABELS windows)
endif()
