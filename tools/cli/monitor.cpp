// `hlxpipe monitor PREFIX`: a live copy of every packet that the server of
// PREFIX reads and writes, fetched from the monitor that HLXPipeServer
// offers (facility "hlxmonitor": "watch", then "read" again and again).
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "cli/attributes.h"
#include "cli/cli.h"
#include "hlxpipe/foundation/HLXWait.h"
#include "hlxpipe/session/HLXPipeFacility.h"

namespace hlxcli {
namespace {

constexpr int32_t kReadAnswerMs = 5000;  // the server holds a read up to a second
constexpr int32_t kGoodbyeMs = 50;       // kept of -t for saying goodbye at the end
constexpr const char* kMonitorFacility = "hlxmonitor";

struct Copy {
  int64_t unixMs = 0;
  std::string direction;
  int32_t peer = 0;
  HLXPipePacket packet{HLXPipe::Unspecified};
};

// "<unix ms> <in|out> <peer> <line>"; false for anything else.
bool readCopy(const std::string& text, Copy* copy) {
  const size_t a = text.find(' ');
  const size_t b = a == std::string::npos ? a : text.find(' ', a + 1);
  const size_t c = b == std::string::npos ? b : text.find(' ', b + 1);
  if (c == std::string::npos) return false;
  copy->unixMs = std::strtoll(text.substr(0, a).c_str(), nullptr, 10);
  copy->direction = text.substr(a + 1, b - a - 1);
  copy->peer = static_cast<int32_t>(std::strtol(text.substr(b + 1, c - b - 1).c_str(), nullptr, 10));
  copy->packet.unmarshal(TStr(text.substr(c + 1)));
  return copy->direction == "in" || copy->direction == "out";
}

std::string clock(int64_t unixMs) {
  const std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(unixMs % 1000));
  return text;
}

void printCopy(const Options& options, const Copy& copy) {
  std::string line;
  if (options.json) {
    line = shownJson(options, "{\"time\":" + std::to_string(copy.unixMs) + ",\"direction\":\"" +
                                  copy.direction + "\",\"peer\":" + std::to_string(copy.peer) +
                                  ",\"packet\":" + packetJson(copy.packet) + "}");
  } else {
    line = clock(copy.unixMs) + " " + (copy.direction == "in" ? "<- " : "-> ") +
           "peer " + std::to_string(copy.peer) + " session " +
           std::to_string(copy.packet.sessionId()) + "/" +
           std::to_string(copy.packet.partnerSessionId()) + " seq " +
           std::to_string(copy.packet.sequence()) + " " +
           oneLine(std::string(copy.packet.facilityAndCode().view()));
    const HLXDictionary attributes = copy.packet.attributes();
    for (const TStr& name : attributes.keys()) {
      line += ' ';
      line += attributeText(std::string(name.view()), attributes.getValue(name));
    }
    line += "\n";
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// Prints the copies and the count of dropped ones that one answer to a
// read carries.
void printAnswer(const Options& options, const HLXPipePacket& answer, int32_t* printed) {
  const int32_t dropped = answer.attributeAsInt("DROP");
  if (dropped > 0) {
    if (options.json) {
      const std::string line = shownJson(options, "{\"dropped\":" + std::to_string(dropped) + "}");
      std::fwrite(line.data(), 1, line.size(), stdout);
    } else {
      std::fprintf(stderr, "%s: %d packets were not shown: this monitor read too slowly\n",
                   kProgram, dropped);
    }
  }
  for (const TStr& text : answer.attributeAsStringList("PKTS")) {
    if (options.count > 0 && *printed >= options.count) break;
    Copy copy;
    if (!readCopy(std::string(text.view()), &copy)) continue;
    printCopy(options, copy);
    ++*printed;
  }
  std::fflush(stdout);
}

// An answer to a read that came after its wait gave up (this process was
// stopped, say by Ctrl+Z, longer than the wait lasts) is not awaited any
// more and is dispatched like a request: to this facility of the monitor's
// own process, which prints it, so that no copy is lost unseen.
class LateAnswers : public HLXPipeFacility {
 public:
  LateAnswers(const Options& options, int32_t* printed) {
    registerFunction("RESP", [&options, printed](HLXPipeSession*, HLXPipePacket* late, HLXPipePacket*) {
      printAnswer(options, *late, printed);
      return int32_t{3};  // an answer is never answered
    });
  }
  TStr facility() override { return kMonitorFacility; }
};

enum class Read { kDone, kLate, kEnded };

// One read, waiting up to ms: prints what came. kLate when no answer came in
// time but the server still runs and the connection holds (the next read
// goes on).
Read readOnce(HLXPipeNamedConduit* conduit, const Options& options, int32_t ms, int32_t* printed) {
  HLXPipePacket read(TStr("hlxmonitor.read"), nullptr, HLXPipe::Synchronous);
  HLXPipePacket answer(HLXPipe::Unspecified);
  if (ask(conduit, &read, &answer, ms)) {
    printAnswer(options, answer, printed);
    return Read::kDone;
  }
  if (conduit->inputHasEnded() || conduit->writerHasEnded(0) ||
      !serverRunning(options.prefix, nullptr)) {
    return Read::kEnded;
  }
  return Read::kLate;
}

}  // namespace

int runMonitor(const Options& given) {
  Options options = given;
  if (!given.prefixGiven && given.operands.size() == 1) {
    options.prefix = given.operands[0];
  } else if (!given.prefixGiven || !given.operands.empty()) {
    return fail(kExitUsage, "monitor needs PREFIX (or -p PREFIX) and nothing else");
  }
  HLXCatchStopRequests();
  // With -t the whole watch, connect and goodbye included, ends after it;
  // without, the monitor runs until --count, Ctrl+C or the server's end.
  const Deadline deadline(options.timeoutMs);
  const bool timed = options.timeoutGiven;
  const int32_t goodbyeMs = std::min(kGoodbyeMs, options.timeoutMs / 4);
  int status = kExitOk;
  HLXPipeNamedConduit* conduit = connectServer(options, false, deadline, &status);
  if (conduit == nullptr) return status;
  HLXPipePacket watch(TStr("hlxmonitor.watch"), nullptr, HLXPipe::Synchronous);
  HLXPipePacket answer(HLXPipe::Unspecified);
  if (!ask(conduit, &watch, &answer, deadline.left())) {
    disconnect(conduit, deadline);
    return fail(kExitNoAnswer, "the server of \"" + options.prefix + "\" did not answer within " +
                                   std::to_string(options.timeoutMs) + " ms");
  }
  if (answer.attributeAsInt("RSCD") != 0) {
    disconnect(conduit, timed ? deadline : Deadline(1000));
    return fail(kExitNoServer, "the server of \"" + options.prefix +
                                   "\" does not let itself be watched (it offers no monitor)");
  }
  // The line that tells a reader (a script, a test) that watching has begun.
  std::fprintf(stderr, "%s: watching \"%s\"\n", kProgram, options.prefix.c_str());
  int32_t printed = 0;
  auto* late = new LateAnswers(options, &printed);
  HLXPipeConduit::registerFacility(late, TStr::null);
  while (!HLXStopRequested() && (options.count <= 0 || printed < options.count)) {
    int32_t ms = kReadAnswerMs;
    if (timed) {
      const int32_t left = deadline.passed() ? 0 : deadline.left() - goodbyeMs;
      if (left <= 0) break;
      ms = std::min(ms, left);
    }
    if (readOnce(conduit, options, ms, &printed) != Read::kEnded) continue;
    if (HLXStopRequested()) break;
    std::fprintf(stderr, "%s: the server of \"%s\" has ended\n", kProgram, options.prefix.c_str());
    break;
  }
  disconnect(conduit, timed ? deadline : Deadline(1000));
  HLXPipeConduit::unregisterFacility(kMonitorFacility);
  late->release();
  return status;
}

}  // namespace hlxcli
