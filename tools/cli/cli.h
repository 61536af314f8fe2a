// What the subcommands of the hlxpipe command share: the options, the exit
// statuses, the log that is kept off the terminal, and reaching a server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hlxpipe/packet/HLXPipePacket.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "tool_server.h"

namespace hlxcli {

// The time left of the whole command, as hlxpipe-send keeps it too.
using hlxtool::Deadline;

inline constexpr const char* kProgram = "hlxpipe";

// Exit statuses, as the manual page lists them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitCallFailed = 1;  // answered with a failure (non-zero RSCD)
inline constexpr int kExitUsage = 2;       // a wrong command line or unreadable input
inline constexpr int kExitNoServer = 3;    // no server runs, it cannot start, or it ended
inline constexpr int kExitNoAnswer = 4;    // no answer within the time-out

struct Options {
  std::string command;  // call, send, list, describe, monitor
  std::string prefix = "hlxpipe";
  bool prefixGiven = false;
  std::string server;  // the server program to start; default next to this one
  int32_t timeoutMs = 5000;
  bool timeoutGiven = false;  // -t was given: monitor then ends after it
  bool json = false;
  bool pretty = false;  // JSON indented for people (implies json)
  bool verbose = false;
  bool noStart = false;
  int32_t count = -1;             // monitor: stop after this many packets
  std::vector<std::string> data;  // --data values, in order
  std::vector<std::string> operands;
};

// Prints "hlxpipe: <text>" as one line on standard error and returns status;
// after setJsonErrors(true), one JSON object {"error": text, "code": status}
// on a line of its own instead, for the scripts that asked for --json.
int fail(int status, const std::string& text);
void setJsonErrors(bool json);
bool jsonErrors();

// What --json prints of a compact JSON text: itself, or indented with
// --pretty; a line break at the end either way.
std::string shownJson(const Options& options, const std::string& compact);

// Library log lines are kept, not shown (each failure is reported as one
// line of the command's own), unless --verbose asks for the whole log.
void captureLog(bool verbose);
// The reason in the first error line the library logged (its text after
// the last ": "), which names the cause; empty when none was logged.
std::string firstLoggedReason();
std::string lastLoggedLine();

// Whether a server runs on the prefix now, and its pid (0 when unknown).
bool serverRunning(const std::string& prefix, int32_t* pid);

// Connects to the server of options.prefix. With start, a server program
// is started when none runs; without, no server running is a failure.
// Null after printing one line; *status then holds the exit status.
HLXPipeNamedConduit* connectServer(const Options& options, bool start, const Deadline& deadline,
                                   int* status);
// Says goodbye (bounded by the deadline) and lets go of the conduit.
void disconnect(HLXPipeNamedConduit* conduit, const Deadline& deadline);

// Sends a synchronous request and waits (up to ms) for a well-formed
// answer ("RESP"). False when none came.
bool ask(HLXPipeNamedConduit* conduit, HLXPipePacket* request, HLXPipePacket* answer,
         int32_t ms);

int runCall(const Options& options);
int runSend(const Options& options);
int runList(const Options& options);
int runDescribe(const Options& options);
int runMonitor(const Options& options);

}  // namespace hlxcli
