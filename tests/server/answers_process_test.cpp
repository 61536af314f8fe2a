// Who gets an answer, between real processes: an answer_server child
// serves a prefix; a raw client written from the wire format alone (or the
// library's own client) checks that a one-way request is never answered,
// that a request to a facility nobody registered is refused rather than
// answered with success, that lines holding no packet are ignored, and
// that a facility function that throws fails its request while the server
// goes on serving.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "load/raw_peer.h"
#include "platform/platform.h"
#include "server/named_fixture.h"
#include "support/child_program.h"
#include "support/conduit_fixture.h"

namespace {

namespace platform = hlxpipe::platform;
using hlxtest::str;

constexpr int32_t kBoundMs = 10000;  // only keeps a lost answer from hanging the test
constexpr int32_t kQuietMs = 300;    // how long "no answer" is watched for
constexpr int32_t kOwnSession = 7;

// The answer_server child; the end of its input ends it.
class Server : public hlxtest::ChildProgram {
 public:
  explicit Server(const std::string& prefix) : ChildProgram("answer_server", prefix) {}
  // Ends its input and gives its exit code once it has ended within boundMs.
  int32_t exitCode(int32_t boundMs) {
    closeInput();
    return finish(boundMs);
  }
  bool printed(const std::string& text) { return ChildProgram::printed(text, kBoundMs); }
};

// A client that speaks the packet line by hand over its own inbound pipe
// and the server's pipe, bound to a server session by the handshake.
class RawClient {
 public:
  explicit RawClient(const std::string& prefix)
      : pid_(static_cast<int32_t>(platform::currentProcessId())),
        inbound_(hlxraw::pipeOf(prefix, pid_)),
        server_(hlxraw::pipeOf(prefix, 0)) {}

  bool bind() {
    if (!inbound_.usable() || !server_.open()) return false;
    HLXPipePacket answer;
    if (!call("system.cndCnct", "CPID=i" + std::to_string(pid_), &answer)) return false;
    serverSession_ = answer.attributeAsInt("SSID");
    return serverSession_ != 0;
  }
  // Writes text as it is (lines of any kind).
  bool write(const std::string& text) { return server_.write(text); }
  // A request on the bound session, with the next sequence number.
  bool send(const std::string& address, const std::string& items, int32_t synchronicity) {
    return server_.write(
        hlxraw::packetLine(address, serverSession_, kOwnSession, ++sequence_, synchronicity, items));
  }
  // A synchronous request; true when an answer came, which must be the next
  // line and carry the request's sequence number.
  bool call(const std::string& address, const std::string& items, HLXPipePacket* answer) {
    if (!send(address, items, 2)) return false;
    const std::string line = inbound_.waitFor("", &seen_, kBoundMs);
    if (line.empty()) return false;
    answer->unmarshal(TStr(line.c_str()));
    EXPECT_EQ(answer->sequence(), sequence_) << line;
    EXPECT_EQ(str(answer->code()), "RESP") << line;
    return answer->sequence() == sequence_;
  }
  // True when nothing arrives for ms milliseconds.
  bool quiet(int32_t ms = kQuietMs) {
    size_t from = seen_;
    return inbound_.waitFor("", &from, ms).empty();
  }

 private:
  int32_t pid_;
  hlxraw::Inbound inbound_;
  hlxraw::Writer server_;
  int32_t serverSession_ = 0;
  int32_t sequence_ = 0;
  size_t seen_ = 0;
};

class AnswersProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(prefix_);
    ASSERT_TRUE(server_->started());
    const std::string pipe0 = hlxraw::pipeOf(prefix_, 0);
    const uint64_t end = platform::monotonicMs() + 20000;
    while (!platform::waitNamedPipe(pipe0.c_str(), 0)) {
      ASSERT_LT(platform::monotonicMs(), end) << server_->output();
      platform::sleepEx(10, false);
    }
  }
  void TearDown() override {
    // It served to the end: no exception took it down.
    EXPECT_EQ(server_->exitCode(20000), 0) << server_->output();
  }

  const std::string prefix_ = hlxtest::uniquePrefix();
  std::unique_ptr<Server> server_;
};

// The rounds of the one-way-then-call test; HLXPIPE_ANSWERS_ROUNDS asks
// for more (10000 for the long form).
int32_t rounds() {
  const char* value = std::getenv("HLXPIPE_ANSWERS_ROUNDS");
  const int32_t asked = value != nullptr ? std::atoi(value) : 0;
  return asked > 0 ? asked : 2000;
}

// The library's client: each one-way echo is followed by a synchronous
// one, whose reply must be its own and never the one-way's.
TEST_F(AnswersProcess, OneWayRequestsGetNoAnswerSoEveryCallGetsItsOwn) {
  HLXPipeNamedConduit* client = HLXPipeNamedConduit::connect(
      TStr(hlxtest::testProgram("answer_server").c_str()), TStr(prefix_.c_str()), 5000);
  ASSERT_NE(client, nullptr);
  client->setReplyTimeout(kBoundMs);
  const int32_t total = rounds();
  int32_t wrong = 0;
  for (int32_t i = 0; i < total && wrong < 10; ++i) {
    HLXPipePacket oneWay(TStr("test.echo"), nullptr, HLXPipe::Asynchronous);
    oneWay.setAttribute("TOKEN", TStr(("one-way " + std::to_string(i)).c_str()));
    ASSERT_EQ(client->send(oneWay, 0), 0);
    const TStr token(("call " + std::to_string(i)).c_str());
    HLXPipePacket request(TStr("test.echo"), nullptr, HLXPipe::Synchronous);
    request.setAttribute("TOKEN", token);
    HLXPipePacket answer(HLXPipe::Unspecified);
    ASSERT_EQ(client->send(&request, &answer, 0), 0) << "round " << i;
    if (answer.attributeAsString("TOKEN") != token) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "of " << total << " calls";
  client->close(true, true, true);
  client->release();
}

// A one-way request that cannot be served is not answered either: the
// server logs it, and the next answer on the line is the next call's.
TEST_F(AnswersProcess, FailedOneWayRequestsAreLoggedNotAnswered) {
  RawClient client(prefix_);
  ASSERT_TRUE(client.bind());
  for (const char* address : {"nosuch.ping", "test.fail", "test.nothing", "answers.throwStd"}) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(client.send(address, "", 1));
    EXPECT_TRUE(client.quiet());
    HLXPipePacket pong;
    ASSERT_TRUE(client.call("test.ping", "", &pong));
    EXPECT_EQ(pong.attributeAsInt("PONG"), 1);
  }
  EXPECT_TRUE(server_->printed("Not answered (the sender does not wait) nosuch.ping"));
  EXPECT_TRUE(server_->printed("Not answered (the sender does not wait) test.fail"));
  EXPECT_TRUE(server_->printed("answers.throwStd threw: the function gave up"));
}

// A name nobody registered is refused by its built-in codes and by any
// code that the system protocol does not know; the system protocol itself
// still answers under any name.
TEST_F(AnswersProcess, AFacilityNobodyRegisteredIsRefused) {
  RawClient client(prefix_);
  ASSERT_TRUE(client.bind());
  for (const char* address : {"nosuch.index", "nosuch.", "nosuch.methodInformation", "nosuch.ping"}) {
    SCOPED_TRACE(address);
    HLXPipePacket answer;
    ASSERT_TRUE(client.call(address, "", &answer));
    EXPECT_EQ(str(answer.facility()), "nosuch");
    EXPECT_NE(answer.attributeAsInt("RSCD"), 0);
    EXPECT_EQ(str(answer.attributeAsString("EMSG")), "no facility \"nosuch\"");
    EXPECT_FALSE(answer.hasAttribute("MLST"));
    EXPECT_FALSE(answer.hasAttribute("MTHI"));
  }
  HLXPipePacket facilities;
  ASSERT_TRUE(client.call("nosuch.listFacilities", "", &facilities));
  EXPECT_EQ(facilities.attributeAsInt("RSCD"), 0);
  EXPECT_TRUE(facilities.attributeAsStringList("FLST").contains(TStr("test")));
  HLXPipePacket index;
  ASSERT_TRUE(client.call("test.index", "", &index));
  EXPECT_EQ(index.attributeAsInt("RSCD"), 0);
  EXPECT_TRUE(index.attributeAsStringList("MLST").contains(TStr("echo")));
}

// Lines that hold no packet make no session and get no answer.
TEST_F(AnswersProcess, LinesWithoutAPacketAreIgnored) {
  RawClient client(prefix_);
  ASSERT_TRUE(client.bind());
  HLXPipePacket before;
  ASSERT_TRUE(client.call("answers.connections", "", &before));
  const std::string lines[] = {
      "65537;test.ping;0;7;1;2",  // another format version
      "",                         // an empty line
      "garbage",
      "65536",
      "65536;;0;7;1;2",  // no address
      std::string("\x01\x02\xff;;;;", 7),
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(client.write(line + "\n"));
    EXPECT_TRUE(client.quiet());
  }
  HLXPipePacket after;
  ASSERT_TRUE(client.call("answers.connections", "", &after));
  EXPECT_EQ(after.attributeAsInt("COUNT"), before.attributeAsInt("COUNT"));
  EXPECT_TRUE(server_->printed("Ignored a line that is no packet"));
}

// A function that throws fails its request with the exception's text, and
// the server serves the next request.
TEST_F(AnswersProcess, AThrowingFunctionFailsItsRequestAndServingGoesOn) {
  RawClient client(prefix_);
  ASSERT_TRUE(client.bind());
  const struct {
    const char* address;
    const char* text;
  } cases[] = {
      {"answers.throwStd", "the function gave up"},
      {"answers.throwOther", "an exception that is not a std::exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    for (int32_t i = 0; i < 3; ++i) {
      HLXPipePacket answer;
      ASSERT_TRUE(client.call(c.address, "", &answer)) << server_->output();
      EXPECT_NE(answer.attributeAsInt("RSCD"), 0);
      EXPECT_EQ(str(answer.attributeAsString("EMSG")), c.text);
      HLXPipePacket echo;
      ASSERT_TRUE(client.call("test.echo", "N=i" + std::to_string(i), &echo));
      EXPECT_EQ(echo.attributeAsInt("N"), i);
      EXPECT_EQ(echo.attributeAsInt("RSCD"), 0);
    }
    EXPECT_TRUE(server_->printed(std::string(c.address) + " threw: " + c.text));
  }
}

}  // namespace
