// hlxpipe-send: sends one request to the server of a prefix (starting the
// server program when none runs) and prints the answer in the multi-line
// text form that packetFromString reads.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hlxpipe/hlxpipe.h"
#include "tool_args.h"
#include "tool_server.h"

namespace {

using hlxtool::Deadline;

constexpr const char* kProgram = "hlxpipe-send";
constexpr const char* kDefaultPrefix = "hlxpipe";
constexpr int32_t kDefaultTimeoutMs = 5000;

void printHelp() {
  std::printf(
      "Usage: %s [-p|--prefix P] [--server PATH] [--timeout MS] [--verbose] [--version]\n"
      "       [facility.code [NAME=VALUE...]]\n"
      "\n"
      "Sends the request facility.code (default test.ping) with the given string\n"
      "attributes to the server of the prefix, waits for the answer and prints\n"
      "it: first line facility.code, then one NAME=VALUE line per attribute\n"
      "(line breaks inside values are shown as \\n, list items are joined by\n"
      "\",\", and an entry K of a dictionary attribute D is shown as D.K).\n"
      "When no server runs on the prefix, the server program is started.\n"
      "\n"
      "Options:\n"
      "  -p, --prefix P the pipe prefix (default \"%s\")\n"
      "  --server PATH  the server program to start (default: hlxpipe-server\n"
      "                 next to this program)\n"
      "  --timeout MS   how long to wait for the server and the answer (default %d)\n"
      "  --verbose      write the debug log to standard error\n"
      "  --help         show this text\n"
      "  --version      show the version of the library and end\n"
      "\n"
      "Exit status: 0 answered, 1 no server, no answer in time or a failed call\n"
      "(an answer with a non-zero RSCD), 2 bad usage.\n",
      kProgram, kDefaultPrefix, kDefaultTimeoutMs);
}

struct Options {
  TStr prefix{kDefaultPrefix};
  TStr server;
  int32_t timeoutMs = kDefaultTimeoutMs;
  bool verbose = false;
  bool help = false;
  bool version = false;
  std::vector<char*> request;  // the address, then the NAME=VALUE pairs
};

int readRequestArgument(char* argument, Options* options) {
  if (options->request.empty()) {
    if (TStr(argument).find(".") <= 0) {
      return hlxtool::usageError(kProgram, "the request must be written facility.code", argument);
    }
  } else if (TStr(argument).find("=") <= 0) {
    return hlxtool::usageError(kProgram, "attributes must be written NAME=VALUE", argument);
  }
  options->request.push_back(argument);
  return hlxtool::kExitOk;
}

int readOptions(int argc, char** argv, Options* options) {
  options->server = TStr(hlxtool::defaultServerPath(argv[0]));
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    const bool optionsEnded = !options->request.empty();
    if (!optionsEnded &&
        (hlxtool::isOption(argument, "--help") || hlxtool::isOption(argument, "-h"))) {
      options->help = true;
    } else if (!optionsEnded &&
               (hlxtool::isOption(argument, "--version") || hlxtool::isOption(argument, "-V"))) {
      options->version = true;
    } else if (!optionsEnded && hlxtool::isOption(argument, "--verbose")) {
      options->verbose = true;
    } else if (!optionsEnded && (hlxtool::isOption(argument, "--prefix") ||
                                 hlxtool::isOption(argument, "-p") ||
                                 hlxtool::isOption(argument, "--server") ||
                                 hlxtool::isOption(argument, "--timeout"))) {
      const char* value = hlxtool::optionValue(argc, argv, &i);
      if (value == nullptr) return hlxtool::usageError(kProgram, "option needs a value", argument);
      if (hlxtool::isOption(argument, "--prefix") || hlxtool::isOption(argument, "-p")) {
        // The prefix becomes the started server's argument: one that looks
        // like an option is refused here rather than read as one there.
        if (value[0] == '-') {
          return hlxtool::usageError(kProgram, "a prefix must not start with \"-\"", value);
        }
        options->prefix = TStr(value);
      } else if (hlxtool::isOption(argument, "--server")) {
        options->server = TStr(value);
      } else if (!hlxtool::readNumber(value, 0, INT32_MAX, &options->timeoutMs)) {
        return hlxtool::usageError(kProgram, "--timeout needs a number of milliseconds", value);
      }
    } else if (!optionsEnded && argument[0] == '-') {
      return hlxtool::usageError(kProgram, "unknown option", argument);
    } else {
      const int read = readRequestArgument(argv[i], options);
      if (read != hlxtool::kExitOk) return read;
    }
  }
  return hlxtool::kExitOk;
}

// A value on one line of the text form, safe for a terminal: line breaks
// as \n and \r, every other control byte (an escape sequence of a hostile
// server among them) as \xNN.
std::string oneLine(const TStr& value) {
  std::string out;
  for (char c : value.view()) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  const TStr shown = HLXBase::printable(TStr(out.data(), static_cast<int32_t>(out.size())));
  return std::string(shown.view());
}

// One NAME=VALUE line per value; the entries of a dictionary as NAME.KEY.
// The name is shown as safely as a value: the server chose it too.
void printValue(const std::string& name, const HLXValue& value) {
  if (value.type() == eValueDictionary) {
    const HLXDictionary* dictionary = value.toDictionary();
    if (dictionary == nullptr) return;
    for (const TStr& key : dictionary->keys()) {
      printValue(name + "." + oneLine(key), dictionary->getValue(key));
    }
    return;
  }
  std::string text;
  if (value.type() == eValueStringList) {
    for (const TStr& item : value.toStringList()) {
      if (!text.empty()) text += ",";
      text += oneLine(item);
    }
  } else {
    text = oneLine(value.toString());
  }
  std::printf("%s=%s\n", name.c_str(), text.c_str());
}

void printAnswer(const HLXPipePacket& answer) {
  std::printf("%s\n", oneLine(answer.facilityAndCode()).c_str());
  const HLXDictionary attributes = answer.attributes();
  for (const TStr& name : attributes.keys()) {
    printValue(oneLine(name), attributes.getValue(name));
  }
}

// Only a well-formed answer counts as the reply: a packet with an address
// whose code is "RESP".
bool wellFormed(const HLXPipePacket& answer) {
  return !answer.isNull() && std::string(answer.code().view()) == "RESP";
}

// Sends the request on a connected conduit and prints its answer.
int ask(HLXPipeNamedConduit* conduit, HLXPipePacket* request, const Deadline& deadline,
        int32_t timeoutMs) {
  conduit->setReplyTimeout(deadline.left());
  HLXPipePacket answer(HLXPipe::Unspecified);
  if (conduit->send(request, &answer, 0) != 0) {
    std::fprintf(stderr, "%s: no answer to %s within %d ms\n", kProgram,
                 oneLine(request->facilityAndCode()).c_str(), timeoutMs);
    return hlxtool::kExitFailure;
  }
  if (!wellFormed(answer)) {
    std::fprintf(stderr, "%s: the server's reply to %s is not an answer: \"%s\"\n", kProgram,
                 oneLine(request->facilityAndCode()).c_str(),
                 oneLine(answer.facilityAndCode()).c_str());
    return hlxtool::kExitFailure;
  }
  printAnswer(answer);
  std::fflush(stdout);
  // The serving side could not do what was asked: the answer says why.
  bool numeric = false;
  const int32_t result =
      answer.attributes().getValue(TStr("RSCD")).toString().toLong(&numeric, 10);
  if (numeric && result != 0) {
    std::fprintf(stderr, "%s: %s failed: %s\n", kProgram,
                 oneLine(request->facilityAndCode()).c_str(),
                 oneLine(answer.attributeAsString("EMSG")).c_str());
    return hlxtool::kExitFailure;
  }
  return hlxtool::kExitOk;
}

// Connects, sends the request and waits for its answer, all within the
// deadline. A server that is shutting down just as the connect reaches it
// refuses the connection or never answers the handshake: *retry tells the
// caller to try once more (time left), which then starts a fresh one.
int exchange(const Options& options, HLXPipePacket* request, const Deadline& deadline,
             bool* retry) {
  *retry = false;
  HLXPipeNamedConduit* conduit =
      HLXPipeNamedConduit::connect(options.server, options.prefix, deadline.left());
  if (conduit == nullptr) {
    // A server program that cannot start, or that ended at once, would do
    // the same again: it was reported (logged) once, with its reason.
    const HLXPipeNamedConduit::ConnectFailure failure =
        HLXPipeNamedConduit::lastConnectFailure(nullptr);
    *retry = failure != HLXPipeNamedConduit::kConnectCannotStart &&
             failure != HLXPipeNamedConduit::kConnectServerExited;
    return hlxtool::kExitFailure;
  }
  int status = hlxtool::kExitFailure;
  if (!conduit->handshakeAnswered()) {
    *retry = true;
  } else {
    status = ask(conduit, request, deadline, options.timeoutMs);
  }
  // Say goodbye, so the server drops this client at once; its answer is
  // waited for only as long as the command may still take. With no time
  // left the client just goes (the server notices that by itself).
  conduit->setReplyTimeout(deadline.left());
  conduit->close(!deadline.passed(), true, true);
  conduit->release();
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
  if (!HLXPipeNamedConduit::acceptsPrefix(options.prefix)) {
    return hlxtool::usageError(kProgram, "the prefix cannot be used", options.prefix.data());
  }

  std::vector<char*> arguments{argv[0]};
  arguments.insert(arguments.end(), options.request.begin(), options.request.end());
  HLXPipePacket* request = HLXPipePacket::packetFromCommandLine(
      static_cast<int32_t>(arguments.size()), arguments.data());
  if (request->isNull()) {
    // The address was refused (see the log line above): nothing to send.
    request->release();
    return hlxtool::usageError(kProgram, "the request needs an address facility.code",
                               options.request.empty() ? "" : options.request.front());
  }
  const Deadline deadline(options.timeoutMs);
  bool retry = false;
  int status = exchange(options, request, deadline, &retry);
  if (retry && !deadline.passed()) status = exchange(options, request, deadline, &retry);
  if (retry || HLXPipeNamedConduit::lastConnectFailure(nullptr) >
                   HLXPipeNamedConduit::kConnectFailed) {
    std::fprintf(stderr,
                 "%s: cannot connect to a server for the prefix \"%s\" (server program: %s)\n",
                 kProgram, options.prefix.data(), options.server.data());
  }
  request->release();
  return status;
}
