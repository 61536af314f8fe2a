// HLXPipeServer: what a serving program builds. It holds up to two conduits,
// an external one (a named-pipe server, or an anonymous conduit over two
// pipes) and the process's in-process conduit, polls them, and closes them
// after a number of idle polls.
#pragma once

#include <cstdint>

#include "hlxpipe/foundation/HLXPipeBase.h"
#include "hlxpipe/foundation/TStr.h"

class HLXPipeConduit;
class HLXPipeReadEndpoint;
class HLXPipeWriteEndpoint;

// Time is counted in polls: the server never sleeps or reads a clock; how
// often poll() runs is the program's choice. Every operation runs on the
// calling thread, and one thread drives a server. The server takes no lock
// of its own: lock() and unlock() do nothing.
class HLXPIPE_API HLXPipeServer : public HLXPipeBase {
 public:
  // The in-process conduit only.
  HLXPipeServer();
  // A named-pipe server conduit on the prefix (none when it cannot be made,
  // for example because another server runs on the prefix; the reason is
  // logged), plus the in-process conduit, whose parent becomes the named one.
  // maxConnections -1 means no limit.
  HLXPipeServer(const TStr& prefix, int32_t maxConnections);
  // An anonymous server conduit over copies of the two endpoints.
  HLXPipeServer(const HLXPipeReadEndpoint& reader, const HLXPipeWriteEndpoint& writer,
                int32_t maxConnections);
  // An anonymous server conduit over two pipe handles (a program's standard
  // input and output, say); the devices close the handles when the conduit
  // goes.
  HLXPipeServer(void* readHandle, void* writeHandle);
  // A copy names the same conduits, with references of its own.
  HLXPipeServer(const HLXPipeServer& other);
  HLXPipeServer& operator=(const HLXPipeServer& other);
  // Closes both conduits (without telling the peers) and lets go of them.
  ~HLXPipeServer() override;

  // Both do nothing: a server is never locked (lock() returns 0).
  int32_t lock(int32_t timeout = 0) override;
  void unlock() override;

  // One pass: polls both conduits, then counts an idle poll unless a
  // conduit processed a packet in it or has an active connection. When
  // timeout idle polls have passed in a row (or, once maxConnections clients
  // were served, at the next idle poll) both conduits are closed and let go.
  void poll();
  // Whether the last poll was idle: it processed no packet and no conduit
  // had an active connection. A program that measures idle time by the
  // clock (with timeout 0) asks this after each poll.
  [[nodiscard]] bool wasIdle() const;
  // The milliseconds until a poll has timed work of its own (looking for
  // clients that went without a goodbye, answering a monitor's read that
  // has waited long enough); -1 when nothing is timed. Between such times
  // only an arrival needs a poll, and every arrival ends an alertable
  // sleep, so a program may sleep this long (or until its own deadline).
  [[nodiscard]] int32_t pollDueMs();
  // True when no conduit is left, or when both are there and both have
  // terminated.
  [[nodiscard]] bool hasTerminated();

  // The conduits, without a reference for the caller; null when absent.
  [[nodiscard]] HLXPipeConduit* conduit();
  [[nodiscard]] HLXPipeConduit* internalConduit();

  [[nodiscard]] int32_t timeout();
  // Sets the idle count and starts it afresh; 0 means never close.
  void setTimeout(int32_t timeout);
  void setMaxConnections(int32_t maxConnections);

  // Lets clients of this user watch the external conduit's traffic
  // (`hlxpipe monitor PREFIX`): every packet it reads and writes is copied,
  // as it is, to each watching client, whose own traffic is left out. The
  // watched traffic is not changed; copies a slow watcher has not fetched
  // are bounded per watcher and dropped (and counted) beyond the bound.
  // Only one server per process can offer it. Watchers are ordinary
  // clients: while one is connected the server is not idle. True when
  // offered; allowMonitor(false) withdraws it.
  bool allowMonitor(bool allow);

 private:
  struct Private;
  Private* d_;
};
