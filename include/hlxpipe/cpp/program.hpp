// The C++ layer's helpers for small programs: a main that reports what it
// throws, the programs beside this one, the default server program.
// Included by hlxpipe/hlxpipe.hpp; include that one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "hlxpipe/foundation/HLXExport.h"

namespace hlxpipe {

// Runs body as the whole of a program's main and gives its exit code.
// synopsis names the arguments ("PREFIX [SERVER_PROGRAM]": each word one
// argument; from the first word in brackets on they may be left out; a
// word ending in "..." may be repeated). A command line with fewer or more
// prints "usage: PROGRAM SYNOPSIS" on the standard error and gives 2, and
// body does not run. Otherwise body's own exit code (0 when it returns
// nothing); what it throws is printed on the standard error as
// "PROGRAM: what (code N)" for an hx::Error, "PROGRAM: what" for another
// exception, and gives 1.
HLXPIPE_API int32_t run_main(int32_t argc, char** argv, std::string_view synopsis,
                             const std::function<int32_t()>& body);
template <typename Fn>
  requires std::is_void_v<std::invoke_result_t<Fn&>>
int32_t run_main(int32_t argc, char** argv, std::string_view synopsis, Fn&& body) {
  return run_main(argc, argv, synopsis, std::function<int32_t()>([&body] {
                    body();
                    return int32_t{0};
                  }));
}

// The program named program in the folder of self (a program's argv[0]:
// its folder, or, for a bare name that was found on PATH, the folder it was
// found in). program as it is when self has no folder to tell.
HLXPIPE_API std::string program_beside(std::string_view self, std::string_view program);

// The hlxpipe-server that ClientOptions names by default: the one installed
// beside this library, else the first on PATH, else the bare name.
HLXPIPE_API std::string default_server_program();

// This process's id, as the transport announces it to its partners.
HLXPIPE_API int32_t process_id();

}  // namespace hlxpipe
