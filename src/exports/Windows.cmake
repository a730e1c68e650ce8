# Windows: Quibrel1.dll from the same objects, its export table pinned by a
# .def file, linked so that it imports only system DLLs.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_sources(Quibrel1 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/exports/Win32Exports.cpp
                                  ${CMAKE_CURRENT_SOURCE_DIR}/exports/Quibrel1_x86.def)
  target_include_directories(Quibrel1 PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(Quibrel1 PRIVATE quibrel_numerics)
  # Hosts may call with a 4-byte aligned stack.
  target_compile_options(quibrel_objects PRIVATE -mincoming-stack-boundary=2)
else()
  target_sources(Quibrel1 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/exports/Quibrel1_x64.def)
endif()
# Loops stay loops: the routines call no C-runtime function (see QuibrelLimits.h).
target_compile_options(quibrel_objects PRIVATE -fno-tree-loop-distribute-patterns)
set_target_properties(Quibrel1 PROPERTIES PREFIX "" OUTPUT_NAME Quibrel1
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR} ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
set_target_properties(Quibrel1_static PROPERTIES OUTPUT_NAME Quibrel1_static)
target_link_options(Quibrel1 PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--enable-stdcall-fixup)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # The linker's own import library names the thunks; hosts get one whose
  # symbols are the reversed-order declarations of Quibrel1_win32.h.
  set_target_properties(Quibrel1 PROPERTIES ARCHIVE_OUTPUT_NAME Quibrel1_thunks)
  find_program(QUIBREL_DLLTOOL NAMES i686-w64-mingw32-dlltool REQUIRED)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/libQuibrel1.dll.a
    COMMAND ${QUIBREL_DLLTOOL} -k -d ${CMAKE_CURRENT_SOURCE_DIR}/exports/Quibrel1_import_x86.def
            -l ${PROJECT_BINARY_DIR}/libQuibrel1.dll.a
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/exports/Quibrel1_import_x86.def
    COMMENT "Import library for 32-bit hosts")
  add_custom_target(Quibrel1_import ALL DEPENDS ${PROJECT_BINARY_DIR}/libQuibrel1.dll.a)
endif()
