// A server of the named-pipe conduit written without the library's conduit:
// it speaks the packet line by hand, for the tests of how a client matches
// answers to its requests. Its one argument is the prefix (the way a
// client's connect starts it); the prefix's last part, after its last "-",
// chooses how it answers a synchronous request:
//   stale    first an answer ("RESP") with sequence 0 and TOK=STALE, then
//            the right answer, carrying the request's sequence (the
//            handshake is answered with its sequence too)
//   nocopy   the right answer, but every answer carries sequence 0, as a
//            peer that does not copy numbers sends
// "raw.ask" is answered with the request's TOK; every other synchronous
// request with its code in RCOD. It ends after "system.cndTerm", when its
// client's pipe has gone, or after about 5 s without a line.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "load/raw_peer.h"

namespace platform = hlxpipe::platform;

namespace {

constexpr int32_t kServerSession = 5;
constexpr int32_t kIdleMs = 5000;

std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(';', start);
    fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// The text of the item named name ("NAME=<type><text>"), without its type.
std::string itemOf(const std::vector<std::string>& fields, const std::string& name) {
  for (size_t i = 6; i < fields.size(); ++i) {
    if (fields[i].rfind(name + "=", 0) == 0 && fields[i].size() > name.size() + 1) {
      return fields[i].substr(name.size() + 2);
    }
  }
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string prefix = argv[1];
  const std::string mode = prefix.substr(prefix.rfind('-') + 1);
  if (mode != "stale" && mode != "nocopy") return 2;
  const bool copies = mode == "stale";
  const TStr mutexName = HLXPipeNamedConduit::mutexName(TStr(prefix.c_str()));
  platform::Handle mutex = platform::createMutex(mutexName.data(), true);
  if (mutex == nullptr) return 1;
  int status = 0;
  {
    hlxraw::Inbound inbound(hlxraw::pipeOf(prefix, 0));
    if (!inbound.usable()) return 1;
    std::unique_ptr<hlxraw::Writer> client;
    size_t from = 0;
    uint64_t lastLine = platform::monotonicMs();
    for (bool done = false; !done;) {
      const std::string line = inbound.waitFor("", &from, 200);
      if (line.empty()) {
        if (platform::monotonicMs() - lastLine > kIdleMs) break;
        continue;
      }
      lastLine = platform::monotonicMs();
      const std::vector<std::string> fields = fieldsOf(line);
      if (fields.size() < 6 || fields[5] != "2") continue;  // only requests that wait
      const std::string& address = fields[1];
      const int32_t clientSession = std::stoi(fields[3]);
      const int32_t sequence = copies ? std::stoi(fields[4]) : 0;
      const std::string facility = address.substr(0, address.find('.'));
      const std::string code = address.substr(address.find('.') + 1);
      std::string answer;
      if (address == "system.cndCnct") {
        const std::string pid = itemOf(fields, "CPID");
        client = std::make_unique<hlxraw::Writer>(hlxraw::pipeOf(prefix, std::stoi(pid)));
        if (!client->open()) {
          status = 1;
          break;
        }
        answer = hlxraw::packetLine("system.RESP", clientSession, kServerSession, sequence, 1,
                                    "SSID=i5;RCOD=scndCnct;RSCD=i0");
      } else if (address == "raw.ask") {
        if (mode == "stale") {
          answer = hlxraw::packetLine("raw.RESP", clientSession, kServerSession, 0, 1,
                                      "TOK=sSTALE;RCOD=sask;RSCD=i0");
        }
        answer += hlxraw::packetLine("raw.RESP", clientSession, kServerSession, sequence, 1,
                                     "TOK=s" + itemOf(fields, "TOK") + ";RCOD=sask;RSCD=i0");
      } else {
        answer = hlxraw::packetLine(facility + ".RESP", clientSession, kServerSession, sequence, 1,
                                    "RCOD=s" + code);
        done = address == "system.cndTerm";
      }
      if (client == nullptr || !client->write(answer)) break;
    }
  }
  (void)platform::closeHandle(mutex);
  return status;
}
