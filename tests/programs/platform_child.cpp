// A small child program for the platform tests. Its one argument is
// "<role> <payload>"; the roles exercise the platform layer from a second
// process (echo over the standard streams, argument checks, a held mutex, a
// pipe left behind by a killed owner, a peer of another user).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hlxpipe/foundation/HLXStdHandles.h"
#include "platform/platform.h"
#include "platform/platform_testing.h"

namespace platform = hlxpipe::platform;

namespace {

void say(const std::string& text) {
  const std::string line = text + "\n";
  uint32_t n = 0;
  platform::writeFile(HLXStandardOutputHandle(), line.data(), static_cast<uint32_t>(line.size()),
                      &n);
}

// Copies standard input to standard output until the input ends.
int echo() {
  char buffer[4096];
  uint32_t got = 0;
  while (platform::readFile(HLXStandardInputHandle(), buffer, sizeof buffer, &got) && got > 0) {
    uint32_t n = 0;
    if (!platform::writeFile(HLXStandardOutputHandle(), buffer, got, &n)) return 2;
  }
  return platform::lastError() == platform::kErrorBrokenPipe ? 0 : 3;
}

// Blocks until standard input ends (or the process is killed).
void waitForInputEnd() {
  char buffer[64];
  uint32_t got = 0;
  while (platform::readFile(HLXStandardInputHandle(), buffer, sizeof buffer, &got) && got > 0) {
  }
}

// The open descriptors, from /proc/self/fd.
std::string openDescriptors() {
  std::string list;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    list += entry.path().filename().string() + " ";
  }
  return list;
}

// Fields 1 (pid) and 6 (session) of /proc/self/stat.
std::string sessionLine() {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  std::istringstream rest(all.substr(close + 2));
  std::string state, ppid, pgrp, session;
  rest >> state >> ppid >> pgrp >> session;
  return all.substr(0, all.find(' ')) + " " + session;
}

constexpr uint32_t kNobody = 65534;

// Switches to the unprivileged user (keeping file access when asked), then
// writes to the pipe at address until the server drops the connection.
// Prints what happened.
int otherUser(const std::string& address, bool keepFileAccess) {
  if (!platform::testing::becomeUser(kNobody, kNobody, keepFileAccess)) {
    say("cannot-switch");
    return 4;
  }
  // The server is not checked here: this peer wants to meet the server's check.
  platform::Handle h = platform::testing::openNamedPipeAtAddress(address.c_str(), false);
  if (!platform::isUsable(h)) {
    say("open-failed " + std::to_string(platform::lastError()));
    return 0;
  }
  const uint64_t until = platform::monotonicMs() + 5000;
  while (platform::monotonicMs() < until) {
    uint32_t n = 0;
    if (!platform::writeFile(h, "intruder\n", 9, &n)) {
      say("dropped " + std::to_string(platform::lastError()));
      return 0;
    }
    platform::sleepEx(20, false);
  }
  say("accepted");
  return 1;
}

// Serves a pipe as the unprivileged user; prints its address.
int otherUserServes(const std::string& name) {
  if (!platform::testing::becomeUser(kNobody, kNobody, false)) {
    say("cannot-switch");
    return 4;
  }
  platform::Handle p = platform::createNamedPipeInbound(name.c_str());
  std::string address;
  if (!platform::isUsable(p) || !platform::testing::namedPipeAddress(name.c_str(), &address)) {
    say("failed " + std::to_string(platform::lastError()));
    return 5;
  }
  say(address);
  waitForInputEnd();
  return 0;
}

void printDiagnostic(const char* text) { say(std::string("diagnostic ") + text); }

// As another user, tries a pipe and a mutex and prints the outcome and the
// diagnostics: the test has prepared that user's directory.
int baseCheck(const std::string& payload) {
  const size_t space = payload.find(' ');
  const auto uid = static_cast<uint32_t>(std::stoul(payload.substr(0, space)));
  if (!platform::testing::becomeUser(uid, uid, false)) {
    say("cannot-switch");
    return 4;
  }
  platform::setDiagnosticHook(&printDiagnostic);
  const std::string name = payload.substr(space + 1);
  for (int round = 0; round < 2; ++round) {
    platform::Handle p = platform::createNamedPipeInbound(name.c_str());
    const uint32_t pipeResult = platform::isUsable(p) ? 0u : platform::lastError();
    platform::Handle m = platform::createMutex("Global\\base_check", true);
    say("pipe " + std::to_string(pipeResult));
    say("mutex " + std::to_string(m != nullptr ? 0u : platform::lastError()));
    if (pipeResult != 0) break;
    platform::closeHandle(p);
    platform::closeHandle(m);
    // The directory was fine: open it up to others, which must be refused.
    std::filesystem::permissions(platform::testing::namedObjectDirectory(),
                                 std::filesystem::perms::group_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string all = argv[1];
  const size_t space = all.find(' ');
  const std::string role = all.substr(0, space);
  const std::string payload = space == std::string::npos ? "" : all.substr(space + 1);

  if (role == "echo") return echo();
  if (role == "args") {
    say(std::to_string(argc - 1));
    say(payload);
    return 0;
  }
  if (role == "exit") return std::atoi(payload.c_str());
  if (role == "fds") {
    say(openDescriptors());
    return 0;
  }
  if (role == "session") {
    std::ofstream(payload) << sessionLine() << "\n";
    return 0;
  }
  if (role == "hold-mutex") {
    platform::Handle m = platform::createMutex(payload.c_str(), true);
    say("held " + std::to_string(m == nullptr ? 9999u : platform::lastError()));
    waitForInputEnd();
    return 0;
  }
  if (role == "serve-pipe") {
    platform::Handle p = platform::createNamedPipeInbound(payload.c_str());
    say(platform::isUsable(p) ? "ready" : "failed " + std::to_string(platform::lastError()));
    waitForInputEnd();
    return 0;
  }
  if (role == "base-check") return baseCheck(payload);
  if (role == "other-user") return otherUser(payload, false);
  if (role == "other-user-reach") return otherUser(payload, true);
  if (role == "other-user-serve") return otherUserServes(payload);
  return 65;
}
