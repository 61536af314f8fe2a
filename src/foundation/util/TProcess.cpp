// TProcess: a program description that starts the program through the
// platform layer (no shell; the argument text is one argument).
#include "hlxpipe/foundation/TProcess.h"

#include <cstring>

#include "platform/platform.h"

// Holds a program, its one argument and what a start yields, all in a private record. A successful
// execute stores the pid and the parent's stream ends there, and fromDescriptor and pid read them
// back. A copied object gets its own record, but with the same handle values and pid.
struct TProcess::Private {
  TStr program;
  TStr argument = TStr::null;
  void* stdinHandle = nullptr;   // parent's write end of the child's input
  void* stdoutHandle = nullptr;  // parent's read end of the child's output
  int32_t pid = 0;
};

TProcess::TProcess() : d_(new Private) {}

TProcess::TProcess(const TStr& program, const TStr& argument) : d_(new Private) {
  d_->program = program;
  d_->argument = argument;
}

TProcess::TProcess(const TProcess& other) : d_(new Private(*other.d_)) {}

TProcess& TProcess::operator=(const TProcess& other) {
  if (this != &other) *d_ = *other.d_;
  return *this;
}

TProcess::~TProcess() { delete d_; }

int32_t TProcess::execute(bool redirectStdin, bool redirectStdout) {
  namespace platform = hlxpipe::platform;
  void* childStdin = nullptr;
  void* childStdout = nullptr;
  uint32_t pid = 0;
  // A null argument goes down as nullptr, which keeps it distinct from an empty text.
  const char* argument = d_->argument.isNull() ? nullptr : d_->argument.toUtf8();
  if (!platform::spawnProcessStreams(d_->program.toUtf8(), argument, redirectStdin, redirectStdout,
                                     &childStdin, &childStdout, &pid)) {
    // Success is reported as -1, so an error code of -1, or 0, is replaced by the generic one. A
    // failed start leaves the handles and pid of an earlier one in place.
    const auto error = static_cast<int32_t>(platform::lastError());
    return error == -1 || error == 0 ? static_cast<int32_t>(platform::kErrorGeneric) : error;
  }
  d_->stdinHandle = childStdin;
  d_->stdoutHandle = childStdout;
  d_->pid = static_cast<int32_t>(pid);
  return -1;
}

// Names match exactly, case included; any other name gives null, as does a stream before a
// successful execute.
void* TProcess::fromDescriptor(const char* which) const {
  if (which == nullptr) return nullptr;
  if (std::strcmp(which, "stdin") == 0) return d_->stdinHandle;
  if (std::strcmp(which, "stdout") == 0) return d_->stdoutHandle;
  return nullptr;
}

const TStr& TProcess::program() const { return d_->program; }
const TStr& TProcess::argument() const { return d_->argument; }
int32_t TProcess::pid() const { return d_->pid; }
