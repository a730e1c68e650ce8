# 64-bit Windows: see mingw-common.cmake.
set(QUIBREL_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
