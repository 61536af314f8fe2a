// HLXPipeConduit: the base of every conduit. It keeps the tables of readers,
// writers and sessions, owns the process-wide facility registry, and holds
// the receive path (poll), the send path and the lifecycle (init, close,
// destructor) that the transports build on.
#pragma once

#include <cstdint>

#include "hlxpipe/conduit/HLXPipeConduitLimits.h"
#include "hlxpipe/foundation/HLXPipeBase.h"
#include "hlxpipe/foundation/TList.h"
#include "hlxpipe/foundation/TMap.h"
#include "hlxpipe/foundation/TStr.h"
#include "hlxpipe/packet/HLXPipePacket.h"
#include "hlxpipe/packet/HLXPipeTypes.h"
#include "hlxpipe/session/HLXPipeCallbacks.h"
#include "hlxpipe/device/HLXPipeEndpoint.h"

class HLXPipeSession;
class HLXPipeFacility;
class HLXPipeSystemFacility;
namespace hlxpipe::detail {
class ReadySet;  // the conduit's readiness set (internal)
}

// Threads. poll, send, close and the facility functions run on the threads
// of the calling program. poll may be re-entered on one thread (a facility
// function that sends synchronously polls while it waits). The reader and
// writer tables are guarded by the conduit lock (lock(0) ... unlock(), which
// is recursive); a derived conduit that changes them from a thread of its
// own (a listener adding readers) holds that lock meanwhile. The session
// table and the facility registry carry locks of their own inside the
// library, so sends and polls on different threads never meet a table in
// change.
//
// Derived classes that override one form of send or close bring the others
// back into scope with `using HLXPipeConduit::send;` / `using
// HLXPipeConduit::close;`.
class HLXPIPE_API HLXPipeConduit : public HLXPipeBase {
 public:
  using ReaderTable = TMap<int32_t, HLXPipeReadEndpoint>;
  using WriterTable = TMap<int32_t, HLXPipeWriteEndpoint>;

  // Three empty tables, then init(internal): the system session (id 1), the
  // system facility ("systemInternal" when internal, else "system"), status 1.
  HLXPipeConduit(bool isServer, HLXPipe::Synchronicity synchronicity, bool internal);
  // A copy shares the source's endpoints (their devices) and takes its
  // synchronicity and close flag. It owns no session: the source's sessions
  // stay the source's, so destroying a copy never closes them. No init runs:
  // a copy has status 0, no system facility and no default session.
  HLXPipeConduit(const HLXPipeConduit& other);
  // Copies the endpoint tables, the synchronicity and the close flag; the
  // sessions, status, counters, callback and pointers stay as they were.
  HLXPipeConduit& operator=(const HLXPipeConduit& other);
  // Unregisters and releases the system facility, closes the system session,
  // closes the readers of a server, and deletes an empty registry. When this
  // conduit's facility held the name "system" (or "systemInternal"), the
  // name passes, on purpose, to the newest system facility of that name of
  // another conduit still alive, so the process goes on serving the system
  // protocol instead of losing it with the first conduit that ends.
  ~HLXPipeConduit() override;

  // ---- virtual operations, in slot order
  // Counts (lockCount, also while waiting), then takes the conduit lock.
  // Returns HLXBase's result, 0.
  int32_t lock(int32_t timeout = 0) override;
  // Counts down (never below 0), then lets the lock go.
  void unlock() override;
  // The three forms of send. The reference forms call the pointer form
  // virtually. writerKey 0 writes to every writer, any other key to that
  // writer only. Result 0: written (and, when synchronous with a reply, the
  // reply has been copied in); 1: unknown writer, or a synchronous wait that
  // ended without a reply (written to no writer, the input pipe ended, the
  // reply time-out ran out, or the session was closed).
  virtual int32_t send(HLXPipePacket& packet, HLXPipePacket& reply, int32_t writerKey);
  virtual int32_t send(HLXPipePacket& packet, int32_t writerKey);
  virtual int32_t send(HLXPipePacket* packet, HLXPipePacket* reply, int32_t writerKey);
  // Winds the conduit down: closes the other sessions and tells the peers
  // with "system.cndTerm" when initiate, closes the default session, sets
  // status 5. Always 0.
  virtual int32_t close(bool initiate, bool readers, bool writers);
  virtual int32_t listen();  // 0
  // One pass over the readers, at most one line from each; returns the
  // number of packets processed. 0 at once when closed.
  virtual int32_t poll();
  virtual bool hasTerminated();  // status is 5
  virtual HLXPipe::Synchronicity synchronicity() const;
  virtual void addReader(int32_t key, const HLXPipeReadEndpoint& reader);
  virtual void addWriter(int32_t key, const HLXPipeWriteEndpoint& writer);
  // Remove the endpoint of the key and close it; an unknown key does nothing.
  virtual void removeReader(int32_t key);
  virtual void removeWriter(int32_t key);
  virtual void removeAllReaders();
  virtual int32_t activeConnections();  // the number of writers
  virtual int32_t lockCount();
  // Opens the writer of a key; false here, the named-pipe conduit opens a pipe.
  virtual bool setupWriter(int32_t key);
  virtual void housekeeping();  // called at the end of every poll pass

  // ---- tables
  // Assigns the stored endpoint to the argument and returns true, or leaves
  // it as it was and returns false.
  bool readerForKey(int32_t key, HLXPipeReadEndpoint& reader);
  bool writerForKey(int32_t key, HLXPipeWriteEndpoint& writer);

  // ---- sessions
  // A new session with the next process-wide id (10, 11, ...), entered in
  // the table, with one reference for the caller (release it when done).
  HLXPipeSession* newSession();
  // The session of that id, or null; no reference is taken.
  HLXPipeSession* findSession(int32_t id);
  // Removes the entry of the session's id, if any, and gives up one
  // reference on the session, also when no entry was removed.
  void removeSession(HLXPipeSession* session);
  // The session used for packets that name no known session: the system
  // session unless setDefaultSession replaced it; null once closed. No
  // reference is taken.
  HLXPipeSession* defaultSession();
  void setLastActiveSession(HLXPipeSession* session);
  HLXPipeSession* lastActiveSession();
  void setParentConduit(HLXPipeConduit* parent);
  HLXPipeConduit* parentConduit();

  // ---- accessors
  bool isServer() const;
  int32_t totalConnections();
  int32_t status();
  HLXPipe::State state();  // StateNone always
  bool isValid() const;    // true always

  // ---- facility registry, shared by every conduit of the process
  // Registers under name, or under facility->facility() when name is empty;
  // returns the name used. The registry holds plain pointers.
  static TStr registerFacility(HLXPipeFacility* facility, const TStr& name);
  static void unregisterFacility(const TStr& name);
  HLXPipeFacility* findFacility(const TStr& name);
  // The names of the facilities that are not hidden.
  TList<TStr> listFacilities();

  static HLXPipePacket* packetFromString(const TStr& text);
  static HLXPipePacket* packetFromCommandLine(int32_t argc, char** argv);

  // ---- receive path
  // Routes one received packet to its session (or a new one). 1 when a
  // session processed it, 0 when none could be found or made.
  int32_t processPacket(HLXPipePacket* packet);
  // The sending session of a packet (its own, else the default session);
  // writes that session's id and partner id into the packet.
  HLXPipeSession* preparePacket(HLXPipePacket* packet);
  // Whether the sender does not wait: the packet decides, then the session
  // (null: looked up from the packet), then synchronicity(), then dflt.
  bool isAsynchronous(HLXPipePacket* packet, HLXPipeSession* session, bool dflt);
  // Runs the process-events callback, polls (virtually), then sleeps ms
  // milliseconds alertably.
  void yieldToSystem(int32_t ms);
  // Sets the callback and its context; returns the callback set before.
  HLXPipeProcessEventsCallback setProcessEventsCallback(HLXPipeProcessEventsCallback callback,
                                                        void* context);

  // ---- send path
  // True when at least one writer is open or can be opened.
  bool canWrite();

  // ---- peers
  // Where the transport can tell (named pipes), every reader and writer
  // knows the process at its other end as the system sees it, whatever the
  // peer claims. A session made for a received packet belongs to the
  // process that sent it (HLXPipeSession::originPID): packets from another
  // process that name it are refused, it binds only to a writer of that
  // process, and its answers go only there. A client takes lines only from
  // the process that serves its writer 0.
  bool hasWriter(int32_t key);
  // The verified process id of the peer of the writer of key; 0 if unknown.
  int32_t writerPeer(int32_t key);
  // The key of a writer whose verified peer is pid; -1 when there is none.
  int32_t writerKeyForPeer(int32_t pid);
  // True when nothing written to the writer of key (for 0: to any writer)
  // can reach a reader any more; false while one may, or when unknown.
  bool writerHasEnded(int32_t key);

  // ---- limits
  // Every limit below at once, as the getters give them and the setters
  // take them (field by field: a limit changed by another thread meanwhile
  // may be seen before or after).
  HLXPipeConduitLimits limits();
  void setLimits(const HLXPipeConduitLimits& limits);

  // ---- input bounds
  // The longest line that any reader of this conduit takes, in bytes, its
  // "\n" not counted: HLXPipeReadEndpoint::kDefaultMaxLineSize (64 MiB)
  // unless set. It applies to the readers present and to every reader added
  // later; values below 1 are taken as 1. A peer that sends a longer line is
  // cut off: the reader drops the line's bytes as they arrive (never holding
  // more than the maximum of them), and the next poll closes and removes
  // that reader, with lines still buffered from it, and logs one error line
  // naming the reader and the limit. Memory per reader is bounded besides:
  // the reader thread queues at most about 1 MiB ahead of the polls
  // (HLXPipeFile::kMaxQueuedBytes) and the reader buffers about as much in
  // lines (HLXPipeReadEndpoint::kMaxBytesAhead), so a peer that sends
  // faster than it is served meets a full pipe.
  void setMaxLineSize(int32_t bytes);
  int32_t maxLineSize();
  // Memory held of the peers' input, for all readers together: the bytes
  // that reader threads have queued and the bytes the readers hold in lines,
  // complete or not. inputBudget() bytes at most (kDefaultInputBudget, 256
  // MiB, unless set; 0: no bound; values below 0 are taken as 0). Bytes
  // beyond it stay in the pipes, their senders meeting a full pipe, while a
  // reader that holds nothing may still take a small block (4 KiB), so a
  // quiet peer's request gets through. When the budget is reached, the
  // next poll drops the reader that holds the most of an unfinished line:
  // its held input is freed, its connection closed and removed (as for an
  // overlong line), and one error line logged; the others go on.
  // A reader that holds part of a line and has received nothing for
  // writeTimeout() ms (when that is not 0), while the budget let it read,
  // is dropped the same way.
  // A line longer than the budget can never be received.
  static constexpr int32_t kDefaultInputBudget = 256 * 1024 * 1024;
  void setInputBudget(int32_t bytes);
  int32_t inputBudget();
  // The bytes held now against the budget.
  int64_t heldInput();

  // ---- watching traffic
  // Offered every packet this conduit reads (received true, before it is
  // routed; peer is the sending process when the transport knows it, else
  // 0) and every packet it writes (received false, once a writer took the
  // line; peer is the writer key, 0 for all). It runs on the thread that
  // reads or writes, gets the packet only to look at, and must not send,
  // poll or close. Null stops it. Set it while no other thread uses the
  // conduit, or accept that a packet on the way may miss it.
  using PacketObserver = void (*)(void* context, bool received, const HLXPipePacket& packet,
                                  int32_t peer);
  void setPacketObserver(PacketObserver observer, void* context);

  // ---- lifecycle
  void terminate(bool initiate);  // close(initiate, true, true), virtually

  // ---- waiting for replies
  // A synchronous send waits in passes of this many milliseconds: each pass
  // polls, then sleeps at most this long (less when the reply time-out has
  // less left), and a reply that comes ends the sleep at once.
  static constexpr int32_t kReplyPassMs = 100;
  // A bound on every synchronous wait on this conduit, in milliseconds;
  // 0 (the default) means no bound. A wait that runs out returns 1.
  void setReplyTimeout(int32_t ms);
  int32_t replyTimeout();

  // ---- bounds on output that a peer does not read
  // A line goes out at once when the pipe takes it; what the pipe does not
  // take waits in that writer's own queue, written on in order (before any
  // later line to that writer) by a background thread as the peer reads.
  // Lines of two threads never interleave on one pipe; other writers are
  // not held up.
  // Flow control: a send made outside every poll of its thread waits, once
  // its writer's queue holds 1 MiB (or maxQueuedOutput(), when smaller),
  // until the peer has read half of it. A send made inside a poll (an
  // answer, or what a facility function sends) never waits.
  // A writer is dropped when its peer has taken none of the queued bytes
  // for writeTimeout() ms (default 5000; 0: no time bound), or when a send
  // that does not wait would take its queue past maxQueuedOutput() bytes
  // (default 64 MiB; 0: no limit). Then its queue is freed, its connection
  // closed and one error line logged; the send that waited and every later
  // send to it return 1. dropFailedWriters() ends its sessions.
  // A conduit that is destroyed gives queued output up to writeTimeout()
  // (a second when there is none) to go. Values below 0 are taken as 0.
  void setWriteTimeout(int32_t ms);
  int32_t writeTimeout();
  void setMaxQueuedOutput(int32_t bytes);
  int32_t maxQueuedOutput();
  // Ends the sessions bound to the writers dropped since the last call
  // (close(false); the system session stays) and removes those writers; on
  // a server it also stops reading the dropped peer's pipe. Called by the
  // polling thread, never from inside a send; cheap when nothing was dropped.
  void dropFailedWriters();
  // True when the conduit has readers and every one of them has ended (its
  // device delivers nothing more) with no line left to read: no reply can
  // come any more. A conduit without readers never counts as ended.
  bool inputHasEnded();
  // Whether the last poll took any bytes from a reader, complete lines or
  // not, or served any packet: a peer in the middle of sending a long line
  // is not idle, and neither is a poll that served packets (on purpose: one
  // that served lines read before, taking no new bytes, counts too, so an
  // idle deadline never ends a conduit that is busy serving).
  bool receivedInput();

 protected:
  // Makes the system session and the system facility, status 1.
  void init(bool internal);
  void setDefaultSession(HLXPipeSession* session);
  void setShouldCloseSessionInitiateOnClose(bool value);
  HLXPipeSystemFacility* systemFacility();

  // The endpoint tables themselves, for derived conduits. Guarded by the
  // conduit lock: hold lock(0) while using them. Read lines only through
  // the stored endpoints (a copy of a read endpoint starts without lines).
  ReaderTable& readerTable();
  WriterTable& writerTable();

  // The session of id with a reference for the caller, or null; with
  // orDefault, the default session when id is 0 or names no session. Use it
  // instead of findSession where another thread may close the session.
  HLXPipeSession* retainSession(int32_t id, bool orDefault);
  // Every session of the table, each with a reference for the caller.
  TList<HLXPipeSession*> retainAllSessions();
  // The sending session of a packet, with a reference for the caller (null
  // when there is none): the packet's own session, else the default one.
  // Writes that session's id and partner id into the packet. preparePacket
  // and every send choose the session here.
  HLXPipeSession* retainSendingSession(HLXPipePacket* packet);

  // Drains reader (the one stored under key) and, when it has dropped a line
  // longer than the maximum, logs it, removes the reader (virtually; this
  // closes it) and returns true: reader is then gone and must not be used.
  // False, with nothing changed, for a reader that has not. poll calls it for
  // each reader before taking a line; hold lock(0) around the call.
  bool refuseOverlongLine(int32_t key, HLXPipeReadEndpoint& reader);

  // The conduit's readiness set, made at the first call; null where the
  // system has none. A reader whose device is in it (under its key as the
  // tag) is read by the thread that polls, without a reader thread.
  hlxpipe::detail::ReadySet* readySet();

 private:
  struct Private;
  Private* d_;
};
