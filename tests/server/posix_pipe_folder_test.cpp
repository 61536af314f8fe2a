// The per-user pipe folder against what others leave or plant in it: the
// files of killed processes, hard links at lock files, and directories where
// a pipe belongs. Real server processes throughout; the client is either
// hlxpipe-send or this process (with a chosen pid for its own pipe, so that
// the test knows the pipe's name beforehand).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hlxpipe/packet/HLXPipePacket.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"
#include "server/named_fixture.h"
#include "support/conduit_fixture.h"
#include "tools/tools_support.h"

namespace {

namespace fs = std::filesystem;
using tools_test::kSend;
using tools_test::kServer;
using tools_test::Outcome;
using tools_test::run;

fs::path base() { return hlxpipe::platform::testing::namedObjectDirectory(); }
fs::path pipeDirectory(const std::string& prefix) {
  return base() / "pipe" / "Corvadel" / "vork" / prefix;
}
fs::path mutexFile(const std::string& prefix) {
  return base() / "mutex" / "Global" / ("Corvadel_VORK_" + prefix + ".lock");
}

// Makes the directories on the way to dir as the library makes them (0700).
void makeDirectories(const fs::path& dir) {
  fs::path at;
  for (const fs::path& level : dir) {
    at /= level;
    if (::mkdir(at.c_str(), 0700) != 0) {
      ASSERT_EQ(errno, EEXIST) << at;
    }
  }
}

std::vector<std::string> entriesIn(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  return names;
}

void makeOld(const fs::path& file) {
  const timespec old[2] = {{::time(nullptr) - 300, 0}, {::time(nullptr) - 300, 0}};
  ::utimensat(AT_FDCWD, file.c_str(), old, AT_SYMLINK_NOFOLLOW);
}

// A socket file that nobody listens on any more, as a killed owner leaves it.
bool makeDeadSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

bool makeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// Leaves in dir about `wanted` pipes of killed processes (a socket and its
// lock file, both long unlocked and old) in an order that the directory
// lists every socket before every lock file: a clean-up whose bound counts
// files then meets sockets only, whose lock files lie beyond it. The order
// is the file system's, so more pipes are made than wanted and those whose
// two files fall on the right sides are kept. Returns how many were kept.
int32_t plantStalePipes(const fs::path& dir, int32_t wanted) {
  // The prefix is named after this process's id: what a long-gone process
  // of the same id left there (its files now look like those of a live
  // process) would stay and be counted.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  makeDirectories(dir);
  const int32_t made = wanted * 5;
  for (int32_t k = 0; k < made; ++k) {
    const fs::path socket = dir / ("inbound" + std::to_string(1000000 + k));
    if (!makeDeadSocket(socket)) return -1;
    if (!makeFile(socket.string() + ".lock", "1\n")) return -1;
  }
  const std::vector<std::string> order = entriesIn(dir);
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < order.size(); ++i) at[order[i]] = i;
  const size_t half = order.size() / 2;
  int32_t kept = 0;
  for (int32_t k = 0; k < made; ++k) {
    const std::string socket = "inbound" + std::to_string(1000000 + k);
    const std::string lock = socket + ".lock";
    if (kept < wanted && at[socket] < half && at[lock] >= half) {
      makeOld(dir / socket);
      makeOld(dir / lock);
      ++kept;
    } else {
      ::unlink((dir / socket).c_str());
      ::unlink((dir / lock).c_str());
    }
  }
  return kept;
}

// A server program that ends after a short idle time, for clients that
// start it themselves.
std::string shortLivedServer(int32_t idleMs = 300) {
  const std::string path = std::string(HLXPIPE_TEST_BIN_DIR) + "/short_lived_server_" +
                           std::to_string(hlxpipe::platform::currentProcessId()) + "_" +
                           std::to_string(idleMs) + ".sh";
  makeFile(path, "#!/bin/sh\nexec " + kServer + " --idle-ms " + std::to_string(idleMs) +
                     " \"$@\"\n");
  ::chmod(path.c_str(), 0700);
  return path;
}

std::string sendWith(const std::string& server, const std::string& prefix,
                     const std::string& request) {
  return kSend + " --prefix " + prefix + " --server " + server + " --timeout 20000 " + request;
}

// The server lets its mutex go just before its own pipe's files go: the
// wait is for both.
bool serverEnds(const std::string& prefix) {
  const fs::path own = pipeDirectory(prefix) / "inbound0.lock";
  return hlxtest::waitUntil(
      [&] { return !hlxtest::serverRunning(prefix) && !fs::exists(own); }, 20000);
}

// The pipes of killed clients are removed by the servers of their prefix, a
// bounded part at each start and end, in any order the directory lists
// them; the calls that start those servers stay prompt. HLXPIPE_STALE_PIPES
// sets how many pipes to plant (5000 by default).
TEST(PipeFolder, ServersRemoveThePipesOfKilledProcesses) {
  const char* given = std::getenv("HLXPIPE_STALE_PIPES");
  const int32_t wanted = given != nullptr ? std::atoi(given) : 5000;
  const std::string prefix = hlxtest::uniquePrefix();
  const fs::path dir = pipeDirectory(prefix);
  const int32_t planted = plantStalePipes(dir, wanted);
  ASSERT_GT(planted, 4096) << "the directory's order left too few pipes to show the fault";
  const std::string server = shortLivedServer();
  const size_t before = entriesIn(dir).size();
  size_t left = before;
  int32_t runs = 0;
  while (left > 0 && runs < 4) {
    ++runs;
    const uint64_t start = hlxpipe::platform::monotonicMs();
    const Outcome r = run(sendWith(server, prefix, "test.ping"));
    const uint64_t took = hlxpipe::platform::monotonicMs() - start;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(took, 10000u);  // a bound against a hang, not a speed goal
    ASSERT_TRUE(serverEnds(prefix));
    left = entriesIn(dir).size();
    std::printf("stale pipes %d: after run %d (call with server start %llu ms) %zu of %zu files left\n",
                planted, runs, static_cast<unsigned long long>(took), left, before);
  }
  EXPECT_EQ(left, 0u);
  EXPECT_LE(runs, 3);
  ::unlink(server.c_str());
}

// What a killed client left, too new to count as stale when the next
// server starts, is gone once that server has ended.
TEST(PipeFolder, EndingServerRemovesWhatItsStartLeft) {
  const std::string prefix = hlxtest::uniquePrefix();
  const fs::path dir = pipeDirectory(prefix);
  makeDirectories(dir);
  const fs::path dead = dir / "inbound1999999";
  ASSERT_TRUE(makeDeadSocket(dead));
  ASSERT_TRUE(makeFile(dead.string() + ".lock", "1999999\n"));  // just made: not yet stale
  // Idle for longer than the grace: at its end the files count as stale.
  const std::string server = shortLivedServer(2500);
  ASSERT_EQ(run(sendWith(server, prefix, "test.ping")).status, 0);
  ASSERT_TRUE(serverEnds(prefix));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(dead.string() + ".lock"));
  EXPECT_TRUE(entriesIn(dir).empty());
  ::unlink(server.c_str());
}

// A pid of our own choosing for the client's pipe, for as long as it lives.
class ChosenClientPid {
 public:
  ChosenClientPid()
      : pid_(2000000000 + static_cast<int32_t>(hlxpipe::platform::currentProcessId() % 100000)) {
    HLXPipeNamedConduit::setAltClientPID(pid_);
  }
  ~ChosenClientPid() { HLXPipeNamedConduit::setAltClientPID(0); }
  ChosenClientPid(const ChosenClientPid&) = delete;
  ChosenClientPid& operator=(const ChosenClientPid&) = delete;
  int32_t pid() const { return pid_; }

 private:
  const int32_t pid_;
};

bool ping(HLXPipeNamedConduit* conduit) {
  HLXPipePacket request(TStr("test.ping"), nullptr, HLXPipe::Synchronous);
  HLXPipePacket reply(HLXPipe::Unspecified);
  return conduit->send(&request, &reply, 0) == 0 && reply.attributeAsInt(TStr("RSCD")) == 0;
}

// A hard link planted at a lock file would let the owner's pid be written
// into the file it leads to. The lock files of the server (its mutex and its
// pipe) and of a client are replaced instead, and everything still works.
TEST(PipeFolder, LockFilesAreNeverWrittenThroughAHardLink) {
  const std::string prefix = hlxtest::uniquePrefix();
  const fs::path outside =
      fs::path(HLXPIPE_TEST_BIN_DIR) /
      ("hard_link_target_" + std::to_string(hlxpipe::platform::currentProcessId()));
  const std::string kept = "someone's data, not a pid\n";
  ASSERT_TRUE(makeFile(outside, kept));
  ChosenClientPid client;
  const fs::path dir = pipeDirectory(prefix);
  makeDirectories(dir);
  makeDirectories(mutexFile(prefix).parent_path());
  const std::vector<fs::path> planted = {
      mutexFile(prefix), dir / "inbound0.lock",
      dir / ("inbound" + std::to_string(client.pid()) + ".lock")};
  for (const fs::path& at : planted) ASSERT_EQ(::link(outside.c_str(), at.c_str()), 0) << at;

  tools_test::ServerProcess server(prefix);
  ASSERT_TRUE(server.running);
  HLXPipeNamedConduit* conduit = HLXPipeNamedConduit::connect(TStr(kServer), TStr(prefix), 5000);
  ASSERT_NE(conduit, nullptr);
  EXPECT_TRUE(ping(conduit));
  EXPECT_EQ(tools_test::slurp(outside.string()), kept);
  for (const fs::path& at : planted) {
    struct stat st {};
    EXPECT_EQ(::stat(at.c_str(), &st), 0) << at;
    EXPECT_EQ(st.st_nlink, 1u) << at << " is still the planted link";
  }
  conduit->close(true, true, true);
  conduit->release();
  // A closed client leaves neither its socket nor its lock file.
  EXPECT_TRUE(hlxtest::waitUntil([&] { return !fs::exists(planted[2]); })) << planted[2];
  EXPECT_FALSE(fs::exists(dir / ("inbound" + std::to_string(client.pid()))));
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(tools_test::slurp(outside.string()), kept);
  ::unlink(outside.c_str());
}

// A directory where a pipe belongs can never become a pipe: a client says
// so at once, naming the path, instead of waiting out its time-out.
TEST(PipeFolder, ADirectoryWhereAPipeBelongsIsReportedAtOnce) {
  {
    SCOPED_TRACE("the server's pipe");
    const std::string prefix = hlxtest::uniquePrefix();
    const fs::path obstacle = pipeDirectory(prefix) / "inbound0";
    makeDirectories(obstacle);
    const uint64_t start = hlxpipe::platform::monotonicMs();
    const Outcome r = run(sendWith(kServer, prefix, "test.ping"));
    const uint64_t took = hlxpipe::platform::monotonicMs() - start;
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("is not a pipe: " + obstacle.string()), std::string::npos) << r.err;
    EXPECT_LT(took, 10000u);  // the time-out is 20 s
    // The server program that the client started gives up on its own.
    EXPECT_TRUE(hlxtest::waitUntil([&] { return !hlxtest::serverRunning(prefix); }));
  }
  {
    SCOPED_TRACE("the client's own pipe");
    const std::string prefix = hlxtest::uniquePrefix();
    tools_test::ServerProcess server(prefix);
    ASSERT_TRUE(server.running);
    ChosenClientPid client;
    const fs::path obstacle = pipeDirectory(prefix) / ("inbound" + std::to_string(client.pid()));
    makeDirectories(obstacle);
    hlxtest::LogCapture log;
    const uint64_t start = hlxpipe::platform::monotonicMs();
    HLXPipeNamedConduit* conduit =
        HLXPipeNamedConduit::connect(TStr(kServer), TStr(prefix), 20000);
    const uint64_t took = hlxpipe::platform::monotonicMs() - start;
    EXPECT_EQ(conduit, nullptr);
    if (conduit != nullptr) conduit->release();
    EXPECT_LT(took, 10000u);
    EXPECT_TRUE(log.contains("is not a pipe: " + obstacle.string()));
    TStr reason;
    EXPECT_EQ(HLXPipeNamedConduit::lastConnectFailure(&reason), HLXPipeNamedConduit::kConnectFailed);
    EXPECT_NE(std::string(reason.view()).find("not a pipe"), std::string::npos)
        << reason.view();
    ::rmdir(obstacle.c_str());
  }
}

}  // namespace
