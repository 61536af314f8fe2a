# Compiler flags shared by every target of the project.
set(HLXPIPE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror)

add_library(hlxpipe_flags INTERFACE)
target_compile_options(hlxpipe_flags INTERFACE ${HLXPIPE_WARNINGS})

if(NOT HLXPIPE_SANITIZER STREQUAL "none")
  set(_san "-fsanitize=${HLXPIPE_SANITIZER}")
  if(HLXPIPE_SANITIZER MATCHES "undefined")
    list(APPEND _san -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_san} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${HLXPIPE_SANITIZER})
endif()
