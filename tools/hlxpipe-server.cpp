// hlxpipe-server: the server program that clients start. It serves the demo
// facility "test" and the system protocol on a named-pipe prefix, or, when
// started without a prefix, on its own standard input and output.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/foundation/HLXBase.h"
#include "hlxpipe/foundation/HLXDictionary.h"
#include "hlxpipe/foundation/HLXStdHandles.h"
#include "hlxpipe/foundation/HLXWait.h"
#include "hlxpipe/server/HLXPipeServer.h"
#include "hlxpipe/session/HLXPipeFacility.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "tool_args.h"

namespace {

constexpr const char* kProgram = "hlxpipe-server";
constexpr int32_t kPassMs = 50;           // the longest sleep between two polls
constexpr int32_t kDefaultIdleMs = 5000;  // no client for this long ends the server
constexpr int32_t kFirstClientGraceMs = 2000;  // the least a new server waits for its first client
constexpr int32_t kLongestSleepMs = 60000;  // a named server with nothing timed: one look a minute

void printHelp() {
  std::printf(
      "Usage: %s [--idle-ms N] [--max-connections N] [--no-monitor] [--verbose]\n"
      "       [--version] [-p|--prefix PREFIX | [--] PREFIX]\n"
      "\n"
      "Serves the facility \"test\" and the system protocol.\n"
      "  test.ping   answers REPL=pong\n"
      "  test.echo   answers with a copy of the request's attributes\n"
      "\n"
      "With PREFIX it serves the named pipe of that prefix (a client's connect\n"
      "starts it so) and ends after about N ms without a connected client.\n"
      "Without PREFIX it serves on its standard input and output, as a parent\n"
      "that spawned it expects, and ends when its input ends or its partner\n"
      "says goodbye.\n"
      "\n"
      "Options:\n"
      "  --idle-ms N           idle time before the server ends (default %d; 0: never)\n"
      "  --max-connections N   end at the first idle moment after N clients\n"
      "  -p, --prefix PREFIX   the prefix to serve (the same as PREFIX)\n"
      "  --verbose             write the debug log to standard error\n"
      "  --no-monitor          do not let `hlxpipe monitor` watch the traffic\n"
      "  --help                show this text\n"
      "  --version             show the version of the library and end\n"
      "  --                    the end of the options\n"
      "\n"
      "A PREFIX never starts with \"-\". SIGTERM and SIGINT end a named server\n"
      "cleanly: its pipe and lock files are removed.\n",
      kProgram, kDefaultIdleMs);
}

// The demo facility "test".
class TestFacility : public HLXPipeFacility {
 public:
  TestFacility() {
    registerFunction(TStr("ping"), &ping);
    registerFunction(TStr("echo"), &echo);
  }
  TStr facility() override { return TStr("test"); }

  // What each code does and reads, for `hlxpipe describe`: DESC (what it
  // does), ARGS (the attributes it reads, each mapped to "<type>: meaning")
  // and REPL (what the answer carries, the same way). Other facilities can
  // describe themselves in this form.
  HLXDictionary methodInformation(const TStr& name) const override {
    HLXDictionary info(nullptr);
    HLXDictionary args(nullptr);
    HLXDictionary reply(nullptr);
    if (name == "ping") {
      info.set("DESC", "answers at once, to show that the server is there");
      reply.set("REPL", "string: the word pong");
    } else if (name == "echo") {
      info.set("DESC", "answers with a copy of the request's attributes, types kept");
      args.set("*", "any: every attribute, of any type");
      reply.set("*", "any: the same attributes, unchanged");
    } else {
      return info;
    }
    info.set("ARGS", args);
    info.set("REPL", reply);
    return info;
  }

 private:
  static int32_t ping(HLXPipeSession*, HLXPipePacket*, HLXPipePacket* response) {
    response->setAttribute(TStr("REPL"), TStr("pong"));
    return 0;
  }
  static int32_t echo(HLXPipeSession*, HLXPipePacket* request, HLXPipePacket* response) {
    response->setAttributes(request->attributes());
    return 0;
  }
};

struct Options {
  int32_t idleMs = kDefaultIdleMs;
  int32_t maxConnections = -1;
  bool verbose = false;
  bool monitor = true;
  const char* prefix = nullptr;
  bool help = false;
  bool version = false;
};

// 0 when the command line was read; otherwise the exit status.
int readOptions(int argc, char** argv, Options* options) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (argument[0] == '-' && optionsEnded) {
      return hlxtool::usageError(kProgram, "a prefix must not start with \"-\"", argument);
    } else if (!optionsEnded && hlxtool::isOption(argument, "--")) {
      optionsEnded = true;
    } else if (optionsEnded) {
      if (options->prefix != nullptr) {
        return hlxtool::usageError(kProgram, "only one PREFIX may be given", argument);
      }
      options->prefix = argument;
    } else if (hlxtool::isOption(argument, "--help") || hlxtool::isOption(argument, "-h")) {
      options->help = true;
    } else if (hlxtool::isOption(argument, "--version") || hlxtool::isOption(argument, "-V")) {
      options->version = true;
    } else if (hlxtool::isOption(argument, "--prefix") || hlxtool::isOption(argument, "-p")) {
      const char* value = hlxtool::optionValue(argc, argv, &i);
      if (value == nullptr) return hlxtool::usageError(kProgram, "--prefix needs a value");
      if (value[0] == '-') {
        return hlxtool::usageError(kProgram, "a prefix must not start with \"-\"", value);
      }
      if (options->prefix != nullptr) {
        return hlxtool::usageError(kProgram, "only one PREFIX may be given", value);
      }
      options->prefix = value;
    } else if (hlxtool::isOption(argument, "--verbose")) {
      options->verbose = true;
    } else if (hlxtool::isOption(argument, "--no-monitor")) {
      options->monitor = false;
    } else if (hlxtool::isOption(argument, "--idle-ms")) {
      const char* value = hlxtool::optionValue(argc, argv, &i);
      if (value == nullptr) return hlxtool::usageError(kProgram, "--idle-ms needs a value");
      if (!hlxtool::readNumber(value, 0, INT32_MAX, &options->idleMs)) {
        return hlxtool::usageError(kProgram, "--idle-ms needs a number of milliseconds", value);
      }
    } else if (hlxtool::isOption(argument, "--max-connections")) {
      const char* value = hlxtool::optionValue(argc, argv, &i);
      if (value == nullptr) return hlxtool::usageError(kProgram, "--max-connections needs a value");
      if (!hlxtool::readNumber(value, 1, INT32_MAX, &options->maxConnections)) {
        return hlxtool::usageError(kProgram, "--max-connections needs a positive number", value);
      }
    } else if (argument[0] == '-') {
      // A prefix may not look like an option either: the library refuses
      // such prefixes, so anything else here is a mistake.
      return hlxtool::usageError(kProgram, "unknown option (a prefix must not start with \"-\")",
                                 argument);
    } else if (options->prefix == nullptr) {
      options->prefix = argument;
    } else {
      return hlxtool::usageError(kProgram, "only one PREFIX may be given", argument);
    }
  }
  return hlxtool::kExitOk;
}

// Idle polls that make up the idle time, given the longest pass (serving a
// parent on the standard streams).
int32_t idlePolls(int32_t idleMs) {
  if (idleMs == 0) return 0;
  return (idleMs + kPassMs - 1) / kPassMs;
}

// How long the named server sleeps after a pass: until the idle deadline or
// the server's own timed work, whichever comes first. Every arrival (a
// client's bytes, a client that goes, a stop signal) ends the alertable
// sleep at once, so an idle server wakes for nothing else.
int32_t namedSleepMs(HLXPipeServer& server, const Options& options,
                     std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  int32_t ms = kLongestSleepMs;
  if (options.idleMs > 0) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    ms = static_cast<int32_t>(std::clamp<int64_t>(left + 1, 0, kLongestSleepMs));
  }
  const int32_t due = server.pollDueMs();
  return due >= 0 ? std::min(ms, due) : ms;
}

// Polls until the server has been idle for the idle time by the clock (no
// packet served and no client connected; the alerts that wake the sleep
// early would make a count of polls run short), until the connection limit
// is reached at an idle moment, or until a stop is requested. The caller's
// destructors then close the conduits and remove the pipe and lock files.
// The first client gets at least kFirstClientGraceMs, so that a server
// started with a short idle time never ends before the client that started
// it has reached it. The alertable sleep ends at once when data arrives or
// a stop signal comes, so the loop neither spins nor adds latency, and
// otherwise lasts until the next deadline (namedSleepMs).
void serveNamed(HLXPipeServer& server, const Options& options) {
  using Clock = std::chrono::steady_clock;
  HLXPipeConduit* conduit = server.conduit();
  const auto idleTime = std::chrono::milliseconds(options.idleMs);
  const auto firstTime = std::chrono::milliseconds(std::max(options.idleMs, kFirstClientGraceMs));
  Clock::time_point idleSince = Clock::now();
  while (!server.hasTerminated() && !HLXStopRequested()) {
    server.poll();
    const Clock::time_point now = Clock::now();
    const auto idleLimit = conduit->totalConnections() == 0 ? firstTime : idleTime;
    if (!server.wasIdle()) {
      idleSince = now;
    } else if (options.maxConnections > 0 &&
               conduit->totalConnections() >= options.maxConnections) {
      break;
    } else if (options.idleMs > 0 && now - idleSince >= idleLimit) {
      break;
    }
    HLXSleep(namedSleepMs(server, options, idleSince + idleLimit), true);
  }
}

// Serving a parent over the standard streams ends as soon as nobody is left
// to answer: the input has ended or the partner's goodbye took the writer.
void serveStandardStreams(HLXPipeServer& server) {
  while (!server.hasTerminated()) {
    server.poll();
    HLXPipeConduit* conduit = server.conduit();
    if (conduit == nullptr) break;
    if (conduit->inputHasEnded() || conduit->activeConnections() == 0) break;
    HLXSleep(kPassMs, true);
  }
}

int run(const Options& options) {
  auto* facility = new TestFacility;
  HLXPipeConduit::registerFacility(facility, TStr::null);
  int status = hlxtool::kExitOk;
  if (options.prefix != nullptr) {
    // A server that a client started would otherwise hold the client's
    // standard input and output open (a "| cat" after the client would wait
    // for the server to end). They go to the null device rather than being
    // closed, so their numbers are never handed to a client's socket. Its
    // log still goes to standard error.
    HLXDetachStandardStreams(false);
    HLXCatchStopRequests();
    HLXPipeServer server{TStr(options.prefix), options.maxConnections};
    if (server.conduit() == nullptr) {
      std::fprintf(stderr, "%s: cannot serve the prefix \"%s\" (see the log line above)\n",
                   kProgram, options.prefix);
      status = hlxtool::kExitFailure;
    } else {
      if (options.monitor) (void)server.allowMonitor(true);
      serveNamed(server, options);
    }
  } else {
    HLXPipeServer server(HLXStandardInputHandle(), HLXStandardOutputHandle());
    server.setMaxConnections(options.maxConnections);
    server.setTimeout(idlePolls(options.idleMs));
    serveStandardStreams(server);
  }
  HLXPipeConduit::unregisterFacility(TStr("test"));
  facility->release();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = readOptions(argc, argv, &options);
  if (parsed != hlxtool::kExitOk) return parsed;
  if (options.help) {
    printHelp();
    return hlxtool::kExitOk;
  }
  if (options.version) return hlxtool::printVersion(kProgram);
  if (options.verbose) HLXBase::setLogLevel(HLXLogLevel::Debug);
  if (options.prefix != nullptr && !HLXPipeNamedConduit::acceptsPrefix(TStr(options.prefix))) {
    return hlxtool::usageError(kProgram, "the prefix cannot be used", options.prefix);
  }
  return run(options);
}
