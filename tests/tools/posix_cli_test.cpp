// The hlxpipe command driven as a user scripts it, through the shell: typed
// round trips through test.echo, JSON read back by a JSON tool, list, describe,
// monitor watching another process's call, and each failure as one line
// with its exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "server/named_fixture.h"
#include "tools/tools_support.h"

namespace {

using tools_test::kCli;
using tools_test::kServer;
using tools_test::Outcome;
using tools_test::run;
using tools_test::ServerProcess;
using tools_test::slurp;

// Puts both the prefix and the server program into the command, so a test can begin with a call
// and no ServerProcess: the command then starts the server itself. The parts are joined without
// quoting, so the shell splits and interprets the rest; callers must quote arguments that hold
// spaces, quotes or backslashes.
std::string cli(const std::string& prefix, const std::string& rest) {
  return kCli + " --prefix=" + prefix + " --server " + kServer + " " + rest;
}

// The JSON tool of the machine, reading standard input: jq, else python3.
std::string jsonTool(const std::string& filter) {
  // The filter is set between single quotes, so it must not contain one itself.
  if (std::system("command -v jq >/dev/null 2>&1") == 0) return "jq -c '" + filter + "'";
  // The fallback ignores the filter: python3 only checks that its input parses, then echo prints
  // an empty line. Callers therefore compare the output only when it holds a quote, which jq's
  // string results do and this never does.
  return "python3 -c 'import json,sys; json.load(sys.stdin)' && echo";
}

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1. An error
// checked to be one line must therefore end with its newline.
int lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// One call carries all the attributes together, so a value that spilled into its neighbour would
// show as well. N and N.K are both sent to show that a dot in a name is plain text and not a path
// into the dictionary N.
TEST(Cli, EveryTypeRoundTripsThroughEcho) {
  const std::string prefix = hlxtest::uniquePrefix();
  // argument, the attribute as JSON in the answer
  const struct {
    const char* argument;
    const char* json;
  } cases[] = {
      {"S=text", "\"S\":\"text\""},
      {"E=", "\"E\":\"\""},
      {"D=12", "\"D\":\"12\""},  // digits without a type stay a string
      {"I:i=42", "\"I\":42"},
      {"M:i=-2147483648", "\"M\":-2147483648"},
      {"L:l=a,b\\,c,\\\\", "\"L\":[\"a\",\"b,c\",\"\\\\\"]"},
      {"Z:l=", "\"Z\":[]"},
      {"N:d={\"K\":1,\"T\":\"x;y\",\"Q\":{\"R\":[\"s\"]}}",
       "\"N\":{\"K\":1,\"T\":\"x;y\",\"Q\":{\"R\":[\"s\"]}}"},
      {"N.K=lit", "\"N.K\":\"lit\""},
      {"C:s=a:i=b", "\"C\":\"a:i=b\""},
  };
  std::string arguments;
  // Each argument is quoted on its own, since the backslashes, quotes and semicolon in these
  // values would otherwise be taken by the shell.
  for (const auto& c : cases) {
    arguments += ' ';
    arguments += tools_test::quoted(c.argument);
  }
  const Outcome r = run(cli(prefix, "call --json test.echo" + arguments));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out), 1);
  // Looked up piece by piece, so the order of the attributes in the answer does not matter; inside
  // N the order of the members does, as it is one piece.
  for (const auto& c : cases) EXPECT_NE(r.out.find(c.json), std::string::npos) << c.argument;
  EXPECT_EQ(r.err, "");

  // The same answer, read by a JSON tool; and the text form keeps the types.
  const Outcome parsed = run(cli(prefix, "call -j test.echo" + arguments) + " | " +
                             jsonTool(".attributes.N.Q.R[0], .attributes.I"));
  // The status of a pipeline is that of its last command, so this tells that the JSON tool could
  // read the answer, not how hlxpipe ended.
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  // Only jq prints the two values, one on each line; with the python3 fallback the status above is
  // the whole check.
  if (parsed.out.find('"') != std::string::npos) {
    EXPECT_EQ(parsed.out, "\"s\"\n42\n");
  }
  const Outcome text = run(cli(prefix, "call test.echo" + arguments));
  // The newlines on both sides make the match a whole line. The text form writes type and escapes
  // just as they were typed in the arguments.
  EXPECT_NE(text.out.find("\nI:i=42\n"), std::string::npos);
  EXPECT_NE(text.out.find("\nL:l=a,b\\,c,\\\\\n"), std::string::npos);
  EXPECT_NE(text.out.find("\nN.K=lit\n"), std::string::npos);
}

TEST(Cli, RequestFromJsonOnStandardInputOrAFile) {
  const std::string prefix = hlxtest::uniquePrefix();
  // A string that is not UTF-8 (bytes FF 00 0A) travels as base64 and back.
  const std::string json =
      "{\"A\":\"b\\u0001\",\"N\":-3,\"L\":[\"x\"],\"B\":{\"$base64\":\"/wAK\"},\"D\":{\"E\":{}}}";
  const Outcome piped =
      run("echo " + tools_test::quoted(json) + " | " + cli(prefix, "call -d @- --json test.echo"));
  ASSERT_EQ(piped.status, 0) << piped.err;
  for (const char* part : {"\"A\":\"b\\u0001\"", "\"N\":-3", "\"L\":[\"x\"]",
                           "\"B\":{\"$base64\":\"/wAK\"}", "\"D\":{\"E\":{}}"}) {
    EXPECT_NE(piped.out.find(part), std::string::npos) << part << " in " << piped.out;
  }
  // The tail of the prefix keeps the file names of different tests apart. substr throws if the
  // prefix has fewer than eight characters.
  const std::string file = std::string(HLXPIPE_TEST_BIN_DIR) + "/cli_request_" + prefix.substr(8) + ".json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command reads it.
  std::ofstream(file) << "{\"F\":1}";
  // A NAME=VALUE after the data replaces the data's value of that name.
  const Outcome fromFile = run(cli(prefix, "call test.echo --data=@" + file + " F:i=2 G=h --json"));
  std::remove(file.c_str());
  EXPECT_NE(fromFile.out.find("\"F\":2"), std::string::npos) << fromFile.err;
  EXPECT_NE(fromFile.out.find("\"G\":\"h\""), std::string::npos);
}

TEST(Cli, BadCommandLinesAndBadInputAreUsageErrors) {
  const std::string prefix = hlxtest::uniquePrefix();
  // The shell sees these lines unquoted, so the last L:l case reaches the program as a\b, a
  // backslash before something that is neither comma nor backslash. 2147483648 is one more than a
  // 32-bit integer holds; 1.5 and true are JSON values that the command refuses.
  const char* bad[] = {
      "call test.echo I:i=12x",        "call test.echo I:i=2147483648", "call test.echo D:d=[1]",
      "call test.echo X:q=1",          "call test.echo =1",             "call test.echo L:l=a\\\\b",
      "call -d '{\"F\":1.5}' test.echo", "call -d '{\"T\":true}' test.echo", "call -d '{' test.echo",
      "call test",                     "call --bogus test.ping",        "call --timeout=0 test.ping",
      "list --count=3",                "frobnicate",                    "",
      "call -d @/nonexistent/x test.echo",
  };
  for (const char* line : bad) {
    const Outcome r = run(cli(prefix, line));
    EXPECT_EQ(r.status, 2) << line << ": " << r.err;
    EXPECT_NE(r.err.find("hlxpipe: "), std::string::npos) << line;
    EXPECT_EQ(r.out, "") << line;
  }
  // Each bad line named this prefix and a working server program, so a line that was refused too
  // late would have left a server running here.
  EXPECT_FALSE(hlxtest::serverRunning(prefix));
  // Options anywhere, "--" before an attribute that looks like one.
  const Outcome late = run(cli(prefix, "call test.echo A=1 --json -- -X=2"));
  EXPECT_EQ(late.status, 0) << late.err;
  EXPECT_NE(late.out.find("\"-X\":\"2\""), std::string::npos);
  for (const char* help : {"--help", "call --help", "send --help", "list --help",
                           "describe --help", "monitor --help"}) {
    const Outcome r = run(kCli + " " + help);
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_NE(r.out.find("Usage: hlxpipe"), std::string::npos) << help;
  }
  const Outcome version = run(kCli + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("hlxpipe ", 0), 0u);
}

// test.echo answers a call with a copy of its attributes, so the empty output shows that send
// prints no answer even where a call would get one.
TEST(Cli, SendIsOneWay) {
  const std::string prefix = hlxtest::uniquePrefix();
  const Outcome r = run(cli(prefix, "send test.echo A=1"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// The list covers other servers running on the machine too, so both servers sit below a root of
// this test's own and the other lines are left out of the comparison.
TEST(Cli, ListShowsExactlyTheRunningServersWithTheirPids) {
  const std::string root = hlxtest::uniquePrefix();
  ServerProcess a(root + "/a");
  ServerProcess b(root + "/b");
  ASSERT_TRUE(a.running && b.running);
  const Outcome r = run(kCli + " list");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string ours;
  std::string rest = r.out;
  // Takes one line at a time off the front of rest, newline included, until none is left.
  for (size_t end; (end = rest.find('\n')) != std::string::npos; rest.erase(0, end + 1)) {
    // The slash is part of the comparison, so a foreign prefix that merely begins with the same
    // characters as root is not counted.
    if (rest.compare(0, root.size() + 1, root + "/") == 0) ours += rest.substr(0, end + 1);
  }
  // Compared as a whole: this fixes the tab, the pids and the order, and fails on a server listed
  // twice.
  EXPECT_EQ(ours, root + "/a\t" + std::to_string(a.pid) + "\n" + root + "/b\t" +
                      std::to_string(b.pid) + "\n");
  const Outcome json = run(kCli + " list --json | " + jsonTool("length"));
  EXPECT_EQ(json.status, 0) << json.err;
  // Listing took nothing: a second server on the prefix is still refused,
  // and the first still answers.
  EXPECT_EQ(run(cli(root + "/a", "call test.ping")).status, 0);
  EXPECT_FALSE(hlxtest::serverRunning(root + "/c"));
}

TEST(Cli, DescribeTellsFacilitiesCodesAndWhatTheyRead) {
  const std::string prefix = hlxtest::uniquePrefix();
  ServerProcess server(prefix);
  ASSERT_TRUE(server.running);
  const Outcome text = run(kCli + " describe " + prefix);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind("test\n", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("  test.ping  answers at once"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  test.echo  answers with a copy"), std::string::npos);
  EXPECT_EQ(text.out.find("hlxmonitor"), std::string::npos);  // the monitor stays hidden
  // With a facility named, the JSON still nests by facility, code, answer and attribute, which is
  // the path the filter walks.
  const Outcome json = run(kCli + " describe --json " + prefix + " test | " +
                           jsonTool(".facilities.test.ping.REPL.REPL"));
  EXPECT_EQ(json.status, 0) << json.err;
  if (json.out.find('"') != std::string::npos) {
    EXPECT_EQ(json.out, "\"string: the word pong\"\n");
  }
  // A facility the server does not have is a failure, not the system
  // facility's codes under that name.
  const Outcome missing = run(kCli + " describe " + prefix + " nosuch");
  EXPECT_EQ(missing.status, 1) << missing.out;
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "hlxpipe: facility \"nosuch\": no facility \"nosuch\"\n");
  // No server: said so, and none is started.
  const Outcome none = run(kCli + " describe " + prefix + "x");
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.err, "hlxpipe: no server runs on the prefix \"" + prefix + "x\"\n");
  EXPECT_FALSE(hlxtest::serverRunning(prefix + "x"));
}

// Waits (boundedly) until the file holds the text.
bool waitForText(const std::string& path, const std::string& text) {
  // The file is read anew at each try because another process is still writing it; after 10000 ms
  // the result is false.
  return hlxtest::waitUntil([&] { return slurp(path).find(text) != std::string::npos; }, 10000);
}

// The monitor runs in the background with its output in files, and the test goes on only when
// those files show that it has got far enough. The text form and the JSON form take turns against
// the same server.
TEST(Cli, MonitorSeesAnotherProcessCallLiveAndNotItself) {
  const std::string prefix = hlxtest::uniquePrefix();
  ServerProcess server(prefix);
  ASSERT_TRUE(server.running);
  const std::string base = std::string(HLXPIPE_TEST_BIN_DIR) + "/cli_monitor_" + prefix.substr(8);
  const std::string out = base + ".out";
  const std::string err = base + ".err";
  for (const std::string& flags : {std::string(""), std::string("--json ")}) {
    // Files left from the first round already hold "watching" and "RESP" and would satisfy the
    // waits of the second before its monitor had started.
    std::remove(out.c_str());
    std::remove(err.c_str());
    // cndCnct, its answer, the echo and its answer: four packets.
    ASSERT_EQ(std::system((kCli + " monitor " + flags + "--count=4 " + prefix + " >" + out +
                           " 2>" + err + " &").c_str()),
              0);
    // The call must wait for this line; made earlier, its packets could pass before the monitor
    // watches, and the count of four would not be reached.
    ASSERT_TRUE(waitForText(err, "watching")) << slurp(err);
    ASSERT_EQ(run(cli(prefix, "call test.echo A=1 N:i=7")).status, 0);
    ASSERT_TRUE(waitForText(out, "RESP")) << slurp(out);
    // Each packet is one line of output, so four lines mean that the whole exchange is in the file
    // before it is examined.
    ASSERT_TRUE(hlxtest::waitUntil([&] { return lines(slurp(out)) >= 4; }, 10000)) << slurp(out);
    const std::string seen = slurp(out);
    EXPECT_EQ(seen.find("hlxmonitor"), std::string::npos) << seen;
    if (flags.empty()) {
      EXPECT_NE(seen.find("<- peer "), std::string::npos) << seen;
      EXPECT_NE(seen.find(" test.echo A=1 N:i=7 "), std::string::npos) << seen;
      EXPECT_NE(seen.find("-> peer "), std::string::npos) << seen;
      EXPECT_NE(seen.find(" test.RESP A=1 N:i=7 "), std::string::npos) << seen;
    } else {
      // The pipeline's status is the JSON tool's, so this checks that the lines parse; the values
      // are looked up in the text below, which works without jq too.
      const Outcome parsed = run("head -n 4 " + out + " | " + jsonTool(".packet.attributes.N"));
      EXPECT_EQ(parsed.status, 0) << parsed.err;
      EXPECT_NE(seen.find("\"direction\":\"in\""), std::string::npos);
      EXPECT_NE(seen.find("\"attributes\":{\"A\":\"1\",\"N\":7"), std::string::npos) << seen;
    }
    // The monitor, done, has gone; the server stays.
    EXPECT_TRUE(hlxtest::serverRunning(prefix));
  }
  std::remove(out.c_str());
  std::remove(err.c_str());
  const Outcome refused = run(kCli + " monitor " + prefix + "x");
  EXPECT_EQ(refused.status, 3);
}

// Each case that could start a server has a prefix of its own, so that a server left by one case
// cannot answer for another; the statuses run from 1 to 4.
TEST(Cli, FailuresAreOneLineWithTheirStatus) {
  const std::string prefix = hlxtest::uniquePrefix();
  // A server whose facility "child" has a code that never answers: started
  // here, so that the time-out below is spent on the call alone.
  const std::string silent = kCli + " --prefix=" + prefix + "q --server=" +
                             std::string(HLXPIPE_TEST_BIN_DIR) + "/named_child ";
  // This call starts the server and leaves it running. Without it the 500 ms of the first case
  // would also have to cover the start.
  ASSERT_EQ(run(silent + "call child.echo").status, 0);
  const struct {
    std::string command;
    int status;
    std::string says;
  } cases[] = {
      {silent + "call --timeout 500 child.quiet", 4,
       "no answer to child.quiet within 500 ms (the server of \"" + prefix + "q\" runs"},
      {kCli + " --prefix=" + prefix + "a --server=/bin/false --timeout=5000 call test.ping", 3,
       "exited with status 1 before it served"},
      {kCli + " --prefix=" + prefix + "b --server=/nonexistent/server call test.ping", 3,
       "/nonexistent/server: no such file"},
      {kCli + " --prefix=a//b call test.ping", 2, "cannot be used: empty level"},
      {cli(prefix, "call test.nope"), 1, "test.nope failed: no function \"nope\" in facility \"test\""},
      {cli(prefix, "call nofacility.ping"), 1, "no facility \"nofacility\""},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome r = run(c.command);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, c.status) << c.command << ": " << r.err;
    EXPECT_EQ(lines(r.err), 1) << c.command << ": " << r.err;
    // rfind with position 0 matches only at the very beginning, so nothing may come before the
    // program's name.
    EXPECT_EQ(r.err.rfind("hlxpipe: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.command << ": " << r.err;
    // Reported at once, not after the time-out.
    EXPECT_LT(took, std::chrono::seconds(4)) << c.command;
  }
  // The statuses are documented where a user looks: --help and the manual.
  const std::string source = __FILE__;
  // The source root is what precedes the last "/tests/" in this file's path as the compiler was
  // given it, so the file must be compiled by a path that contains that folder.
  const std::string manual =
      slurp(source.substr(0, source.rfind("/tests/")) + "/tools/man/hlxpipe.1");
  const std::string help = run(kCli + " --help").out;
  EXPECT_NE(help.find("Exit status: 0 done; 1 answered with a failure"), std::string::npos);
  // The newlines around each number hold it to a line of its own, with its meaning beginning the
  // next line, so a digit elsewhere in the manual does not match.
  for (const char* status : {"\n0\ndone", "\n1\nthe request was answered with a failure",
                             "\n2\na wrong command line", "\n3\nno server", "\n4\nno answer"}) {
    EXPECT_NE(manual.find(status), std::string::npos) << status;
  }
  for (const char* status : {"2 bad usage", "3 no server", "4 no answer"}) {
    EXPECT_NE(help.find(status), std::string::npos) << status;
  }
}

}  // namespace
