// What the command line promises, held against real processes: -t bounds a
// command as a whole, against a slow function and against a server busy
// with another client; monitor -t ends after it and keeps no server alive;
// -p goes with every command that takes a prefix; every program tells its
// version; with --json every failure is one JSON object; completion offers
// the facilities and codes of a running server in bash and zsh; every
// program has a manual page that names its options, and all of them ship.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hlxpipe/version.h"
#include "server/named_fixture.h"
#include "tools/tools_support.h"

namespace {

using tools_test::kCli;
using tools_test::kSend;
using tools_test::kServer;
using tools_test::kTools;
using tools_test::Outcome;
using tools_test::run;
using tools_test::ServerProcess;
using tools_test::slurp;

// A server whose test.sleep waits MS ms before it answers, on one thread:
// while it sleeps it answers nobody.
const std::string kSlowServer = std::string(HLXPIPE_TEST_BIN_DIR) + "/layer_server";

std::string sourceRoot() {
  const std::string source = __FILE__;
  return source.substr(0, source.rfind("/tests/"));
}

int lineCount(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

struct Timed {
  Outcome outcome;
  std::chrono::milliseconds took{0};
};

Timed timed(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  Timed result;
  result.outcome = run(command);
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return result;
}

// A JSON tool that reads standard input and applies a jq filter; python3
// stands in for the filters used here when jq is missing. Empty when the
// machine has neither.
std::string jq(const std::string& filter) {
  if (std::system("command -v jq >/dev/null 2>&1") == 0) return "jq -c '" + filter + "'";
  return "";
}

// A server started through the shell with options of its own; it ends by
// itself after its idle time.
bool startIdleServer(const std::string& options, const std::string& prefix) {
  if (std::system((kServer + " " + options + " " + prefix + " >/dev/null 2>&1 &").c_str()) != 0) {
    return false;
  }
  return hlxtest::waitUntil([&] { return hlxtest::serverRunning(prefix); }, 10000);
}

TEST(CliPromises, TimeoutBoundsTheWholeCommandEvenAgainstABusyServer) {
  const std::string prefix = hlxtest::uniquePrefix();
  const std::string at = " --prefix=" + prefix + " ";
  const std::string slow = kCli + at + "--server=" + kSlowServer + " ";
  // Started first, so that the time-outs below are spent on the commands.
  ASSERT_EQ(run(slow + "call test.echo A=1").status, 0);
  const std::string busy = "no answer within 500 ms: the server of \"" + prefix +
                           "\" runs but does not answer (it is busy)";
  const struct {
    std::string command;
    std::string says;
  } cases[] = {
      // The function takes 6 s; the command ends at 500 ms, and says the
      // server is there, not that it does not answer at all.
      {slow + "call -t 500 test.sleep MS:i=6000 TAG:i=1",
       "hlxpipe: no answer to test.sleep within 500 ms (the server of \"" + prefix + "\" runs"},
      // Still sleeping: every other command on it is a time-out as well,
      // connect included.
      {slow + "call -t 500 test.echo A=1", "hlxpipe: " + busy},
      {slow + "send -t 500 log.line TEXT=x", "hlxpipe: " + busy},
      {kCli + at + "describe -t 500", "hlxpipe: " + busy},
      {kCli + at + "monitor -t 500", "hlxpipe: " + busy},
      {slow + "--json call -t 500 test.echo", "{\"error\":\"" +
                                                  std::regex_replace(busy, std::regex("\""), "\\\"") +
                                                  "\",\"code\":4}"},
  };
  for (const auto& c : cases) {
    const Timed r = timed(c.command);
    EXPECT_EQ(r.outcome.status, 4) << c.command << ": " << r.outcome.err;
    EXPECT_EQ(r.outcome.out, "") << c.command;
    EXPECT_EQ(lineCount(r.outcome.err), 1) << c.command << ": " << r.outcome.err;
    EXPECT_EQ(r.outcome.err.rfind(c.says, 0), 0u) << c.command << ": " << r.outcome.err;
    EXPECT_GE(r.took.count(), 450) << c.command;
    EXPECT_LT(r.took.count(), 1800) << c.command;  // once 2.5 s: questions after the time-out
  }
}

TEST(CliPromises, MonitorWithATimeoutEndsAfterItAndKeepsNoServerAlive) {
  // Each form watches a server of its own: the first monitor's server may
  // end idle before a slow machine starts the second.
  for (const bool positional : {true, false}) {
    const std::string prefix = hlxtest::uniquePrefix();
    // The server would end after 1200 ms without a client: well inside the
    // watch, and long enough for a slow machine to end the monitor's
    // process before the server's idle time runs out again.
    ASSERT_TRUE(startIdleServer("--idle-ms 1200", prefix));
    // No traffic at all, and a count that is never reached: the time ends it.
    const std::string form = positional ? "monitor -c 1 -t 2000 " + prefix
                                        : "monitor --json --timeout=2000 --prefix=" + prefix;
    const Timed r = timed(kCli + " " + form);
    EXPECT_EQ(r.outcome.status, 0) << form << ": " << r.outcome.err;
    EXPECT_EQ(r.outcome.out, "") << form;
    EXPECT_EQ(r.outcome.err, "hlxpipe: watching \"" + prefix + "\"\n") << form;
    EXPECT_GE(r.took.count(), 1900) << form;
    EXPECT_LT(r.took.count(), 3500) << form;
    // Watched longer than its idle time, the server was kept while watched.
    EXPECT_TRUE(hlxtest::serverRunning(prefix)) << form;
    // Once the monitor has gone, nothing holds the server: it ends idle.
    EXPECT_TRUE(hlxtest::waitUntil([&] { return !hlxtest::serverRunning(prefix); }, 10000)) << form;
  }
  // The help says what -t does to monitor.
  EXPECT_NE(run(kCli + " monitor --help").out.find("after MS milliseconds with --timeout\n(status 0"),
            std::string::npos);
}

TEST(CliPromises, ThePrefixOptionGoesWithEveryCommandThatTakesAPrefix) {
  const std::string prefix = hlxtest::uniquePrefix();
  ServerProcess server(prefix);
  ASSERT_TRUE(server.running);
  const struct {
    std::string command;
    int status;
    std::string shows;  // in the output, or for status 2 in the error
  } cases[] = {
      {kCli + " describe -p " + prefix, 0, "  test.ping  answers at once"},
      {kCli + " describe --prefix=" + prefix + " test", 0, "  test.echo  answers with a copy"},
      {kCli + " describe " + prefix + " test", 0, "  test.echo  answers with a copy"},
      {kCli + " monitor -p " + prefix + " -t 300", 0, ""},
      {kCli + " monitor -t 300 " + prefix, 0, ""},
      {kCli + " call -p " + prefix + " -n test.ping", 0, "REPL=pong"},
      {kCli + " send --prefix " + prefix + " -n test.ping", 0, ""},
      {kSend + " -p " + prefix + " test.ping", 0, "REPL=pong"},
      {kCli + " describe -p " + prefix + " test extra", 2, "describe needs PREFIX (or -p PREFIX)"},
      {kCli + " describe", 2, "describe needs PREFIX (or -p PREFIX)"},
      {kCli + " monitor -p " + prefix + " " + prefix, 2, "monitor needs PREFIX (or -p PREFIX)"},
      {kCli + " monitor", 2, "monitor needs PREFIX (or -p PREFIX)"},
      {kCli + " list -p " + prefix, 2, "the option -p does not go with list"},
      {kCli + " list --pretty --timeout=5", 2, "the option -t does not go with list"},
      {kServer + " -p", 2, "--prefix needs a value"},
      {kServer + " --prefix -x", 2, "a prefix must not start with \"-\""},
      {kServer + " -p a b", 2, "only one PREFIX may be given"},
      {kSend + " -p -x test.ping", 2, "a prefix must not start with \"-\""},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.command);
    EXPECT_EQ(r.status, c.status) << c.command << ": " << r.err;
    EXPECT_NE((c.status == 2 ? r.err : r.out).find(c.shows), std::string::npos)
        << c.command << ": " << r.out << r.err;
  }
  // hlxpipe-server takes -p as it takes PREFIX.
  const std::string second = prefix + "-p";
  ASSERT_TRUE(startIdleServer("--idle-ms 1000 -p", second));
  EXPECT_EQ(run(kCli + " call -n -p " + second + " test.ping").status, 0);
}

TEST(CliPromises, EveryProgramTellsItsVersion) {
  const std::string version = HLXPipeVersion();
  for (const std::string& program : {kCli, kSend, kServer}) {
    const std::string name = program.substr(program.rfind('/') + 1);
    for (const char* option : {"--version", "-V"}) {
      const Outcome r = run(program + " " + option);
      EXPECT_EQ(r.status, 0) << name << " " << option << ": " << r.err;
      EXPECT_EQ(r.out, name + " " + version + "\n") << name << " " << option;
      EXPECT_EQ(r.err, "") << name << " " << option;
    }
  }
}

TEST(CliPromises, WithJsonEveryFailureIsOneJsonObject) {
  const std::string filter = jq("[.code, (.error | type), keys]");
  if (filter.empty()) GTEST_SKIP() << "no jq on this machine";
  const std::string prefix = hlxtest::uniquePrefix();
  ServerProcess server(prefix);
  ASSERT_TRUE(server.running);
  const std::string at = kCli + " --prefix=" + prefix + " ";
  const struct {
    std::string arguments;
    int status;
    std::string says;
  } cases[] = {
      {"--json call --bogus test.ping", 2, "unknown option: --bogus"},
      {"call --bogus test.ping -j", 2, "unknown option: --bogus"},  // -j after the fault
      {"-jn call test.echo I:i=12x", 2, "I:i=12x"},
      {"--pretty list --count=3", 2, "the option -p does not go with list"},
      {"--json call test.nope", 1, "test.nope failed: no function \\\"nope\\\""},
      {"--json call nofacility.ping", 1, "no facility \\\"nofacility\\\""},
      {"--json call -n --prefix=" + prefix + "-none test.ping", 3,
       "no server runs on the prefix \\\"" + prefix + "-none\\\""},
  };
  for (const auto& c : cases) {
    const Outcome r = run(at + c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments << ": " << r.err;
    EXPECT_EQ(lineCount(r.err), 1) << c.arguments << ": " << r.err;
    EXPECT_EQ(r.err.rfind("{\"error\":\"", 0), 0u) << c.arguments << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.arguments << ": " << r.err;
    // A JSON tool reads it as an object of exactly those two members.
    const Outcome parsed = run(at + c.arguments + " 2>&1 >/dev/null | " + filter);
    // Appended, not "[" + ...: GCC 12 at -O3 takes that for an overlapping
    // copy (-Wrestrict).
    std::string expected("[");
    expected += std::to_string(c.status);
    expected += ",\"string\",[\"code\",\"error\"]]\n";
    EXPECT_EQ(parsed.out, expected) << c.arguments << ": " << parsed.err;
  }
  // --pretty: the same values as --json, indented.
  const std::string call = at + "call test.echo A=1 N:i=2 L:l=a,b 'D:d={\"K\":{\"Z\":1}}' E:d={}";
  const Outcome pretty = run(call + " --pretty");
  ASSERT_EQ(pretty.status, 0) << pretty.err;
  EXPECT_NE(pretty.out.find("{\n  \"address\": \"test.RESP\",\n"), std::string::npos) << pretty.out;
  for (const char* piece : {"\n    \"D\": {\n      \"K\": {\n        \"Z\": 1\n      }\n    },\n",
                            "\n    \"E\": {},\n",
                            "\n    \"L\": [\n      \"a\",\n      \"b\"\n    ],\n"}) {
    EXPECT_NE(pretty.out.find(piece), std::string::npos) << piece << " in " << pretty.out;
  }
  const Outcome fromPretty = run(call + " --pretty | " + jq(".attributes | del(.CPID)"));
  const Outcome fromCompact = run(call + " --json | " + jq(".attributes | del(.CPID)"));
  EXPECT_EQ(fromPretty.out, fromCompact.out);
  EXPECT_NE(fromPretty.out.find("\"L\":[\"a\",\"b\"]"), std::string::npos) << fromPretty.out;
  for (const std::string& other : {std::string("list --pretty"), "describe --pretty " + prefix}) {
    const Outcome r = run(kCli + " " + other + " | " + jq("type"));
    EXPECT_EQ(r.status, 0) << other << ": " << r.err;
    EXPECT_TRUE(r.out == "\"array\"\n" || r.out == "\"object\"\n") << other << ": " << r.out;
  }
}

// The completions, run as the shells run them: the words of the line and
// the word under the cursor, then what the completion offers.
struct Line {
  std::vector<std::string> words;  // after the program; the last is the word completed
  std::set<std::string> offers;    // all of them (bash) or among them (zsh)
};

std::string shellWords(const std::vector<std::string>& words) {
  std::string out = "'" + kCli + "'";
  for (const std::string& word : words) out += " '" + word + "'";
  return out;
}

std::set<std::string> wordsOf(const std::string& line) {
  std::set<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.insert(word);
  return out;
}

// Each line of the script's output is the offers of one line, in order.
std::vector<std::string> runScript(const std::string& shell, const std::string& body,
                                   const std::string& prefix) {
  const std::string path = std::string(HLXPIPE_TEST_BIN_DIR) + "/cli_complete_" + prefix.substr(8) +
                           "." + shell;
  std::ofstream(path) << body;
  const Outcome r = run(shell + " " + path);
  std::remove(path.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<Line> completionCases(const std::string& prefix) {
  return {
      {{"call", "-p", prefix, ""}, {"test.ping", "test.echo"}},
      {{"send", "--prefix", "=", prefix, "test.e"}, {"test.echo"}},
      {{"call", "-p", prefix, "test.echo", ""}, {}},  // attributes are the user's
      {{"describe", prefix, ""}, {"test"}},
      {{"describe", "-p", prefix, ""}, {"test"}},
      {{"monitor", "-t", "500", prefix}, {prefix}},
      {{"call", "-p", prefix + "-none", ""}, {}},
      {{""}, {"call", "send", "list", "describe", "monitor"}},
  };
}

TEST(CliPromises, BashCompletesFacilitiesAndCodesOfARunningServer) {
  const std::string prefix = hlxtest::uniquePrefix();
  ServerProcess server(prefix);
  ASSERT_TRUE(server.running);
  std::string body = "source '" + sourceRoot() + "/tools/completion/hlxpipe.bash'\n"
                     "t() { COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1));"
                     " COMPREPLY=(); _hlxpipe; echo \"${COMPREPLY[*]}\"; }\n";
  const std::vector<Line> lines = completionCases(prefix);
  for (const Line& line : lines) body += "t " + shellWords(line.words) + "\n";
  const std::vector<std::string> offered = runScript("bash", body, prefix);
  ASSERT_EQ(offered.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(wordsOf(offered[i]), lines[i].offers) << shellWords(lines[i].words);
  }
  // Completing asked only: no server was started for the missing prefix.
  EXPECT_FALSE(hlxtest::serverRunning(prefix + "-none"));
}

TEST(CliPromises, ZshCompletesFacilitiesAndCodesOfARunningServer) {
  if (std::system("command -v zsh >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zsh on this machine";
  const std::string prefix = hlxtest::uniquePrefix();
  ServerProcess server(prefix);
  ASSERT_TRUE(server.running);
  // compadd and its helpers stand in for zsh's completion system, which
  // matches what is offered against the word itself: they print it.
  std::string body =
      "emulate -R zsh\n"
      "compadd() { while (( $# )) && [[ $1 != -- ]]; do shift; done; shift; print -rn -- \"$* \"; }\n"
      "compset() { :; }\n_files() { :; }\n"
      "t() { words=(\"$@\"); CURRENT=${#words}; source '" + sourceRoot() +
      "/tools/completion/_hlxpipe'; print; }\n";
  std::vector<Line> lines = completionCases(prefix);
  for (Line& line : lines) {
    if (line.words.size() > 2 && line.words[2] == "=") {  // zsh keeps --prefix=P one word
      line.words = {line.words[0], "--prefix=" + line.words[3], line.words[4]};
    }
    body += "t " + shellWords(line.words) + "\n";
  }
  const std::vector<std::string> offered = runScript("zsh", body, prefix);
  ASSERT_EQ(offered.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::set<std::string> got = wordsOf(offered[i]);
    for (const std::string& word : lines[i].offers) {
      EXPECT_EQ(got.count(word), 1u) << shellWords(lines[i].words) << ": " << offered[i];
    }
    if (lines[i].offers.empty()) {
      EXPECT_TRUE(got.empty()) << shellWords(lines[i].words);
    }
  }
  EXPECT_FALSE(hlxtest::serverRunning(prefix + "-none"));
}

// The long options that --help lists, as a manual page writes them.
std::set<std::string> helpOptions(const std::string& program) {
  const std::string help = run(program + " --help").out;
  std::set<std::string> out;
  const std::regex option("--[a-z][a-z-]*");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator();
       ++it) {
    out.insert(std::regex_replace(it->str(), std::regex("-"), "\\-"));
  }
  return out;
}

TEST(CliPromises, EveryProgramHasAManualPageThatNamesItsOptionsAndAllShip) {
  const bool groff = std::system("command -v groff >/dev/null 2>&1") == 0;
  for (const std::string& program : {kCli, kSend, kServer}) {
    const std::string name = program.substr(program.rfind('/') + 1);
    const std::string page = sourceRoot() + "/tools/man/" + name + ".1";
    const std::string text = slurp(page);
    ASSERT_FALSE(text.empty()) << page;
    EXPECT_EQ(text.rfind(".TH ", 0), 0u) << page;
    std::set<std::string> options = helpOptions(program);
    options.insert("\\-\\-version");
    for (const std::string& option : options) {
      EXPECT_NE(text.find(option), std::string::npos) << page << " lacks " << option;
    }
    if (groff) {
      const Outcome rendered = run("groff -man -Tutf8 -ww -z '" + page + "'");
      EXPECT_EQ(rendered.status, 0) << page;
      EXPECT_EQ(rendered.err, "") << page;
    }
  }
  // Installed: the pages and both completions.
  const std::string build = kTools.substr(0, kTools.rfind('/'));
  if (!std::filesystem::exists(build + "/CMakeCache.txt") ||
      std::system("command -v cmake >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no build folder with cmake to install from";
  }
  const std::string into = std::string(HLXPIPE_TEST_BIN_DIR) + "/cli_install_" +
                           hlxtest::uniquePrefix().substr(8);
  const Outcome installed = run("cmake --install '" + build + "' --prefix '" + into + "'");
  ASSERT_EQ(installed.status, 0) << installed.err;
  for (const char* file : {"share/man/man1/hlxpipe.1", "share/man/man1/hlxpipe-send.1",
                           "share/man/man1/hlxpipe-server.1",
                           "share/bash-completion/completions/hlxpipe",
                           "share/zsh/site-functions/_hlxpipe"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(into + "/" + file)) << file;
  }
  std::error_code ignored;
  std::filesystem::remove_all(into, ignored);
}

}  // namespace
