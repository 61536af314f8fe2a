// The subcommands call, send and list of the hlxpipe command, and the
// reading of a request from the command line and from JSON.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "cli/attributes.h"
#include "cli/cli.h"

namespace hlxcli {
namespace {

constexpr size_t kMaxDataBytes = 64 * 1024 * 1024;  // the longest line a server takes

// The text of a --data value: inline JSON, @file, or @- for standard input.
bool readData(const std::string& value, std::string* text, std::string* error) {
  // An empty value counts as inline text, so value[0] is not read on an empty string. The text
  // then fails in parseJson.
  if (value.empty() || value[0] != '@') {
    *text = value;
    return true;
  }
  const std::string source = value.substr(1);
  std::ifstream file;
  std::istream* in = &std::cin;
  if (source != "-") {
    file.open(source, std::ios::binary);
    if (!file) {
      *error = "cannot read " + source;
      return false;
    }
    in = &file;
  }
  // A second @- in one command finds std::cin already at its end and gives empty text, which
  // parseJson reports as "value missing at offset 0".
  text->clear();
  char block[65536];
  // The last block is usually short: read then reports failure although gcount holds bytes, so
  // both must be tested or the tail would be lost. A file of 100000 bytes arrives as 65536 and
  // then 34464 bytes.
  while (in->read(block, sizeof block) || in->gcount() > 0) {
    text->append(block, static_cast<size_t>(in->gcount()));
    // Checked after each block, so an endless input is given up at most one block past the limit
    // instead of filling memory.
    if (text->size() > kMaxDataBytes) {
      *error = (source == "-" ? std::string("standard input") : source) + " is too long";
      return false;
    }
  }
  return true;
}

// The request of call and send: the address, then --data, then NAME=VALUE
// arguments (later ones replace earlier ones of the same name).
int buildRequest(const Options& options, HLXPipePacket* request) {
  if (options.operands.empty()) return fail(kExitUsage, options.command + " needs facility.code");
  const std::string& address = options.operands[0];
  const size_t dot = address.find('.');
  // Refuses "name", ".code" and "facility.", where one half would be empty. Only the first dot is
  // looked at, so "a.b.c" passes here.
  if (dot == std::string::npos || dot == 0 || dot + 1 == address.size()) {
    return fail(kExitUsage, "the request must be written facility.code: " + address);
  }
  request->setFacilityAndCode(TStr(address));
  // Filled step by step and given to the request only at the end, so the --data objects and the
  // arguments end up in one dictionary. The --data values are applied first, wherever they stood
  // on the command line.
  HLXDictionary attributes(nullptr);
  std::string error;
  for (const std::string& value : options.data) {
    std::string text;
    Json json;
    if (!readData(value, &text, &error)) return fail(kExitUsage, error);
    if (!parseJson(text, &json, &error)) return fail(kExitUsage, "--data is not JSON: " + error);
    if (!addJsonAttributes(json, &attributes, &error)) return fail(kExitUsage, error);
  }
  // Operand 0 is the address, so the arguments start at 1.
  for (size_t i = 1; i < options.operands.size(); ++i) {
    if (!addAttributeArgument(options.operands[i], &attributes, &error)) {
      return fail(kExitUsage, error + ": " + options.operands[i]);
    }
  }
  request->setAttributes(attributes);
  return kExitOk;
}

// Prints the answer; the status tells whether it reports a failure.
int printAnswer(const Options& options, const HLXPipePacket& answer, const HLXPipePacket& request) {
  const std::string shown = options.json ? shownJson(options, packetJson(answer)) : packetText(answer);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fflush(stdout);
  const HLXValue rscd = answer.attributes().getValue(TStr("RSCD"));
  bool numeric = rscd.type() == eValueInteger;
  int32_t result = rscd.toLong();
  if (rscd.type() == eValueString) result = rscd.toString().toLong(&numeric, 10);
  if (numeric && result != 0) {
    return fail(kExitCallFailed, std::string(request.facilityAndCode().view()) + " failed: " +
                                     std::string(answer.attributeAsString("EMSG").view()));
  }
  return kExitOk;
}

}  // namespace

int runCall(const Options& options) {
  HLXPipePacket request(HLXPipe::Synchronous);
  if (const int built = buildRequest(options, &request); built != kExitOk) return built;
  const Deadline deadline(options.timeoutMs);
  int status = kExitOk;
  HLXPipeNamedConduit* conduit = connectServer(options, !options.noStart, deadline, &status);
  if (conduit == nullptr) return status;
  HLXPipePacket answer(HLXPipe::Unspecified);
  if (ask(conduit, &request, &answer, deadline.left())) {
    status = printAnswer(options, answer, request);
  } else if (conduit->writerHasEnded(0) || conduit->inputHasEnded()) {
    status = fail(kExitNoServer, "the server of \"" + options.prefix + "\" ended before it answered " +
                                     std::string(request.facilityAndCode().view()));
  } else {
    // The time-out bounds the whole command: no question is asked after it.
    // The connection holds, so the server is there but took too long.
    status = fail(kExitNoAnswer, "no answer to " + std::string(request.facilityAndCode().view()) +
                                     " within " + std::to_string(options.timeoutMs) +
                                     " ms (the server of \"" + options.prefix +
                                     "\" runs: it is busy, or the function takes longer)");
  }
  disconnect(conduit, deadline);
  return status;
}

int runSend(const Options& options) {
  HLXPipePacket request(HLXPipe::Asynchronous);
  if (const int built = buildRequest(options, &request); built != kExitOk) return built;
  const Deadline deadline(options.timeoutMs);
  int status = kExitOk;
  HLXPipeNamedConduit* conduit = connectServer(options, !options.noStart, deadline, &status);
  if (conduit == nullptr) return status;
  request.setSynchronicity(HLXPipe::Asynchronous);
  // Success means only that the packet was sent. Nothing the facility does with it can change the
  // status.
  if (conduit->send(request, 0) != 0) {
    status = fail(kExitNoServer, "could not send " + std::string(request.facilityAndCode().view()));
  }
  // The goodbye is answered after the request was served: it leaves the
  // server in order behind it.
  disconnect(conduit, deadline);
  return status;
}

int runList(const Options& options) {
  if (!options.operands.empty()) return fail(kExitUsage, "list takes no arguments");
  TList<int32_t> pids;
  const TList<TStr> prefixes = HLXPipeNamedConduit::runningServers(&pids);
  std::string out = options.json ? "[" : "";
  for (int32_t i = 0; i < prefixes.count(); ++i) {
    const std::string prefix(prefixes.at(i).view());
    if (options.json) {
      out += std::string(i > 0 ? "," : "") + "{\"prefix\":" + jsonString(prefix) +
             ",\"pid\":" + std::to_string(pids.at(i)) + "}";
    } else {
      out += oneLine(prefix) + "\t" + std::to_string(pids.at(i)) + "\n";
    }
  }
  if (options.json) out = shownJson(options, out + "]");
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kExitOk;
}

}  // namespace hlxcli
