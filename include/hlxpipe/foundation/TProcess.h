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
  TProcess();
  explicit TProcess(const TStr& program, const TStr& argument = TStr::null);
  TProcess(const TProcess& other);
  TProcess& operator=(const TProcess& other);
  ~TProcess();

  // Starts the program. Returns -1 when it was started and runs on; any
  // other value is failure (the platform error code, e.g. 2 when the
  // program does not exist). Each flag gives the child a new pipe as that
  // standard stream, whose parent-side handle fromDescriptor("stdin") (write
  // end) or fromDescriptor("stdout") (read end) then returns; a stream that
  // is not redirected is inherited. With neither flag the child runs in a
  // session of its own and outlives this process.
  int32_t execute(bool redirectStdin, bool redirectStdout);

  // The parent-side handle of a redirected stream ("stdin" or "stdout"), or
  // null. The handles belong to whoever takes them; TProcess never closes
  // them. A copy of a TProcess returns the same handles.
  void* fromDescriptor(const char* which) const;

  const TStr& program() const;
  const TStr& argument() const;
  // The id of the started process; 0 before a successful execute.
  int32_t pid() const;

 private:
  struct Private;
  Private* d_;
};
