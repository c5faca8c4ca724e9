# SPDX-License-Identifier: MIT
# A Debian package of everything installed: the programs, both libraries, the header, the CMake
# and pkg-config files, the man pages and the Python package. tools/deb_test.sh makes it from a
# build configured for /usr:
#   cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr -DTROVIK_PYTHON_SITE_DIR=lib/python3/dist-packages
#   cmake --build build-deb && cpack --config build-deb/CPackConfig.cmake -B build-deb
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trovik)
set(CPACK_PACKAGE_VENDOR "the trovik authors")
set(CPACK_PACKAGE_CONTACT "the trovik authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reads and writes packed files")
set(CPACK_PACKAGE_DESCRIPTION "trovik unpacks and packs files of the packed format, exact to the byte and safe on any input:
the programs trovik, trovik-pack and trovik-info, the library libtrovik with its C header,
CMake and pkg-config files, and the Python package trovik.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # trovik_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# What the shared library and the Python extension link, as dpkg-shlibdeps finds it (the
# programs take the library and the C++ runtime statically).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Python package's extension is built for one Python version; the programs need no Python.
if(TARGET trovik_python)
  string(REPLACE "." ";" trovik_python_parts ${TROVIK_PYTHON_VERSION})
  list(GET trovik_python_parts 0 trovik_python_major)
  list(GET trovik_python_parts 1 trovik_python_minor)
  math(EXPR trovik_python_next "${trovik_python_minor} + 1")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "python3 (>= ${TROVIK_PYTHON_VERSION}), python3 (<< ${trovik_python_major}.${trovik_python_next})")
endif()
include(CPack)
