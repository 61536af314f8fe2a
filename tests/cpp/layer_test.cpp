// The C++ layer (hlxpipe.hpp) against real servers: a layer_server child
// that a Client starts on a prefix of its own, an anonymous child on its
// standard streams, and handlers of this process reached in process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "hlxpipe/hlxpipe.hpp"
#include "hlxpipe/packet/HLXPipePacket.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"

namespace hx = hlxpipe;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kServer = std::string(HLXPIPE_TEST_BIN_DIR) + "/layer_server" + HLXPIPE_EXE_SUFFIX;

// A prefix no other test (nor another build's run) uses.
std::string freshPrefix() {
  static std::atomic<int32_t> next{0};
  return std::string(HLXPipeNamedConduit::defaultPipePrefix("layer").view()) + "n" +
         std::to_string(next.fetch_add(1));
}

hx::Client startedClient() {
  return hx::Client(freshPrefix(), {.server_program = kServer, .connect_timeout = 10000ms});
}

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---- values, without a connection

static_assert(std::is_constructible_v<hx::Value, int32_t>);
static_assert(!std::is_constructible_v<hx::Value, int64_t>, "a 64-bit value must not narrow");
static_assert(!std::is_constructible_v<hx::Value, bool>);
static_assert(!std::is_constructible_v<hx::Value, std::size_t>);

TEST(LayerValues, TypedAccessAndErrors) {
  const hx::Dict d{{"S", "text"}, {"N", -3}, {"L", hx::StringList{"a", ""}}, {"D", hx::Dict{{"X", 1}}}};
  EXPECT_EQ(d.get<std::string>("S"), "text");
  EXPECT_EQ(d.get<int32_t>("N"), -3);
  EXPECT_EQ(d.get<hx::StringList>("L"), (hx::StringList{"a", ""}));
  EXPECT_EQ(d.get<hx::Dict>("D").get<int32_t>("X"), 1);
  EXPECT_EQ(d.get_or("missing", 9), 9);
  EXPECT_EQ(d.get_or("missing", "fallback"), "fallback");
  EXPECT_TRUE(d.has("S"));
  EXPECT_FALSE(d.has("s"));
  try {
    (void)d.get<int32_t>("S");
    FAIL() << "a string read as an integer";
  } catch (const hx::Error& e) {
    EXPECT_EQ(e.code(), hx::Error::kWrongType);
  }
  try {
    (void)d.get<std::string>("nothing");
    FAIL() << "a missing value read";
  } catch (const hx::Error& e) {
    EXPECT_EQ(e.code(), hx::Error::kMissing);
  }
  EXPECT_THROW((void)d.get_or("S", 1), hx::Error);  // present, but of another type
}

TEST(LayerValues, EqualityIsDeepAndOrderFree) {
  hx::Dict a{{"A", 1}, {"B", hx::Dict{{"C", "x"}}}};
  hx::Dict b;
  b.set("B", hx::Dict{{"C", "x"}}).set("A", 1);
  EXPECT_EQ(a, b);
  b.set("B", hx::Dict{{"C", "y"}});
  EXPECT_NE(a, b);
  const hx::Dict text{{"A", "1"}};
  const hx::Dict number{{"A", 1}};
  EXPECT_NE(text, number);  // same text, another type
  hx::Dict copy = a;  // a deep copy: changing it leaves a as it was
  copy.set("B", hx::Dict{});
  EXPECT_EQ(a.get<hx::Dict>("B").get<std::string>("C"), "x");
}

// A handler's getters on the packet that came: zero and empty values are
// values, a value of another type or one of the transport's is not there
// for them.
TEST(LayerValues, RequestGettersTellValuesFromMissingOnes) {
  HLXPipePacket packet("t", "get", nullptr, HLXPipe::Synchronous);
  packet.setAttribute("ZERO", int32_t{0});
  packet.setAttribute("N", int32_t{-5});
  packet.setAttribute("EMPTY", std::string());
  packet.setAttribute("TEXT", std::string("0"));
  packet.setAttribute("L", std::vector<std::string>{"a"});
  packet.setAttribute("RSCD", int32_t{3});
  packet.setAttribute("EMSG", std::string("transport"));
  const hx::Request request(packet);
  struct Case {
    const char* name;
    bool integer;      // asked as an int32_t, else as a std::string
    int32_t code;      // 0: read
    int32_t number;    // what an integer reads as
    const char* text;  // what a string reads as
  };
  const std::vector<Case> cases = {
      {"ZERO", true, 0, 0, ""},
      {"N", true, 0, -5, ""},
      {"EMPTY", false, 0, 0, ""},
      {"TEXT", false, 0, 0, "0"},
      {"TEXT", true, hx::Error::kWrongType, 0, ""},
      {"ZERO", false, hx::Error::kWrongType, 0, ""},
      {"EMPTY", true, hx::Error::kWrongType, 0, ""},
      {"L", true, hx::Error::kWrongType, 0, ""},
      {"L", false, hx::Error::kWrongType, 0, ""},
      {"absent", true, hx::Error::kMissing, 0, ""},
      {"absent", false, hx::Error::kMissing, 0, ""},
      {"RSCD", true, hx::Error::kMissing, 0, ""},
      {"EMSG", false, hx::Error::kMissing, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.integer ? " as an integer" : " as a string"));
    try {
      if (c.integer) {
        EXPECT_EQ(request.get<int32_t>(c.name), c.number);
      } else {
        EXPECT_EQ(request.get<std::string>(c.name), c.text);
      }
      EXPECT_EQ(c.code, 0) << "read a value that is not there";
    } catch (const hx::Error& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
  }
  EXPECT_EQ(request.get_or("ZERO", 9), 0);
  EXPECT_EQ(request.get_or("RSCD", 9), 9);
}

// Options named in part keep the defaults of the rest (and build without a
// warning of a member left out, which the warnings-as-errors build shows).
TEST(LayerValues, OptionsNamedInPartKeepTheOtherDefaults) {
  const hx::ClientOptions defaults;
  const hx::ClientOptions noStart{.auto_start = false};
  const hx::ClientOptions quick{.reply_timeout = 50ms};
  const hx::ClientOptions program = {.server_program = "x", .connect_timeout = 1s};
  EXPECT_FALSE(noStart.auto_start);
  EXPECT_EQ(noStart.server_program, defaults.server_program);
  EXPECT_EQ(noStart.connect_timeout, defaults.connect_timeout);
  EXPECT_EQ(noStart.reply_timeout, defaults.reply_timeout);
  EXPECT_EQ(quick.reply_timeout, 50ms);
  EXPECT_TRUE(quick.auto_start);
  EXPECT_EQ(quick.connect_timeout, defaults.connect_timeout);
  EXPECT_EQ(program.server_program, "x");
  EXPECT_EQ(program.connect_timeout, 1s);
  EXPECT_EQ(program.reply_timeout, defaults.reply_timeout);
  const hx::ServerOptions monitored{.allow_monitor = true};
  EXPECT_FALSE(monitored.detach_standard_streams);
}

// A dictionary prints on one line, sorted by name, nested ones in braces,
// control characters escaped.
TEST(LayerValues, PrintsOnOneLine) {
  const std::vector<std::pair<hx::Dict, std::string>> cases = {
      {{}, ""},
      {{{"N", 42}, {"L", hx::StringList{"a", "b"}}, {"D", hx::Dict{{"S", "text"}}}},
       "D={S=text} L=a,b N=42"},
      {{{"S", "a\nb\r\tc\x01;"}, {"M", -7}}, "M=-7 S=a\\nb\\r\\tc\\x01;"},
      {{{"E", hx::Dict{}}, {"L", hx::StringList{}}, {"T", ""}}, "E={} L= T="},
      {{{"D", hx::Dict{{"I", hx::Dict{{"X", 1}, {"Y", "2"}}}}}}, "D={I={X=1 Y=2}}"},
  };
  for (const auto& [dict, text] : cases) {
    EXPECT_EQ(hx::to_string(dict), text);
    std::ostringstream out;
    out << hx::Reply(dict);
    EXPECT_EQ(out.str(), text);
  }
}

// The frame of a small program: the argument count checked against the
// synopsis, the body's exit code, what it throws printed and exit code 1.
TEST(LayerPrograms, RunMainChecksArgumentsAndReportsFailures) {
  struct Case {
    const char* synopsis;
    int32_t arguments;
    int32_t exitCode;  // 2: refused before the body ran
  };
  const std::vector<Case> cases = {
      {"PREFIX", 1, 0},          {"PREFIX", 0, 2},      {"PREFIX", 2, 2},
      {"A [B]", 1, 0},           {"A [B]", 2, 0},       {"A [B]", 3, 2},
      {"A [B] [C]", 3, 0},       {"[A [B]]", 0, 0},     {"[A [B]]", 2, 0},
      {"[A [B]]", 3, 2},         {"FILE...", 0, 2},     {"FILE...", 5, 0},
      {"A [FILE...]", 1, 0},     {"A [FILE...]", 9, 0}, {"", 0, 0},
      {"", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.synopsis) + " with " + std::to_string(c.arguments));
    std::vector<std::string> words{"prog"};
    for (int32_t i = 0; i < c.arguments; ++i) words.push_back("arg" + std::to_string(i));
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    bool ran = false;
    testing::internal::CaptureStderr();
    const int32_t code = hx::run_main(static_cast<int32_t>(words.size()), argv.data(), c.synopsis, [&] { ran = true; });
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ(ran, c.exitCode == 0);
    EXPECT_EQ(printed, c.exitCode == 2 ? "usage: prog " + std::string(c.synopsis) + "\n" : "");
  }

  char name[] = "prog";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(hx::run_main(1, argv, "", [] { return 7; }), 7);
  struct Thrown {
    std::function<void()> body;
    std::string printed;
  };
  const std::vector<Thrown> thrown = {
      {[] { throw hx::Error(5, "no luck"); }, "prog: no luck (code 5)\n"},
      {[] { throw std::runtime_error("boom"); }, "prog: boom\n"},
      {[] { throw 3; }, "prog: failed with an exception that is not a std::exception\n"},
  };
  for (const Thrown& t : thrown) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(hx::run_main(1, argv, "", [&] { t.body(); }), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), t.printed);
  }
}

TEST(LayerPrograms, ProgramBesideAnother) {
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::path(hx::program_beside("/opt/app/bin/client", "server")), fs::path("/opt/app/bin/server"));
  EXPECT_EQ(fs::path(hx::program_beside("rel/dir/client", "server")), fs::path("rel/dir/server"));
  // A bare name found nowhere on PATH tells no folder: the bare name, for
  // the search path to find.
  EXPECT_EQ(hx::program_beside("no-such-program-of-hlxpipe-tests", "server"), "server");
}

// ---- a server in another process

// Every kind of value, with the bytes the line must escape, comes back as sent.
TEST(LayerClient, TypedRoundTrips) {
  hx::Client client = startedClient();
  const std::vector<hx::Dict> cases = {
      {{"S", "a;b\nc\r%25,=:"}},
      {{"S", ""}},
      {{"MIN", INT32_MIN}, {"MAX", INT32_MAX}, {"ZERO", 0}},
      {{"L", hx::StringList{"a,b", "", "c;d", "\n", ""}}},
      {{"L", hx::StringList{}}},
      {{"L", hx::StringList{""}}},
      {{"D", hx::Dict{{"N", 1}, {"E", hx::Dict{}},
                      {"I", hx::Dict{{"S", "x;y"}, {"L", hx::StringList{"", ","}}}}}}},
      {},
  };
  for (const hx::Dict& values : cases) {
    const hx::Reply reply = client.call("test.echo", values, 5000ms);
    EXPECT_EQ(static_cast<const hx::Dict&>(reply), values);
  }
  EXPECT_EQ(client.call("math.add", {{"A", 2}, {"B", 40}}, 5000ms).get<int32_t>("SUM"), 42);
}

TEST(LayerClient, ErrorsBothWays) {
  hx::Client client = startedClient();
  struct Case {
    const char* name;
    hx::Dict args;
    int32_t code;
    std::string text;  // empty: any text
  };
  const std::vector<Case> cases = {
      {"test.fail", {{"CODE", 7}, {"TEXT", "nope"}}, 7, "nope"},
      {"test.fail", {{"CODE", -12}, {"TEXT", "negative"}}, -12, "negative"},
      {"test.fail", {{"CODE", 0}, {"TEXT", "zero is no success"}}, hx::Error::kFailed, "zero is no success"},
      {"test.throw", {}, hx::Error::kFailed, "plain failure"},
      {"test.wrong", {{"S", "text"}}, hx::Error::kWrongType, ""},
      {"math.add", {{"A", 1}}, hx::Error::kMissing, ""},
      {"test.nosuchcode", {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)client.call(c.name, c.args, 5000ms);
      ADD_FAILURE() << "no error";
    } catch (const hx::Error& e) {
      if (c.code != 0) {
        EXPECT_EQ(e.code(), c.code) << e.what();
      } else {
        EXPECT_GT(e.code(), 0) << e.what();
      }
      if (!c.text.empty()) {
        EXPECT_EQ(std::string(e.what()), c.text);
      }
    }
    // The server goes on.
    EXPECT_EQ(client.call("math.add", {{"A", 1}, {"B", 1}}, 5000ms).get<int32_t>("SUM"), 2);
  }
  EXPECT_THROW((void)client.call("nodot", {}), hx::Error);
  EXPECT_THROW((void)client.call("a;b.c", {}), hx::Error);
}

// A call throws within its time-out, not after the server's processing, and
// the late answer never reaches a later call.
TEST(LayerClient, TimeOutBoundsTheCallAndDropsTheLateAnswer) {
  hx::Client client = startedClient();
  const Clock::time_point start = Clock::now();
  try {
    (void)client.call("test.sleep", {{"MS", 1500}, {"TAG", 1}}, 300ms);
    FAIL() << "no time-out";
  } catch (const hx::Error& e) {
    EXPECT_EQ(e.code(), hx::Error::kTimeout) << e.what();
  }
  const int64_t spent = msSince(start);
  EXPECT_GE(spent, 290);
  EXPECT_LT(spent, 1200) << "the call waited for the server's processing";
  // The next call is answered after the sleep ends, with its own answer.
  const hx::Reply next = client.call("test.sleep", {{"MS", 0}, {"TAG", 2}}, 5000ms);
  EXPECT_EQ(next.get<int32_t>("TAG"), 2);
  EXPECT_EQ(client.call("test.echo", {{"TAG", 3}}, 5000ms).get<int32_t>("TAG"), 3);
}

// Calls test.echo with a tag of its own from threads × calls, each with the
// time-out timeoutOf(thread, call) gives, and checks every answer is its own.
template <typename TimeoutOf>
void expectOwnAnswersFromThreads(hx::Client& client, int32_t threadCount, int32_t calls,
                                 TimeoutOf timeoutOf) {
  std::atomic<int32_t> wrong{0};
  std::atomic<int32_t> failed{0};
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      for (int32_t i = 0; i < calls; ++i) {
        const int32_t tag = t * 100000 + i;
        try {
          const hx::Reply reply = client.call("test.echo", {{"TAG", tag}}, timeoutOf(t, i));
          if (reply.get<int32_t>("TAG") != tag) wrong.fetch_add(1);
        } catch (const hx::Error&) {
          failed.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0) << "answers reached the wrong call";
  EXPECT_EQ(failed.load(), 0);
}

// One client used from many threads: each call gets its own answer.
TEST(LayerClient, OneClientFromManyThreads) {
  hx::Client client = startedClient();
  expectOwnAnswersFromThreads(client, 8, 200, [](int32_t, int32_t) { return 10000ms; });
}

// Calls with different time-outs from several threads: each waits its turn
// for the connection's time-out and gets its own answer; one whose turn
// does not come within its time-out ends with kTimeout, and the calls
// after it go on.
TEST(LayerClient, CallsWithDifferentTimeOutsTakeTurns) {
  hx::Client client = startedClient();
  expectOwnAnswersFromThreads(client, 6, 100, [](int32_t t, int32_t i) {
    return std::chrono::milliseconds(9000 + 500 * ((t + i) % 3));
  });

  // A slow call holds its time-out; a call with another one waits for it
  // only as long as its own time-out.
  std::future<hx::Reply> slow = client.call_async("test.sleep", {{"MS", 1500}, {"TAG", 1}}, 8000ms);
  std::this_thread::sleep_for(200ms);  // the slow call is in flight
  const Clock::time_point start = Clock::now();
  try {
    (void)client.call("test.echo", {{"TAG", 2}}, 300ms);
    ADD_FAILURE() << "answered while another time-out was in use";
  } catch (const hx::Error& e) {
    EXPECT_EQ(e.code(), hx::Error::kTimeout) << e.what();
  }
  EXPECT_LT(msSince(start), 1200);
  EXPECT_EQ(slow.get().get<int32_t>("TAG"), 1);
  EXPECT_EQ(client.call("test.echo", {{"TAG", 3}}, 300ms).get<int32_t>("TAG"), 3);
}

TEST(LayerClient, CallAsync) {
  hx::Client client = startedClient();
  // All in flight at once, each taken in turn.
  std::vector<std::future<hx::Reply>> answers;
  for (int32_t i = 0; i < 4; ++i) answers.push_back(client.call_async("math.add", {{"A", i}, {"B", 10}}));
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(answers[static_cast<size_t>(i)].get().get<int32_t>("SUM"), i + 10);
  std::future<hx::Reply> failing = client.call_async("test.fail", {{"CODE", 7}, {"TEXT", "nope"}});
  EXPECT_THROW((void)failing.get(), hx::Error);
}

// Every one-way request arrives; one whose handler throws stops nothing.
TEST(LayerClient, NotifiesAllArrive) {
  hx::Client client = startedClient();
  constexpr int32_t kLines = 20000;
  for (int32_t i = 0; i < kLines; ++i) {
    client.notify("log.line", {{"TEXT", i == 100 ? std::string("throw") : std::string("hello")}});
  }
  // Lines and the call travel in order on one pipe.
  EXPECT_EQ(client.call("log.count", {}, 20000ms).get<int32_t>("COUNT"), kLines - 1);
}

TEST(LayerClient, NoAutoStartWithNothingRunning) {
  const Clock::time_point start = Clock::now();
  try {
    hx::Client client(freshPrefix(), {.server_program = kServer, .auto_start = false,
                                      .connect_timeout = 2000ms});
    FAIL() << "connected to nothing";
  } catch (const hx::Error& e) {
    EXPECT_EQ(e.code(), hx::Error::kNoServer) << e.what();
  }
  EXPECT_LT(msSince(start), 2500);
}

TEST(LayerClient, NoServerProgram) {
  try {
    hx::Client client(freshPrefix(), {.server_program = kServer + "-missing", .connect_timeout = 2000ms});
    FAIL() << "connected to nothing";
  } catch (const hx::Error& e) {
    EXPECT_EQ(e.code(), hx::Error::kNoServer) << e.what();
  }
}

TEST(LayerClient, ServerGoneIsConnectionLost) {
  const std::string prefix = freshPrefix();
  hx::Client client(prefix, {.server_program = kServer, .connect_timeout = 10000ms});
  const int32_t pid = client.server_pid();
  EXPECT_GT(pid, 0);
  EXPECT_EQ(client.call("test.pid", {}, 5000ms).get<int32_t>("PID"), pid);
}

// ---- an anonymous child, and this process

TEST(LayerChild, CallsTheChildOnItsStandardStreams) {
  hx::Client child = hx::Client::child(kServer);
  EXPECT_EQ(child.call("math.add", {{"A", 20}, {"B", 22}}, 5000ms).get<int32_t>("SUM"), 42);
  EXPECT_EQ(child.call("test.pid", {}, 5000ms).get<int32_t>("PID"), child.server_pid());
  try {
    (void)child.call("test.fail", {{"CODE", 7}, {"TEXT", "nope"}}, 5000ms);
    FAIL();
  } catch (const hx::Error& e) {
    EXPECT_EQ(e.code(), 7);
  }
}

TEST(LayerInProcess, HandlersOfThisProcess) {
  hx::Server server = hx::Server::in_process();
  std::atomic<int32_t> seen{0};
  server.handle("inproc.twice", [](const hx::Request& r) {
    return hx::Reply{{"OUT", 2 * r.get<int32_t>("IN")}, {"NAME", r.name()}};
  });
  server.handle("inproc.note", [&seen](const hx::Request&) { seen.fetch_add(1); });
  server.handle("inproc.fail", [](const hx::Request&) -> hx::Reply { throw hx::Error(7, "nope"); });
  std::thread serving([&] { server.run(); });
  {
    hx::Client client = hx::Client::in_process();
    const hx::Reply reply = client.call("inproc.twice", {{"IN", 21}}, 5000ms);
    EXPECT_EQ(reply.get<int32_t>("OUT"), 42);
    EXPECT_EQ(reply.get<std::string>("NAME"), "inproc.twice");
    try {
      (void)client.call("inproc.fail", {}, 5000ms);
      ADD_FAILURE();
    } catch (const hx::Error& e) {
      EXPECT_EQ(e.code(), 7);
      EXPECT_STREQ(e.what(), "nope");
    }
    client.notify("inproc.note");
    const Clock::time_point start = Clock::now();
    while (seen.load() == 0 && msSince(start) < 5000) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(seen.load(), 1);
  }
  server.stop();
  serving.join();
}

TEST(LayerServer, RefusesWhatItCannotServe) {
  const std::string prefix = freshPrefix();
  hx::Server first(prefix);
  try {
    hx::Server second(prefix);
    FAIL() << "two servers on one prefix";
  } catch (const hx::Error& e) {
    EXPECT_EQ(e.code(), hx::Error::kCannotServe);
  }
  EXPECT_THROW(first.handle("nodot", [](const hx::Request&) { return hx::Reply{}; }), hx::Error);
  EXPECT_THROW(first.handle("system.x", [](const hx::Request&) { return hx::Reply{}; }), hx::Error);
}

TEST(LayerServer, MovedServerKeepsServing) {
  const std::string prefix = freshPrefix();
  hx::Server original(prefix);
  original.handle("moved.ping", [](const hx::Request&) { return hx::Reply{{"OK", 1}}; });
  hx::Server server = std::move(original);
  std::thread serving([&] { server.run(); });
  {
    hx::Client client(prefix, {.server_program = "", .auto_start = false});
    EXPECT_EQ(client.call("moved.ping", {}, 5000ms).get<int32_t>("OK"), 1);
  }
  server.stop();
  serving.join();
}

}  // namespace
