// HLXPipeNamedConduit: the conduit between separate processes over named
// pipes. A server owns the inbound pipe of its prefix (key 0) and the
// server mutex, and runs a listener thread that prepares one pipe instance
// after another; each client owns an inbound pipe named after its process
// id and writes to the server's pipe.
#pragma once

#include <cstdint>

#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/foundation/TProcess.h"
#include "hlxpipe/foundation/TStr.h"

// Pipe names: "\\.\pipe\Corvadel\vork\<prefix>\inbound<key>", where every
// "/" of the prefix becomes a further level. The server mutex is
// "Global\Corvadel_VORK_<prefix>". A prefix that the system refuses (an
// empty level, a "." or ".." level, or a name too long for the system) makes
// server() and connect() fail with a log line that says so; nothing is
// created and no server program is started for it.
//
// Threads: the owner's thread polls, sends and closes; on a server the
// listener thread adds a reader for every client that connects, under the
// conduit lock.
class HLXPIPE_API HLXPipeNamedConduit : public HLXPipeConduit {
 public:
  // Listener states of a server (listenerState()).
  enum ListenerState : int32_t {
    kNoListener = 0,  // every client; a server before its thread runs
    kListening = 1,
    kStopRequested = 2,  // by close or by the destructor
    kListenerEnded = 3,
  };

  // Builds the conduit and its system session; opens nothing.
  HLXPipeNamedConduit(const TStr& prefix, bool isServer, HLXPipe::Synchronicity synchronicity);
  // A copy takes the base conduit's copy, the prefix and the description of
  // the server program, but no mutex, listener or thread.
  HLXPipeNamedConduit(const HLXPipeNamedConduit& other);
  // Takes the base conduit's assignment and the server program description.
  HLXPipeNamedConduit& operator=(const HLXPipeNamedConduit& other);
  // Stops the listener (waking it, never killing it; returns within about a
  // second) and releases the mutex, then the base destructor.
  ~HLXPipeNamedConduit() override;

  // A running server on the prefix: inbound pipe 0, the mutex, the listener.
  // Null (and nothing left behind) when the pipe or the mutex cannot be
  // made, among others when another server already runs on the prefix.
  [[nodiscard]] static HLXPipeNamedConduit* server(const TStr& prefix);
  // A client connected to the server of the prefix, starting serverPath with
  // the prefix as its one argument when no server runs. timeout bounds the
  // whole connect in milliseconds of wall-clock time: reaching the server
  // (tried every 10 ms), creating the client's own pipe and the
  // "system.cndCnct" handshake (which is given at least 200 ms). A server
  // that goes away before it answers is tried again (a new one is started)
  // while time is left. Null on failure; a server that is there but does
  // not answer in time still gives a connected conduit
  // (handshakeAnswered() false). A process has one connection per prefix
  // and client id: while a conduit of this process is connected to the
  // prefix under the same id (clientPID()), connect fails at once
  // (kConnectAlreadyConnected) and touches nothing; a second connection
  // needs an id of its own (setAltClientPID).
  [[nodiscard]] static HLXPipeNamedConduit* connect(const TStr& serverPath, const TStr& prefix,
                                                    int32_t timeout);
  // Why the last connect() of the calling thread gave no conduit; the
  // reason (may be null) receives one line for a person, which connect also
  // logged. kConnectOk after a connect that gave one.
  enum ConnectFailure : int32_t {
    kConnectOk = 0,
    kConnectFailed = 1,         // no server reached in time, or another fault
    kConnectCannotStart = 2,    // the server program could not be started
    kConnectServerExited = 3,   // the server program ended before it served the prefix
    kConnectAlreadyConnected = 4,  // this process has a connection to the prefix on its key
  };
  static ConnectFailure lastConnectFailure(TStr* reason);

  // The last component of path followed by the process id: "tool.exe42".
  static TStr defaultPipePrefix(const TStr& path);
  // Uses pid instead of the real process id wherever this class announces
  // or uses its own id (0 restores the real one). Always true.
  static bool setAltClientPID(int32_t pid);
  // The process id this class announces: the alternative one when set.
  static int32_t clientPID();

  // True when the system accepts the pipe names of the prefix (the server's
  // and this process's); otherwise logs why and returns false. Creates
  // nothing.
  static bool acceptsPrefix(const TStr& prefix);
  // The prefixes on which a server of this user runs now, sorted, each once;
  // pids (may be null) receives the server's process id for each, 0 where
  // the system cannot tell. Only reads state: nothing is started, taken or
  // created, and no server sees the probe.
  static TList<TStr> runningServers(TList<int32_t>* pids);
  // The pipe name of a key for a prefix, and the server mutex name.
  static TStr pipeName(const TStr& prefix, int32_t key);
  static TStr mutexName(const TStr& prefix);

  using HLXPipeConduit::close;
  using HLXPipeConduit::send;
  // Stamps CPID (the process id, or the alternative one) on the packet,
  // then sends as the base does. Every send form of the conduit ends here.
  int32_t send(HLXPipePacket* packet, HLXPipePacket* reply, int32_t writerKey) override;
  // Asks the listener to stop, then the base close.
  int32_t close(bool initiate, bool readers, bool writers) override;
  // Flushes the reader's handle, then removes and closes it.
  void removeReader(int32_t key) override;
  // Opens the pipe of the key for writing and adds it as the writer of the
  // key. False (nothing logged) when no such pipe accepts a client within
  // 1000 ms.
  bool setupWriter(int32_t key) override;
  // On a server, drops the readers of clients that have gone and, when a
  // client has gone, the sessions and writers of clients whose pipe no
  // longer exists (a client that died without saying goodbye).
  void housekeeping() override;
  // On a server, the milliseconds until a poll has timed housekeeping to do
  // (a gone client's reader to drop, or clients to look for after one has
  // gone); -1 when nothing is timed, so that only an arrival (which wakes
  // an alertable sleep) needs a poll. Always -1 on a client.
  [[nodiscard]] int32_t housekeepingDueMs();

  // Creates a new instance of the pipe of the key and adds a read endpoint
  // on it as the reader of that key.
  virtual bool setupReader(int32_t key);
  // Adds a read endpoint on an already connected server pipe instance,
  // keyed by the low 32 bits of the handle. Always true.
  bool setupReader(void* handle);

  // The prefix, the server program a client connected with (its pid is 0
  // when the server was running already), and the listener state.
  [[nodiscard]] TStr prefix() const;
  [[nodiscard]] TProcess serverProcess() const;
  [[nodiscard]] int32_t listenerState() const;
  // A client: whether the server answered "system.cndCnct" during connect.
  [[nodiscard]] bool handshakeAnswered() const;

 protected:
  // True when a server holds the mutex of the prefix. The probe never takes
  // the mutex itself.
  static bool isServerRunning(const TStr& prefix);

 private:
  struct Private;
  struct Listener;
  static uint32_t pipeListenThread(void* link);
  bool startListener();
  void stopListener();
  enum class Handshake { kAnswered, kUnanswered, kServerGone, kRefused };
  static HLXPipeNamedConduit* attemptConnect(TProcess& process, const TStr& prefix,
                                             int32_t ownKey, uint64_t deadline,
                                             bool* serverGone);
  void releaseClaim();
  bool startServer(TProcess& process);
  bool reachServer(TProcess& process, uint64_t deadline, int32_t ownKey, bool* ownPipe);
  Handshake handshake(int32_t ownKey, uint64_t deadline);
  bool removeEndedReaders();
  void dropGoneClients();

  Private* d_;
};
