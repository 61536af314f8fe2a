// A raw peer of the named-pipe conduit, for the load and fault programs: it
// speaks the packet line by hand over the platform's pipe calls, the way a
// program written without the library (or a hostile neighbour) would.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "platform/platform.h"

namespace hlxraw {

namespace platform = hlxpipe::platform;

// The pipe name of a key on a prefix: 0 the server's, a pid a client's.
inline std::string pipeOf(const std::string& prefix, int32_t key) {
  const TStr name = HLXPipeNamedConduit::pipeName(TStr(prefix.c_str()), key);
  return std::string(name.data(), static_cast<size_t>(name.length()));
}

// One packet line with its "\n": the receiver's session id first, then the
// sender's, the sequence, the synchronicity and the attribute items.
inline std::string packetLine(const std::string& address, int32_t receiverId, int32_t senderId,
                              int32_t sequence, int32_t synchronicity,
                              const std::string& items = "") {
  std::string line = "65536;" + address + ";" + std::to_string(receiverId) + ";" +
                     std::to_string(senderId) + ";" + std::to_string(sequence) + ";" +
                     std::to_string(synchronicity);
  if (!items.empty()) line += ";" + items;
  return line + "\n";
}

// A write connection to a pipe, opened as a client opens one.
class Writer {
 public:
  explicit Writer(std::string name) : name_(std::move(name)) {}
  ~Writer() { close(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool open() {
    close();
    handle_ = platform::openNamedPipeForWrite(name_.c_str());
    return platform::isUsable(handle_);
  }
  [[nodiscard]] bool isOpen() const { return platform::isUsable(handle_); }
  // Writes all of text; false (and closed) when the reader has gone.
  bool write(const std::string& text) {
    if (!isOpen()) return false;
    uint32_t written = 0;
    if (platform::writeFile(handle_, text.data(), static_cast<uint32_t>(text.size()), &written)) {
      return true;
    }
    close();
    return false;
  }
  void close() {
    if (isOpen()) (void)platform::closeHandle(handle_);
    handle_ = nullptr;
  }

 private:
  std::string name_;
  platform::Handle handle_ = nullptr;
};

// The raw client's own inbound pipe, read by a thread of its own; the lines
// that arrive are kept for waitFor.
class Inbound {
 public:
  explicit Inbound(const std::string& name) : handle_(platform::createNamedPipeInbound(name.c_str())) {
    if (platform::isUsable(handle_)) thread_ = std::thread([this] { readAll(); });
  }
  ~Inbound() {
    stop_ = true;
    if (platform::isUsable(handle_)) (void)platform::closeHandle(handle_);
    if (thread_.joinable()) thread_.join();
  }
  Inbound(const Inbound&) = delete;
  Inbound& operator=(const Inbound&) = delete;

  [[nodiscard]] bool usable() const { return platform::isUsable(handle_); }
  // The first line, from index *from on, that holds needle; waits up to
  // boundMs. *from moves past the lines looked at. Empty when none came.
  std::string waitFor(const std::string& needle, size_t* from, int32_t boundMs) {
    std::unique_lock<std::mutex> guard(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
      for (; *from < lines_.size(); ++*from) {
        if (lines_[*from].find(needle) != std::string::npos) return lines_[(*from)++];
      }
      if (ended_ || changed_.wait_until(guard, deadline) == std::cv_status::timeout) {
        if (*from >= lines_.size()) return std::string();
      }
    }
  }
  size_t lineCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_.size();
  }

 private:
  void readAll() {
    std::string tail;
    char buffer[65536];
    while (!stop_) {
      uint32_t got = 0;
      if (!platform::readFile(handle_, buffer, sizeof buffer, &got)) {
        if (platform::lastError() != platform::kErrorPipeListening) break;
        platform::sleepEx(5, false);
        continue;
      }
      if (got == 0) break;
      tail.append(buffer, got);
      keepLines(&tail);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  void keepLines(std::string* tail) {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t start = 0;
    for (size_t end = tail->find('\n'); end != std::string::npos; end = tail->find('\n', start)) {
      lines_.push_back(tail->substr(start, end - start));
      start = end + 1;
    }
    tail->erase(0, start);
    changed_.notify_all();
  }

  platform::Handle handle_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
  bool ended_ = false;              // guarded by mutex_
  std::thread thread_;
};

}  // namespace hlxraw
