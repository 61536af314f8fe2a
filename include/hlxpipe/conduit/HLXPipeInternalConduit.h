// HLXPipeInternalConduit: the in-process conduit. It carries packets between
// sessions of one process through a locked queue: a send queues a copy of
// the packet, a poll takes one packet and routes it like a received one.
#pragma once

#include <cstdint>

#include "hlxpipe/conduit/HLXPipeConduit.h"

class HLXPipeSession;

// The process has one instance, reached through server() and connect(). The
// serving side is whoever polls it: normally a server object, and, while a
// synchronous send waits, the waiting thread itself.
//
// Lifetime of the process's instance. The instance keeps one reference of
// its own (the process's) from the moment it is made until it is closed.
// server() takes a reference for its caller, who gives it up with release();
// connect() hands out a session, which holds its own reference. Closing the
// instance retires it as the close begins: the next server() or connect()
// makes a new instance, and the closed one lives on (and still delivers
// what is queued to those that hold it) until its last reference is given
// up. So server() and connect() never hand out an instance that is closing
// or being freed, from any thread.
//
// Threads. Any number of threads may send and poll at once: the queue locks
// itself, pendingWaits is guarded by the conduit lock, and the session table
// of the base is guarded by its own lock. Every queued packet, every poll
// that leaves packets behind, and every stored reply alert the process, so a
// thread that waits in a synchronous send takes its answer at once.
class HLXPIPE_API HLXPipeInternalConduit : public HLXPipeConduit {
 public:
  using HLXPipeConduit::close;
  using HLXPipeConduit::send;

  // A client-side conduit whose system facility is "systemInternal".
  explicit HLXPipeInternalConduit(HLXPipe::Synchronicity synchronicity = HLXPipe::Asynchronous);
  // The base copy (no system session, status 0), no pending waits, the
  // source's synchronicity and an empty queue.
  HLXPipeInternalConduit(const HLXPipeInternalConduit& other);
  // Takes the source's synchronicity and nothing else.
  HLXPipeInternalConduit& operator=(const HLXPipeInternalConduit& other);
  // Frees the packets still queued, then the base destructor.
  ~HLXPipeInternalConduit() override;

  // The process's instance, made with the given synchronicity when there is
  // none (the argument matters only to the call that makes it). The caller
  // receives a reference of its own and gives it up with release().
  [[nodiscard]] static HLXPipeInternalConduit* server(HLXPipe::Synchronicity synchronicity);
  // A new session on the process's instance (made Asynchronous when there is
  // none), with a reference for the caller.
  [[nodiscard]] static HLXPipeSession* connect();

  HLXPipe::Synchronicity synchronicity() const override;

  // Queues a copy of the packet, addressed to the partner of its session;
  // the writer key is not used. The caller's packet gets "CPID" (this
  // process's id); the copy that travels does not. A synchronous packet with
  // a reply waits for the reply, polling this conduit meanwhile. 0 on
  // success; 1 when a wait ended without a reply.
  int32_t send(HLXPipePacket* packet, HLXPipePacket* reply, int32_t writerKey) override;
  // Takes one packet from the queue and routes it to its session, whatever
  // the status: 1 when a packet was taken, 0 when the queue was empty.
  int32_t poll() override;
  // The base close without notice, whatever the arguments: no
  // "system.cndTerm" is ever sent; the sessions are closed and the status
  // becomes 5. Retires the process's instance (see above). Always 0.
  int32_t close(bool initiate, bool readers, bool writers) override;
  // The number of synchronous sends that wait for their reply right now.
  int32_t activeConnections() override;
  // The conduit has no readers or writers: these do nothing.
  void removeReader(int32_t key) override;
  void removeWriter(int32_t key) override;

 private:
  // The process's instance, made with the synchronicity when there is none.
  // The caller holds the instance mutex.
  static HLXPipeInternalConduit* processInstanceLocked(HLXPipe::Synchronicity synchronicity);
  // Queues a packet with the reference it travels with, and alerts the process.
  void enqueue(HLXPipePacket* packet);
  // After the base close: ends the waits of the sessions that were closing.
  void endWaitsOfClosingSessions();
  // Once the conduit is closing, closes the session that a poll made for
  // a packet.
  void endSessionMadeWhileClosed(int32_t id);

  // The process's instance, null until the first server() or connect() and
  // again once it has been closed. Guarded by a mutex of its own.
  static HLXPipeInternalConduit* gConduit;

  struct Private;
  Private* d_;
};
