# SPDX-License-Identifier: MIT
# The Windows .zip (cpack in the build tree): bin\ with the programs and trovik.dll, include\
# with the header, lib\ with the import and static libraries and the package files, and the
# licence and a short README at the top. The programs and the DLL need only the system's DLLs.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/README.txt DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME trovik)
set(CPACK_PACKAGE_VENDOR "the trovik authors")
set(CPACK_PACKAGE_FILE_NAME trovik-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
