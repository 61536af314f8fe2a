# Where installed programs and libraries look for our libraries: a path
# relative to their own place ($ORIGIN), so that an installed tree works
# wherever it is put and never reaches back into the build tree. Programs
# built in the build tree keep CMake's usual build RPATH until installed.
# Windows finds DLLs next to the program instead (everything goes to bin).
if(APPLE)
  set(_hlx_origin "@loader_path")
else()
  set(_hlx_origin "$ORIGIN")
endif()
file(RELATIVE_PATH _hlx_bin_to_lib
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
if(NOT WIN32 AND NOT DEFINED CMAKE_INSTALL_RPATH)
  # For the programs (set before their targets are made); the libraries
  # get their own folder below, in src/CMakeLists.txt.
  set(CMAKE_INSTALL_RPATH "${_hlx_origin}/${_hlx_bin_to_lib}")
endif()
set(HLX_LIBRARY_INSTALL_RPATH "${_hlx_origin}")
