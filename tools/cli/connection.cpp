// Reaching a server from the hlxpipe command: the kept log, the deadline,
// the connect with its one-line failures, and synchronous requests.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "cli/attributes.h"
#include "cli/cli.h"
#include "hlxpipe/foundation/HLXBase.h"

namespace hlxcli {
namespace {

std::mutex gLogMutex;
std::string gLastError;   // guarded by gLogMutex
std::string gFirstError;  // guarded by gLogMutex
bool gVerbose = false;
bool gJsonErrors = false;

// Verbose printing comes before the level test, so lines of every level are shown but only errors
// are kept. The first error stays for the life of the process; the last is overwritten by each new
// one.
void keepLog(void*, HLXLogLevel level, int32_t, const TStr& text) {
  const std::string line(text.view());
  if (gVerbose) std::fprintf(stderr, "%s[log]: %s\n", kProgram, oneLine(line).c_str());
  if (level != HLXLogLevel::Error) return;
  std::lock_guard<std::mutex> guard(gLogMutex);
  gLastError = line;
  if (gFirstError.empty()) gFirstError = line;
}

// The reason in a log line: its text after the last ": ", or all of it.
std::string reasonOf(const std::string& line) {
  // Searching from the end takes the innermost cause: "connect: open: no such file" gives "no such
  // file".
  const size_t colon = line.rfind(": ");
  return colon == std::string::npos ? line : line.substr(colon + 2);
}

}  // namespace

int fail(int status, const std::string& text) {
  std::string line;
  for (char c : text) line += c == '\n' ? std::string("\\n") : std::string(1, c);
  const std::string shown(HLXBase::printable(TStr(line)).view());
  if (gJsonErrors) {
    // printable() leaves whole UTF-8 and escapes the rest: a valid string.
    std::fprintf(stderr, "{\"error\":%s,\"code\":%d}\n", jsonString(shown).c_str(), status);
  } else {
    std::fprintf(stderr, "%s: %s\n", kProgram, shown.c_str());
  }
  return status;
}

void setJsonErrors(bool json) { gJsonErrors = json; }
bool jsonErrors() { return gJsonErrors; }

std::string shownJson(const Options& options, const std::string& compact) {
  return (options.pretty ? prettyJson(compact) : compact) + "\n";
}

// Must run before anything that may log: without the sink, firstLoggedReason and lastLoggedLine
// give empty text. gVerbose is set first, so the first line the sink receives already follows it.
void captureLog(bool verbose) {
  gVerbose = verbose;
  HLXBase::setLogLevel(verbose ? HLXLogLevel::Debug : HLXLogLevel::Error);
  HLXBase::setLogSink(&keepLog, nullptr);
}

std::string lastLoggedLine() {
  std::lock_guard<std::mutex> guard(gLogMutex);
  return gLastError;
}

std::string firstLoggedReason() {
  std::lock_guard<std::mutex> guard(gLogMutex);
  return reasonOf(gFirstError);
}

// *pid is written only when the prefix was found; callers that need no process id pass nullptr.
bool serverRunning(const std::string& prefix, int32_t* pid) {
  TList<int32_t> pids;
  const TList<TStr> prefixes = HLXPipeNamedConduit::runningServers(&pids);
  for (int32_t i = 0; i < prefixes.count(); ++i) {
    if (prefixes.at(i).view() != prefix) continue;
    if (pid != nullptr) *pid = pids.at(i);
    return true;
  }
  return false;
}

HLXPipeNamedConduit* connectServer(const Options& options, bool start, const Deadline& deadline,
                                   int* status) {
  const TStr prefix(options.prefix);
  if (!HLXPipeNamedConduit::acceptsPrefix(prefix)) {
    *status = fail(kExitUsage, "the prefix \"" + options.prefix +
                                   "\" cannot be used: " + firstLoggedReason());
    return nullptr;
  }
  if (!start && !serverRunning(options.prefix, nullptr)) {
    *status = fail(kExitNoServer, "no server runs on the prefix \"" + options.prefix + "\"");
    return nullptr;
  }
  // Without start, a server that vanished meanwhile is not replaced: the
  // empty program cannot be started.
  const TStr program = start ? TStr(options.server) : TStr("");
  bool silent = false;  // a server was reached but did not answer the handshake
  for (int attempt = 0; attempt < 2; ++attempt) {
    HLXPipeNamedConduit* conduit = HLXPipeNamedConduit::connect(program, prefix, deadline.left());
    if (conduit != nullptr && conduit->handshakeAnswered()) return conduit;
    silent = conduit != nullptr;
    if (conduit != nullptr) {
      conduit->close(false, true, true);
      conduit->release();
    }
    TStr reason;
    const auto failure = HLXPipeNamedConduit::lastConnectFailure(&reason);
    if (failure == HLXPipeNamedConduit::kConnectCannotStart ||
        failure == HLXPipeNamedConduit::kConnectServerExited) {
      *status = fail(kExitNoServer, std::string(reason.view()));
      return nullptr;
    }
    // A server that was ending just as this connect reached it: once more.
    if (deadline.passed()) break;
  }
  // Reached, still there, but silent: busy (say, with another client's
  // long request), which is a time-out and not a missing server.
  if (silent && serverRunning(options.prefix, nullptr)) {
    *status = fail(kExitNoAnswer, "no answer within " + std::to_string(options.timeoutMs) +
                                      " ms: the server of \"" + options.prefix +
                                      "\" runs but does not answer (it is busy)");
    return nullptr;
  }
  *status = fail(kExitNoServer, "cannot reach a server on the prefix \"" + options.prefix +
                                    "\" within " + std::to_string(options.timeoutMs) + " ms" +
                                    (start ? " (server program: " + options.server + ")" : ""));
  return nullptr;
}

void disconnect(HLXPipeNamedConduit* conduit, const Deadline& deadline) {
  if (conduit == nullptr) return;
  // Closing waits at most a second for a reply, even when the deadline would allow more.
  conduit->setReplyTimeout(std::min(deadline.left(), 1000));
  conduit->close(!deadline.passed() && !conduit->writerHasEnded(0), true, true);
  conduit->release();
}

bool ask(HLXPipeNamedConduit* conduit, HLXPipePacket* request, HLXPipePacket* answer,
         int32_t ms) {
  request->setSynchronicity(HLXPipe::Synchronous);
  // A deadline already used up may leave zero, so at least one millisecond is passed on.
  conduit->setReplyTimeout(std::max(ms, 1));
  if (conduit->send(request, answer, 0) != 0) return false;
  // Only a packet with the code RESP counts as an answer; a null packet or one with another code
  // is treated like no answer.
  return !answer->isNull() && answer->code() == "RESP";
}

}  // namespace hlxcli
