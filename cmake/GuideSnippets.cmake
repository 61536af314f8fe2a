# Every C++ block of docs/guide.md is compiled and linked against the
# libraries of this build, so that what a reader copies from the guide
# compiles as written. The rule for the blocks:
#
# - Only fenced blocks whose info string is exactly `cpp` are taken; write
#   ```text (or ```c++) for code that is not meant to compile.
# - A block that defines `main` or starts a line with `class ` or `struct `
#   is a whole file: it is compiled as it stands.
# - Any other block is a fragment of statements: its `#include`, `using
#   namespace` and `namespace x = y;` lines go to file scope, the rest is the
#   body of a function that is compiled and linked but never called.
# - Every block sees `hlxpipe/hlxpipe.h`, `hlxpipe/hlxpipe.hpp`,
#   `namespace hx = hlxpipe;` and `std::chrono_literals`, as the guide's
#   first section sets them up.
# - A block that defines `main` is also run as a test (guide_program_LINE),
#   which passes when it exits with 0 within a minute.
#
# Errors point at the guide's own lines (#line). The blocks are read when
# CMake configures; a change to the guide configures again.

# The cross builds leave them out: the native build checks the same code.
if(WIN32)
  return()
endif()

set(_hlx_guide ${PROJECT_SOURCE_DIR}/docs/guide.md)
set(_hlx_guide_dir ${PROJECT_BINARY_DIR}/guide)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_hlx_guide})
file(READ ${_hlx_guide} _hlx_text)

set(_hlx_preamble "// Made from docs/guide.md when CMake configures: edit the guide instead.
#include <hlxpipe/hlxpipe.h>
#include <hlxpipe/hlxpipe.hpp>
namespace hx = hlxpipe;
using namespace std::chrono_literals;
")

# Writes a file only when its text changes, so that configuring again does
# not rebuild the snippets.
function(_hlx_write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} _old)
    if(_old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

set(_hlx_fragments "")
set(_hlx_programs "")
set(_hlx_done 0)
set(_hlx_offset 0)  # where _hlx_text starts in the guide, in lines
while(NOT _hlx_done)
  # The next opening fence: "```cpp" at the start of a line (after the
  # indentation of a list item), with nothing after it on the line.
  string(REGEX MATCH "(^|\n)[ ]*```cpp[ ]*\n" _open "${_hlx_text}")
  if(_open STREQUAL "")
    break()
  endif()
  string(FIND "${_hlx_text}" "${_open}" _at)
  string(LENGTH "${_open}" _open_length)
  string(SUBSTRING "${_hlx_text}" 0 ${_at} _before)
  math(EXPR _body_at "${_at} + ${_open_length}")
  string(SUBSTRING "${_hlx_text}" ${_body_at} -1 _hlx_text)
  # The guide line of the block's first line (1-based).
  string(REGEX MATCHALL "\n" _newlines "${_before}${_open}")
  list(LENGTH _newlines _count)
  math(EXPR _first_line "${_hlx_offset} + ${_count} + 1")
  string(REGEX MATCH "(^|\n)[ ]*```" _close "${_hlx_text}")
  if(_close STREQUAL "")
    message(FATAL_ERROR "docs/guide.md:${_first_line}: a ```cpp block is not closed")
  endif()
  string(FIND "${_hlx_text}" "${_close}" _end)
  string(SUBSTRING "${_hlx_text}" 0 ${_end} _body)
  string(SUBSTRING "${_hlx_text}" ${_end} -1 _hlx_text)
  string(REGEX MATCHALL "\n" _newlines "${_body}")
  list(LENGTH _newlines _count)
  math(EXPR _hlx_offset "${_first_line} - 1 + ${_count}")

  set(_line_mark "#line ${_first_line} \"${_hlx_guide}\"\n")
  set(_name ${_first_line})
  if(_body MATCHES "(^|\n)[ ]*int main\\(" OR _body MATCHES "(^|\n)[ ]*(class|struct) ")
    set(_source "${_hlx_preamble}${_line_mark}${_body}\n")
    if(_body MATCHES "(^|\n)[ ]*int main\\(")
      list(APPEND _hlx_programs ${_name})
    else()
      list(APPEND _hlx_fragments ${_name})
    endif()
  else()
    # File-scope lines move up, each under its own #line; in the body they
    # leave an empty line, so that the body's lines keep their numbers.
    set(_hoisted "")
    set(_statements "")
    set(_rest "${_body}\n")
    set(_line ${_first_line})
    while(NOT _rest STREQUAL "")
      string(FIND "${_rest}" "\n" _nl)
      string(SUBSTRING "${_rest}" 0 ${_nl} _text_line)
      math(EXPR _nl "${_nl} + 1")
      string(SUBSTRING "${_rest}" ${_nl} -1 _rest)
      if(_text_line MATCHES "^[ ]*(#include |using namespace |namespace [A-Za-z_0-9]+ = )")
        string(APPEND _hoisted "#line ${_line} \"${_hlx_guide}\"\n${_text_line}\n")
        string(APPEND _statements "\n")
      else()
        string(APPEND _statements "${_text_line}\n")
      endif()
      math(EXPR _line "${_line} + 1")
    endwhile()
    set(_source "${_hlx_preamble}${_hoisted}void guide_fragment_${_name}();\nvoid guide_fragment_${_name}() {\n${_line_mark}${_statements}}\n")
    list(APPEND _hlx_fragments ${_name})
  endif()
  _hlx_write_if_changed(${_hlx_guide_dir}/guide_${_name}.cpp "${_source}")
endwhile()

function(_hlx_guide_target target)
  target_link_libraries(${target} PRIVATE hlxpipe_std hlxbase_std vorkutil hlxpipe_flags)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  # A fragment shows a call, not what is done with its result (set on the
  # sources, so that it comes after the warnings of hlxpipe_flags).
  get_target_property(_target_sources ${target} SOURCES)
  set_source_files_properties(${_target_sources} TARGET_DIRECTORY ${target}
    PROPERTIES COMPILE_OPTIONS "-Wno-unused;-Wno-unused-parameter")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_hlx_guide_dir})
endfunction()

# The fragments and file-scope blocks, linked into one program that never
# calls them: a call of something the libraries do not export fails here.
set(_sources ${_hlx_guide_dir}/guide_main.cpp)
_hlx_write_if_changed(${_hlx_guide_dir}/guide_main.cpp
  "// Links the guide's fragments; none of them is run.\nint main() { return 0; }\n")
foreach(_name ${_hlx_fragments})
  list(APPEND _sources ${_hlx_guide_dir}/guide_${_name}.cpp)
endforeach()
add_executable(guide_snippets ${_sources})
_hlx_guide_target(guide_snippets)

foreach(_name ${_hlx_programs})
  add_executable(guide_program_${_name} ${_hlx_guide_dir}/guide_${_name}.cpp)
  _hlx_guide_target(guide_program_${_name})
  add_test(NAME guide_program_${_name} COMMAND guide_program_${_name})
  set_tests_properties(guide_program_${_name} PROPERTIES TIMEOUT 60)
endforeach()
