// The hlxpipe command against a server that is not hlxpipe-server: the
// examples' getting_started_server, started by the command itself on a
// prefix of this test, driven with every subcommand (call, send, list,
// describe, monitor) as a user would.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "server/named_fixture.h"
#include "tools/tools_support.h"

namespace {

using tools_test::kCli;
using tools_test::kTools;
using tools_test::Outcome;
using tools_test::run;
using tools_test::slurp;

// The examples are built beside the tools (the tree's examples folder).
const std::string kExample = kTools + "/../examples/getting_started_server";

TEST(CliExamples, EverySubcommandWorksAgainstTheExamplesServer) {
  if (!std::filesystem::exists(kExample)) GTEST_SKIP() << "the examples are not built";
  const std::string prefix = hlxtest::uniquePrefix();
  const std::string cli = kCli + " --prefix=" + prefix + " --server=" + kExample + " ";

  // call starts the server and prints the typed answer.
  const Outcome hello = run(cli + "call --json greeter.hello NAME=world");
  ASSERT_EQ(hello.status, 0) << hello.err;
  EXPECT_NE(hello.out.find("\"REPL\":\"hello world\""), std::string::npos) << hello.out;

  // A monitor watches the next client: its connect, the answer, its request.
  const std::string base = std::string(HLXPIPE_TEST_BIN_DIR) + "/cli_examples_" + prefix.substr(8);
  ASSERT_EQ(std::system((kCli + " monitor --count=3 " + prefix + " >" + base + ".out 2>" + base +
                         ".err &").c_str()),
            0);
  ASSERT_TRUE(hlxtest::waitUntil(
      [&] { return slurp(base + ".err").find("watching") != std::string::npos; }, 10000))
      << slurp(base + ".err");

  // send is one-way: no answer, nothing printed; the monitor sees it.
  const Outcome sent = run(cli + "send greeter.hello NAME=async");
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "");
  ASSERT_TRUE(hlxtest::waitUntil(
      [&] { return slurp(base + ".out").find(" greeter.hello NAME=async") != std::string::npos; },
      10000))
      << slurp(base + ".out");

  // The one-way request was served, in order, before the next call.
  const Outcome stats = run(cli + "call --json greeter.stats");
  ASSERT_EQ(stats.status, 0) << stats.err;
  EXPECT_NE(stats.out.find("\"CALLS\":2"), std::string::npos) << stats.out;
  EXPECT_NE(stats.out.find("\"NAMES\":[\"world\",\"async\"]"), std::string::npos) << stats.out;
  std::smatch pid;
  ASSERT_TRUE(std::regex_search(stats.out, pid, std::regex("\"PID\":([0-9]+)"))) << stats.out;

  // list names the prefix with the server's own process id.
  const Outcome list = run(kCli + " list");
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(prefix + "\t" + pid[1].str() + "\n"), std::string::npos) << list.out;

  // describe shows the facility and its codes; the monitor stays hidden.
  const Outcome all = run(kCli + " describe " + prefix);
  ASSERT_EQ(all.status, 0) << all.err;
  for (const char* part : {"\ngreeter\n", "\n  greeter.hello\n", "\n  greeter.stats\n"}) {
    EXPECT_NE(("\n" + all.out).find(part), std::string::npos) << part << " in:\n" << all.out;
  }
  EXPECT_EQ(all.out.find("hlxmonitor"), std::string::npos) << all.out;
  const Outcome one = run(kCli + " describe --json " + prefix + " greeter");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("\"greeter\":{"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("\"hello\":"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("\"stats\":"), std::string::npos) << one.out;

  for (const char* end : {".out", ".err"}) std::remove((base + end).c_str());
}

}  // namespace
