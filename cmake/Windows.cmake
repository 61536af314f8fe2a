# What a Windows build needs beyond the sources: one output folder for every
# DLL, program, test and test child (Windows finds a program's DLLs in the
# program's own folder, so nothing needs a search path), the compiler's
# runtime DLLs copied there, and GoogleTest built from source when cross
# compiling (a cross build cannot use the host's installed GoogleTest).

set(HLX_OUTPUT_DIR ${PROJECT_BINARY_DIR}/bin)
# DLLs, programs and tests all land in HLX_OUTPUT_DIR (the import libraries
# of our three DLLs too: src/CMakeLists.txt puts them there).
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${HLX_OUTPUT_DIR})

# The DLLs of the compiler's runtime that every program and DLL of ours
# loads: they are copied next to them at build time. The compiler knows
# where its own files are (a -posix toolchain keeps them apart from the
# win32-threads one).
set(HLX_RUNTIME_DLL_NAMES libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
set(HLX_RUNTIME_DLLS "")
foreach(dll ${HLX_RUNTIME_DLL_NAMES})
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
    # Older mingw-w64 packages do not tell: look where Debian installs them.
    file(GLOB _path /usr/lib/gcc/*-w64-mingw32/*-posix/${dll} /usr/*-w64-mingw32/lib/${dll})
    list(GET _path 0 _path)
  endif()
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "runtime DLL ${dll} of ${CMAKE_CXX_COMPILER} not found")
  endif()
  list(APPEND HLX_RUNTIME_DLLS ${_path})
endforeach()

set(_copied "")
foreach(path ${HLX_RUNTIME_DLLS})
  get_filename_component(dll ${path} NAME)
  add_custom_command(OUTPUT ${HLX_OUTPUT_DIR}/${dll}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${HLX_OUTPUT_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${path} ${HLX_OUTPUT_DIR}/${dll}
    DEPENDS ${path}
    COMMENT "Copying the runtime DLL ${dll}")
  list(APPEND _copied ${HLX_OUTPUT_DIR}/${dll})
endforeach()
add_custom_target(hlx_runtime_dlls ALL DEPENDS ${_copied})

# GoogleTest from Debian's source package (googletest) for the cross build;
# its static libraries answer to the names that find_package gives on the host.
function(hlx_googletest_from_source)
  set(_src "${HLXPIPE_GOOGLETEST_SOURCE}")
  if(NOT EXISTS "${_src}/googletest/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest sources not found in '${_src}' "
      "(install Debian's googletest package or set HLXPIPE_GOOGLETEST_SOURCE)")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_SHARED_LIBS OFF)
  add_subdirectory("${_src}" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  # Newer GoogleTest releases make these aliases themselves.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endfunction()
set(HLXPIPE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
  "GoogleTest sources used by a cross build")
