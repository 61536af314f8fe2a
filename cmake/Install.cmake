# What `cmake --install` puts under the prefix: the three libraries (DLLs to
# bin and import libraries to lib on Windows), the public headers, the
# programs, the Python package when it is built, a CMake package
# (find_package(hlxpipe CONFIG) gives hlxpipe::hlxpipe), hlxpipe.pc for
# pkg-config, and the documents.
include(CMakePackageConfigHelpers)

set(HLX_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/hlxpipe)

install(TARGETS vorkutil hlxbase_std hlxpipe_std hlxpipe_all
  EXPORT hlxpipeTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/hlxpipe
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")

# The programs users run; the command-line program only once it is built.
foreach(program hlxpipe-server hlxpipe-send hlxpipe)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(WIN32)
  # The compiler's runtime DLLs, so that the installed programs start
  # without a search path, as they do in the build tree.
  install(FILES ${HLX_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The Python package, when it is built: under the prefix's Python path
# (HLXPIPE_PYTHON_INSTALL_DIR, e.g. lib/python3.11/dist-packages).
if(TARGET _hlxpipe)
  install(TARGETS _hlxpipe LIBRARY DESTINATION ${HLXPIPE_PYTHON_INSTALL_DIR}/hlxpipe)
  install(FILES ${PROJECT_SOURCE_DIR}/python/hlxpipe/__init__.py
    DESTINATION ${HLXPIPE_PYTHON_INSTALL_DIR}/hlxpipe)
endif()

# The CMake package: targets, config and version file.
install(EXPORT hlxpipeTargets NAMESPACE hlxpipe:: DESTINATION ${HLX_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/hlxpipeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/hlxpipeConfig.cmake INSTALL_DESTINATION ${HLX_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/hlxpipeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/hlxpipeConfig.cmake
  ${PROJECT_BINARY_DIR}/hlxpipeConfigVersion.cmake DESTINATION ${HLX_PACKAGE_DIR})

# hlxpipe.pc names the prefix that is installed into, which `cmake --install
# --prefix` may choose only at install time: the file is made in two steps,
# everything but the prefix now, the prefix when it is installed.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(HLX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(HLX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(HLX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(HLX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# The libraries are shared: a program linked with `pkg-config --libs` gets a
# run path to them, so that it starts without LD_LIBRARY_PATH, unless they
# are in /usr, where the loader looks anyway.
set(HLX_PC_PREFIX "@HLX_PC_PREFIX@")  # kept for the second step
set(HLX_PC_RPATH "@HLX_PC_RPATH@")
if(WIN32)
  set(_hlx_pc_rpath_flag "")
else()
  set(_hlx_pc_rpath_flag "-Wl,-rpath,\\\${libdir} ")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/hlxpipe.pc.in ${PROJECT_BINARY_DIR}/hlxpipe.pc.in @ONLY)
install(CODE "
  set(HLX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(HLX_PC_RPATH \"${_hlx_pc_rpath_flag}\")
  if(HLX_PC_PREFIX STREQUAL \"/usr\")
    set(HLX_PC_RPATH \"\")
  endif()
  configure_file(\"${PROJECT_BINARY_DIR}/hlxpipe.pc.in\" \"${PROJECT_BINARY_DIR}/hlxpipe.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/hlxpipe.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/docs/guide.md
  ${PROJECT_SOURCE_DIR}/docs/wire-format.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(${PROJECT_SOURCE_DIR}/cmake/Package.cmake)
