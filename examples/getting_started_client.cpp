// getting_started_client: calls the greeter of getting_started_server.
//
//   getting_started_client PREFIX [SERVER_PROGRAM]
//
// Connects to the server of PREFIX; when none runs, the connect starts
// SERVER_PROGRAM (by default getting_started_server next to this program)
// with PREFIX as its argument. It then sends two synchronous requests and
// prints their answers. Exits 0 when both were answered.
#include <cstdio>
#include <string>

#include "hlxpipe/hlxpipe.h"

namespace {

// getting_started_server in the folder of this program.
std::string serverBesideMe(const std::string& self) {
  const size_t slash = self.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? "." : self.substr(0, slash);
  return folder + "/getting_started_server";
}

// Sends a synchronous request and waits for its answer; true when the answer
// reports success (RSCD 0). A failed request is answered with a non-zero
// RSCD and an EMSG text.
bool ask(HLXPipeConduit* conduit, HLXPipePacket& request, HLXPipePacket& answer) {
  if (conduit->send(request, answer, 0) != 0) {
    std::fprintf(stderr, "no answer to %s\n", request.facilityAndCode().data());
    return false;
  }
  if (answer.attributeAsInt("RSCD") != 0) {
    std::fprintf(stderr, "%s failed: %s\n", request.facilityAndCode().data(),
                 answer.attributeAsString("EMSG").data());
    return false;
  }
  return true;
}

std::string joined(const TList<TStr>& items) {
  std::string text;
  for (const TStr& item : items) {
    if (!text.empty()) text += ',';
    text += item.view();
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s PREFIX [SERVER_PROGRAM]\n", argv[0]);
    return 2;
  }
  const std::string server = argc == 3 ? argv[2] : serverBesideMe(argv[0]);
  std::printf("hlxpipe %s\n", HLXPipeVersion());

  // Reaches (or starts) the server; 10 s bound the whole connect.
  HLXPipeNamedConduit* conduit = HLXPipeNamedConduit::connect(server.c_str(), argv[1], 10000);
  if (conduit == nullptr) {
    std::fprintf(stderr, "cannot reach a server on %s\n", argv[1]);
    return 1;
  }
  // Without this a synchronous send waits for its answer without limit.
  conduit->setReplyTimeout(5000);

  HLXPipePacket hello("greeter.hello", nullptr, HLXPipe::Synchronous);
  hello.setAttribute("NAME", "world");
  HLXPipePacket greeting;
  HLXPipePacket stats("greeter.stats", nullptr, HLXPipe::Synchronous);
  HLXPipePacket figures;
  const bool ok = ask(conduit, hello, greeting) && ask(conduit, stats, figures);
  if (ok) {
    std::printf("greeter.hello: %s\n", greeting.attributeAsString("REPL").data());
    const HLXDictionary about = figures.attributeAsDictionary("SERVER");
    std::printf("greeter.stats: CALLS=%d NAMES=%s SERVER: VERSION=%s PID=%d\n",
                static_cast<int>(figures.attributeAsInt("CALLS")),
                joined(figures.attributeAsStringList("NAMES")).c_str(),
                about.getString("VERSION").data(), static_cast<int>(about.getLong("PID")));
  }
  // Says goodbye (system.cndTerm), so the server knows this client is gone.
  conduit->close(true, true, true);
  conduit->release();
  return ok ? 0 : 1;
}
