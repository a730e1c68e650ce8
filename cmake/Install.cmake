# What `cmake --install` puts where, and the CMake package and pkg-config
# file that consumers find the library with (QUIBREL_INSTALL). The Debian
# package is Package.cmake's.
include(CMakePackageConfigHelpers)

install(TARGETS Quibrel1 Quibrel1_static EXPORT Quibrel1Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/Quibrel1.h include/Quibrel1_types.h include/Quibrel1_win32.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT Quibrel1Targets NAMESPACE Quibrel1:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quibrel1)
configure_package_config_file(cmake/Quibrel1Config.cmake.in ${PROJECT_BINARY_DIR}/Quibrel1Config.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quibrel1)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/Quibrel1ConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/Quibrel1Config.cmake ${PROJECT_BINARY_DIR}/Quibrel1ConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quibrel1)

# Relative to the .pc file itself, so any install prefix works.
file(RELATIVE_PATH QUIBREL_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(cmake/quibrel1.pc.in ${PROJECT_BINARY_DIR}/quibrel1.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quibrel1.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The engine, with its C interface, for bindings beyond the bundled ones.
if(TARGET quibrel_engine)
  install(TARGETS quibrel_engine quibrel_engine_static EXPORT Quibrel1EngineTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES engine/api/quibrel_engine.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT Quibrel1EngineTargets NAMESPACE Quibrel1:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quibrel1)
endif()

if(TARGET quibrel)
  install(TARGETS quibrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES docs/quibrel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The Python binding, where Debian's python3 looks, with the library
  # directory recorded so it finds the libraries under any prefix.
  set(QUIBREL_PYTHON_DIR lib/python3/dist-packages/quibrel)
  install(DIRECTORY bindings/python/quibrel/ DESTINATION ${QUIBREL_PYTHON_DIR} FILES_MATCHING PATTERN "*.py"
    PATTERN "__pycache__" EXCLUDE)
  install(CODE "file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QUIBREL_PYTHON_DIR}/_install_paths.py\"
    \"LIBDIR = '\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}'\\n\")")
endif()
