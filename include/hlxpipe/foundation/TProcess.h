// TProcess: describes a program to start and starts it.
//
// The argument text is passed to the program as exactly one argument (none
// for the null string), never through a shell. A started program is reaped
// when it ends, so it never stays a zombie.
#pragma once

#include <cstdint>

#include "hlxpipe/foundation/TStr.h"

class HLX_UTIL_API TProcess {
 public:
  TProcess() = default;
  explicit TProcess(const TStr& program, const TStr& argument = TStr::null);

  // Starts the program. Returns -1 when it was started and runs on; any
  // other value is failure. With both flags true the child gets new pipes as
  // its standard input and output, whose parent-side handles
  // fromDescriptor("stdin") (write end) and fromDescriptor("stdout") (read
  // end) then return. Without redirection the child runs in a session of its
  // own and outlives this process.
  int32_t execute(bool redirectStdin, bool redirectStdout);

  // The parent-side handle of a redirected stream ("stdin" or "stdout"), or
  // null. The handles belong to whoever takes them; TProcess never closes them.
  void* fromDescriptor(const char* which) const;

  const TStr& program() const { return program_; }
  const TStr& argument() const { return argument_; }
  int32_t pid() const { return pid_; }

 private:
  TStr program_;
  TStr argument_ = TStr::null;
  void* stdinHandle_ = nullptr;
  void* stdoutHandle_ = nullptr;
  int32_t pid_ = 0;
};
