# Compiler flags shared by every target of the project. Warnings become
# errors only where HLXPIPE_WERROR asks for it (our CI), so that a newer
# compiler on a user's machine does not stop the build.
set(HLXPIPE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion)
# Clang proves at compile time that each field marked as guarded by a lock
# is used only with that lock held; other compilers do not know the check.
if(HLXPIPE_THREAD_SAFETY_ANALYSIS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND HLXPIPE_WARNINGS -Wthread-safety)
endif()
if(HLXPIPE_WERROR)
  list(APPEND HLXPIPE_WARNINGS -Werror)
endif()

add_library(hlxpipe_flags INTERFACE)
target_compile_options(hlxpipe_flags INTERFACE ${HLXPIPE_WARNINGS})

if(NOT HLXPIPE_SANITIZER STREQUAL "none")
  if(WIN32)
    message(FATAL_ERROR "HLXPIPE_SANITIZER=${HLXPIPE_SANITIZER}: the sanitizers are not available for Windows builds")
  endif()
  set(_san "-fsanitize=${HLXPIPE_SANITIZER}")
  if(HLXPIPE_SANITIZER MATCHES "undefined")
    list(APPEND _san -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${HLXPIPE_SANITIZER})
endif()

if(HLXPIPE_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "HLXPIPE_BUILD_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # Every target is built with libFuzzer's coverage instrumentation (see
  # the top CMakeLists.txt), so every program that links the libraries
  # needs the runtime that defines the coverage callbacks, not only the
  # fuzz targets: clang links it for -fsanitize=fuzzer-no-link (a sanitizer
  # runtime brings it as well). Without it the programs and tests fail to
  # link (undefined __sanitizer_cov_8bit_counters_init).
  add_link_options(-fsanitize=fuzzer-no-link)
endif()
