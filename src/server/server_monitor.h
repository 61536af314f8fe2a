// The monitor of a server: copies of every packet that the server's
// external conduit reads and writes, held for the watching clients that
// asked for them and handed out when they ask again.
#pragma once

#include <cstdint>

class HLXPipeConduit;

namespace hlxpipe::detail {

// What a watching client speaks (facility kMonitorFacility, hidden from
// listFacilities):
// - "watch" makes the asking session a watcher; its own traffic is never
//   copied to it (nor to any other watcher while it watches);
// - "read" answers with PKTS, a string list of copies, oldest first, each
//   "<unix ms> <in|out> <peer> <packet line as marshal(false) writes it>",
//   and DROP, the number of copies dropped since the last answer. With
//   nothing to hand out the request waits (up to kReadWaitMs) for copies.
// Copies wait in a bounded queue per watcher (kMaxCopies, kMaxQueuedBytes):
// a watcher that does not read has its newest copies dropped and counted,
// so a slow monitor costs the server a bounded amount of memory and never
// a wait.
inline constexpr const char* kMonitorFacility = "hlxmonitor";
inline constexpr int32_t kReadWaitMs = 1000;
inline constexpr int32_t kMaxCopies = 2000;
inline constexpr int32_t kMaxQueuedBytes = 4 * 1024 * 1024;
inline constexpr int32_t kMaxAnswerBytes = 1024 * 1024;

class ServerMonitor {
 public:
  // Watches conduit (which must outlive the monitor) and offers the
  // facility. Only one monitor per process can offer it: created() is false
  // for a second one.
  explicit ServerMonitor(HLXPipeConduit* conduit);
  ~ServerMonitor();
  ServerMonitor(const ServerMonitor&) = delete;
  ServerMonitor& operator=(const ServerMonitor&) = delete;

  [[nodiscard]] bool created() const;
  // On the polling thread after each poll: answers the reads that wait
  // and have copies (or have waited long enough), and forgets watchers
  // whose session has ended.
  void flush();
  // The milliseconds until the oldest waiting read must be answered even
  // without copies; -1 when no read waits.
  [[nodiscard]] int32_t dueMs();

  struct State;  // public so that the facility's plain functions reach it

 private:
  State* s_;
};

}  // namespace hlxpipe::detail
