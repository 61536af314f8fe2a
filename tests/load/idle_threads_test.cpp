// A running hlxpipe-server holding 255 idle connected clients runs a few
// threads, not one per client; it still serves, and it lets go of clients
// that leave at once.
#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

#include "load/load_support.h"
#include "load/raw_peer.h"

namespace {

// The entries of a /proc directory of the server (its threads, its open
// descriptors), -1 when it cannot be read.
int32_t entriesOf(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int32_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

class IdleThreads : public hlxload::ServerTest {
 protected:
  int32_t threads() const { return entriesOf("/proc/" + std::to_string(server_) + "/task"); }
  int32_t descriptors() const { return entriesOf("/proc/" + std::to_string(server_) + "/fd"); }
};

TEST_F(IdleThreads, TwoHundredFiftyFiveIdleClientsKeepTheServerAtFewThreads) {
  constexpr int32_t kClients = 255;
  constexpr int32_t kMostThreads = 8;
  const int32_t before = descriptors();
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<hlxraw::Writer>> clients;
  for (int32_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<hlxraw::Writer>(hlxraw::pipeOf(prefix_, 0)));
    ASSERT_TRUE(clients.back()->open()) << "client " << i;
  }
  // Each connection the server takes holds a descriptor of its own.
  EXPECT_TRUE(hlxload::waitFor([&] { return descriptors() >= before + kClients; }, 20000))
      << descriptors() - before << " connections taken\n" << serverLog();
  EXPECT_LE(threads(), kMostThreads);
  // One leaves; the place it gave back serves a request.
  clients.back().reset();
  const hlxload::Outcome outcome =
      hlxload::runOne(scratch_, hlxload::sendCommand(prefix_, 10000, "test.echo SECRET=s"), 20000);
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err << serverLog();
  EXPECT_LE(threads(), kMostThreads);
  // The others leave: the server sees each end without a read of its own
  // waiting for it, and lets go of their connections.
  clients.clear();
  // On top of what it held before: the descriptors its first connections
  // made for good (its readiness set, sleep watches, alert descriptors).
  EXPECT_TRUE(hlxload::waitFor([&] { return descriptors() <= before + 8; }, 20000))
      << descriptors() - before << " connections still held\n" << serverLog();
}

}  // namespace
