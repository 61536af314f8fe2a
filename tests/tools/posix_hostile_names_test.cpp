// What a hostile server (or client) puts in its names reaches the terminal
// as safely as its values: every program that shows a packet escapes the
// control bytes of attribute names, dictionary keys and list items.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "server/named_fixture.h"
#include "tools/tools_support.h"

namespace {

using tools_test::kCli;
using tools_test::kSend;
using tools_test::kServer;
using tools_test::Outcome;
using tools_test::run;

const std::string kHostile = std::string(HLXPIPE_TEST_BIN_DIR) + "/hostile_server";

// The first raw control byte (other than the line feeds that end lines and
// the tab of a list) in text, as its offset; npos when there is none.
size_t rawControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return i;
  }
  return std::string::npos;
}

void expectSafe(const Outcome& r, const std::string& shown) {
  EXPECT_EQ(rawControl(r.out), std::string::npos) << r.out;
  EXPECT_EQ(rawControl(r.err), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
}

TEST(HostileNames, EveryProgramEscapesTheNamesOfAnswers) {
  const std::string prefix = hlxtest::uniquePrefix();
  const std::string common = " --prefix " + prefix + " --server " + kHostile + " ";
  struct Case {
    const char* what;
    std::string command;
    std::string shown;  // how the name must appear
  };
  const Case cases[] = {
      {"hlxpipe-send", kSend + common + "test.ping", "E\\x1B[5mNAME=value"},
      {"hlxpipe-send, a dictionary key", kSend + common + "test.ping",
       "D\\x1B[2J.K\\x1B]0;title\\x07=v"},
      {"hlxpipe call", kCli + " call" + common + "test.ping", "E\\x1B[5mNAME=value"},
      {"hlxpipe call, a list item", kCli + " call" + common + "test.ping", "i\\x1B[31mtem"},
      {"hlxpipe call --json", kCli + " call --json" + common + "test.ping",
       "\"E\\u001B[5mNAME\":\"value\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = run(c.command);
    EXPECT_EQ(r.status, 0) << r.err;
    expectSafe(r, c.shown);
  }
}

// The monitor shows the hostile answers as they pass.
TEST(HostileNames, MonitorEscapesTheNamesItShows) {
  const std::string prefix = hlxtest::uniquePrefix();
  const std::string common = " --prefix " + prefix + " --server " + kHostile + " ";
  ASSERT_EQ(run(kSend + common + "test.ping").status, 0);  // starts the server
  const Outcome r = run("(" + kCli + " monitor --count=6 --timeout 10000 " + prefix +
                        " & sleep 1; " + kSend + common + "test.ping >/dev/null; wait)");
  EXPECT_EQ(r.status, 0) << r.err;
  expectSafe(r, "E\\x1B[5mNAME=value");
}

// A client's hostile names reach the verbose log of hlxpipe-server escaped.
TEST(HostileNames, ServerLogEscapesTheNamesOfRequests) {
  const std::string prefix = hlxtest::uniquePrefix();
  const Outcome r = run("(" + kServer + " --verbose --idle-ms 1000 " + prefix + " & sleep 0.5; " +
                        kSend + " --prefix " + prefix + " --server " + kServer +
                        " test.echo \"N$(printf '\\033')[5mX=v\"; wait)");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rawControl(r.out), std::string::npos) << r.out;
  EXPECT_EQ(rawControl(r.err), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("N\\x1B[5mX=v"), std::string::npos) << r.out;
}

}  // namespace
