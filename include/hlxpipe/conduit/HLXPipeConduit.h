// HLXPipeConduit: the base of every conduit. It keeps the tables of readers,
// writers and sessions, owns the process-wide facility registry, and holds
// the receive path (poll), the send path and the lifecycle (init, close,
// destructor) that the transports build on.
#pragma once

#include <cstdint>

#include "hlxpipe/foundation/HLXPipeBase.h"
#include "hlxpipe/foundation/TList.h"
#include "hlxpipe/foundation/TMap.h"
#include "hlxpipe/foundation/TStr.h"
#include "hlxpipe/packet/HLXPipePacket.h"
#include "hlxpipe/packet/HLXPipeTypes.h"
#include "hlxpipe/session/HLXPipeCallbacks.h"
#include "hlxpipe/transport/HLXPipeEndpoint.h"

class HLXPipeSession;
class HLXPipeFacility;
class HLXPipeSystemFacility;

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
  // closes the readers of a server, and deletes an empty registry.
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

  // ---- lifecycle
  void terminate(bool initiate);  // close(initiate, true, true), virtually

  // ---- waiting for replies
  // A bound on every synchronous wait on this conduit, in milliseconds;
  // 0 (the default) means no bound. A wait that runs out returns 1.
  void setReplyTimeout(int32_t ms);
  int32_t replyTimeout();
  // True when the conduit has readers and every one of them has ended (its
  // device delivers nothing more) with no line left to read: no reply can
  // come any more. A conduit without readers never counts as ended.
  bool inputHasEnded();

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

 private:
  // Writes line to the writer of writerKey (every writer for 0): the number
  // of writers that took it, or -1 when the key names no writer.
  int32_t writeLine(const TStr& line, int32_t writerKey);
  void closeSessionsForTermination();
  void requestTermination();

  struct Private;
  Private* d_;
};
