// The state of a pipe file (HLXPipeFile), shared by the files that make it
// up: HLXPipeFile.cpp (handle I/O and the chunk queue), file_reader_thread.cpp
// (the reader thread), file_takeover_read.cpp (a polling thread reading the
// handle itself) and file_ready_set.cpp (reading through a readiness set).
//
// A device built on a handle for reading runs a reader thread that blocks in
// readFile and queues every block it gets; read() takes from that queue and
// never waits for the handle.
//
// Where the platform offers sleep watches, the thread that reads the device
// takes the handle over once the reader thread has delivered its first
// block: the reader thread steps aside (parks), read() reads the handle
// without waiting, and that thread's alertable sleeps end when data comes.
// An arrival then wakes exactly the thread that polls for it, with no
// hand-off from a reader thread in between. The reader thread comes back
// when that thread ends, when the end of data is met, and on close.
//
// A device that its conduit enters in the conduit's readiness set
// (ready_set.h) has no reader thread at all: the set tells the polling
// thread which handles got something, and read() reads those handles
// without waiting, into the caller's buffer. Internal to the library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "device/input_budget.h"
#include "device/ready_set.h"
#include "foundation/base/held.h"
#include "foundation/base/object_lock.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "platform/platform.h"

namespace hlxpipe::detail::pipefile {

// The most one readFile asks for: a burst of lines or a long line comes in
// few system calls. A direct read for less reads this much too and keeps
// the rest in the chunk queue.
inline constexpr uint32_t kReadBlock = 64 * 1024;
inline constexpr uint32_t kLeastReadBlock = 4096;  // a reader thread's read near the queue's bound
inline constexpr uint32_t kRetryMs = 10;          // reader retry after a listening or odd error
inline constexpr uint32_t kReaderWaitMs = 100;    // how long close() waits for the reader
inline constexpr uint64_t kDryMs = 2;             // a handle found empty is asked again after this
inline constexpr uint64_t kProbeQuietMs = 20;     // atEnd looks at a handle nobody read for this long
// A reader stopped by its conduit's input budget looks again after this.
inline constexpr uint32_t kBudgetRetryMs = 25;
// A parked reader looks, after this long and then after twice as long each
// time up to the longest, whether the claiming thread still reads; one that
// has stopped (it may itself be blocked writing into this very pipe) gets
// its data read for it again until it reads once more.
inline constexpr uint32_t kParkFirstMs = 50;
inline constexpr uint32_t kParkLongestMs = 1600;
// A reader that found the queue full reads again once read() has taken it
// down to this, so that it wakes once per half queue, not once per block.
inline constexpr int32_t kQueueResume = HLXPipeFile::kMaxQueuedBytes / 2;

// What a device and its reader thread share. The thread never reaches the
// device except through here, so a device that had to let a slow thread go
// (close() stopped waiting for it) can be freed while the thread finishes on
// its own: it finds `device` null and ends without touching anything else.
struct ReaderLink {
  std::mutex gate;
  HLXPipeFile* device = nullptr;  // guarded by gate; null once the device let go
  std::atomic<int32_t> refs{1};   // the device's, and the thread's while it runs
  // Bytes queued and not yet read: raised by the reader and lowered by
  // read(), both under the device's lock(0); read without it.
  std::atomic<int32_t> queued{0};
  std::atomic<bool> paused{false};    // the reader waits for room
  std::atomic<bool> stopping{false};  // the device stops the reader or lets it go
  // A thread of the program reads the handle itself: the reader steps aside.
  std::atomic<bool> claimed{false};
  bool parked = false;  // guarded by the device's lock(0): the reader has stepped aside
  // Raised by every read of the claiming thread, so that a parked reader can
  // tell a thread that still reads from one that is busy elsewhere.
  std::atomic<uint32_t> touches{0};
  // What the reader waits on for room. A lock of its own, never held while
  // another is taken, so read() may wake the reader whatever its caller holds.
  std::mutex roomGate;
  std::condition_variable room;  // waited on with roomGate
  // The block the reader thread reads into, on the heap (a reader thread's
  // stack may be small). A thread that reads the handle itself uses it too,
  // for its block reads: only while the reader is parked and under the
  // device's lock(0), and the reader parks and comes back under that lock
  // and touches the block only while it is not parked. (Not a block per
  // calling thread: a thread_local with a destructor can deadlock thread
  // exit on Windows; see win32_time.cpp.)
  const std::unique_ptr<char[]> block{new char[kReadBlock]};
  // What this device and its endpoint hold, against the budget of the
  // conduit that reads them (input_budget.h). Changed with `queued`.
  InputShare share;

  void retain() { refs.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  void letGo() {
    {
      std::lock_guard<std::mutex> hold(gate);
      device = nullptr;
    }
    stop();
  }
  // Wakes a reader waiting for room. roomGate is taken between the change
  // the reader waits for and the notification, so that a reader that has
  // just found no room is surely waiting when the notification comes.
  void wake() {
    { std::lock_guard<std::mutex> hold(roomGate); }
    room.notify_all();
  }
  void stop() {
    stopping = true;
    wake();
  }
  // Called by the reader, holding no lock, when the queue is full: it leaves
  // the bytes in the pipe (the sender meets a full pipe) and waits until
  // read() makes room or the device stops it. paused is set before the
  // queue is looked at and read() lowers the queue before it looks at
  // paused (both sequentially consistent), so one of the two always sees
  // the other and no wake-up is lost.
  void waitForRoom() {
    std::unique_lock<std::mutex> hold(roomGate);
    paused = true;
    room.wait(hold, [this] { return stopping.load() || queued.load() <= kQueueResume; });
    paused = false;
  }
  // Called by the reader, holding no lock, while a thread has claimed the
  // handle. claimed is cleared before wake(), which takes roomGate, so the
  // change cannot slip between the test and the wait.
  // True when the claim ended (or the device stops the reader), false when
  // the time ran out.
  bool waitWhileClaimed(uint32_t ms) {
    std::unique_lock<std::mutex> hold(roomGate);
    return room.wait_for(hold, std::chrono::milliseconds(ms),
                         [this] { return stopping.load() || !claimed.load(); });
  }
  void unclaim() {
    claimed = false;
    wake();
  }
  // Called by the reader, holding no lock, when the conduit's budget has no
  // room for it: the bytes stay in the pipe until a connection that holds
  // more is dropped or lines are taken. The device stopping it ends the wait.
  void waitForBudget() {
    std::unique_lock<std::mutex> hold(roomGate);
    (void)room.wait_for(hold, std::chrono::milliseconds(kBudgetRetryMs),
                        [this] { return stopping.load(); });
  }
};

}  // namespace hlxpipe::detail::pipefile

struct HLXPipeFile::Private {
  using ReaderLink = hlxpipe::detail::pipefile::ReaderLink;
  // One way of reading the handle without waiting (under lock(0)): the
  // take-over read, its probe, or the readiness-set read.
  using HandleRead = int32_t (Private::*)(char* out, int32_t length);
  struct ReaderThread;  // the body of the reader thread (file_reader_thread.cpp)

  explicit Private(HLXBase& owner) : lock(owner, hlxpipe::detail::LockRank::Device) {}

  hlxpipe::detail::ObjectLock lock;                                  // the device's lock(0)
  std::atomic<void*> handle{hlxpipe::platform::invalidHandle()};  // changed under lock(0); read without it
  TStr path;
  bool closeOnDestroy = false;
  void* thread = nullptr;          // owner's thread only
  uint32_t threadId = 0;
  // While a reader thread was started, or the device reads through a set.
  hlxpipe::detail::Held<ReaderLink> link;
  std::atomic<int32_t> readerState{kReaderNotStarted};  // written under lock(0)
  TList<TStr> chunks HLX_GUARDED_BY(lock);
  // Bytes of the first chunk already read, so that a read of part of a
  // large chunk copies only what it takes.
  int32_t firstTaken HLX_GUARDED_BY(lock) = 0;
  // The number of chunks, changed with them under lock(0) and read without
  // it, so that a read finding the queue empty (the usual answer to the
  // repeated checks of a poll) takes no lock.
  std::atomic<int32_t> chunkCount{0};
  // The sender's process id, learnt before its first chunk is queued.
  std::atomic<int32_t> peer{0};
  // Direct reads (see the top of the file), all guarded by lock(0).
  // The reader has queued a block: the handle has its peer.
  bool delivered HLX_GUARDED_BY(lock) = false;
  // May still be taken over; false for good once refused or ended.
  bool direct HLX_GUARDED_BY(lock) = true;
  std::atomic<bool> mayTakeOver{false};  // delivered && direct, read without lock(0)
  hlxpipe::platform::SleepWatch watch HLX_GUARDED_BY(lock) = nullptr;
  std::thread::id watcher HLX_GUARDED_BY(lock);    // the thread whose sleeps the watch ends
  // When a direct read was last tried: written under lock(0), read without
  // it by the quiet test (stillQuiet).
  std::atomic<uint64_t> lastDirectMs{0};
  // The last direct read left the handle empty: the next one waits for the
  // watch to fire, or for kDryMs to pass (a thread that polls without
  // alertable sleeps never sees the watch fire).
  bool dry HLX_GUARDED_BY(lock) = false;
  // While dry, for the thread that watches: its count of watch arrivals at
  // that moment (kNotQuiet otherwise). As long as that thread's count has
  // not moved and kDryMs have not passed, a read of that thread would find
  // nothing to do, so read() answers it without taking lock(0). Written
  // under lock(0), after quietWatcher.
  static constexpr uint64_t kNotQuiet = ~uint64_t{0};
  // The claiming thread's reads when atEnd last looked (see readSince).
  uint32_t lookedAtTouches HLX_GUARDED_BY(lock) = 0;
  std::atomic<uint64_t> quietAt{kNotQuiet};
  std::atomic<std::thread::id> quietWatcher{};
  // Reads through a readiness set (no reader thread): the set, while the
  // handle is in it, and whether the set has reported an arrival that no
  // read has taken to its end yet.
  hlxpipe::detail::Held<hlxpipe::detail::ReadySet> readySet HLX_GUARDED_BY(lock);
  bool inSet = false;  // set once when made: the device reads through a set
  std::atomic<bool> readable{false};

  // ---- the chunk queue and the handle (HLXPipeFile.cpp)
  // Under lock(0): moves queued bytes into out, oldest first; the count.
  int32_t takeChunks(char* out, int32_t length) HLX_REQUIRES(lock);
  // Under lock(0): bytes read that nobody has taken yet go to the back of
  // the chunk queue, counted against its bound.
  void queueChunk(TStr chunk) HLX_REQUIRES(lock);
  // Under lock(0): frees every queued chunk unread.
  void discardChunks() HLX_REQUIRES(lock);
  // Under lock(0): how read() may read the handle behind an empty queue
  // now; null when it may not.
  HandleRead readBehindQueue() HLX_REQUIRES(lock);
  // Under lock(0), with the queue empty: one read of the handle through
  // `how`, of at most what the conduit's input budget lets in. A caller
  // asking for a little at a time still makes one system call per block,
  // not per request: what it has no room for is queued as a chunk.
  int32_t readBlock(char* out, int32_t length, HandleRead how) HLX_REQUIRES(lock);
  // Under lock(0): a look at the handle through `how` for one small block,
  // kept in the queue for later reads, so that a device nobody reads any
  // more still sees its end. Only while the input budget has room.
  void lookAhead(HandleRead how) HLX_REQUIRES(lock);
  // Under lock(0): lets the handle go. The take-over and the set give it up
  // first (both name it); with `closeIt` a server end is disconnected and
  // the handle closed (one the system calls invalid is only forgotten).
  void dropHandle(void* h, bool closeIt) HLX_REQUIRES(lock);

  // ---- the reader thread (file_reader_thread.cpp)
  // Starts the reader thread of owner; without one (it could not start)
  // the device never has anything to read.
  void startReader(HLXPipeFile& owner);
  // Waits for the reader to end; a reader that does not end in time is let
  // go (it can no longer reach the device) instead of being killed. Then the
  // thread handle is closed and the state is kReaderEnded.
  void endReader();

  // ---- the take-over read (file_takeover_read.cpp)
  void setDry(bool isDry, bool probe) HLX_REQUIRES(lock);
  // Without lock(0): true when a read of the calling thread now would find
  // the handle as empty as its last direct read did (see quietAt).
  bool stillQuiet() const;
  // Under lock(0): whether the claiming thread has read since the last call.
  bool readSince() HLX_REQUIRES(lock);
  // Gives the handle back to the reader thread for good (under lock(0)).
  void endDirect() HLX_REQUIRES(lock);
  // Under lock(0): makes the calling thread the one that reads the handle
  // and is woken by its data. False when that cannot be.
  bool claim(void* h) HLX_REQUIRES(lock);
  // Under lock(0), with the queue empty: reads what the handle has now, once
  // the reader has stepped aside (the claiming thread's read).
  int32_t readDirect(char* out, int32_t length) HLX_REQUIRES(lock);
  // As readDirect, for atEnd: reads without taking the watch over.
  int32_t probeDirect(char* out, int32_t length) HLX_REQUIRES(lock);
  int32_t directRead(char* out, int32_t length, bool probe) HLX_REQUIRES(lock);
  // Under lock(0): whether atEnd should look at a taken-over handle.
  bool dueForProbe() HLX_REQUIRES(lock);

  // ---- the readiness-set read (file_ready_set.cpp)
  // Under lock(0), for a device of a readiness set: reads what the handle
  // has now.
  int32_t readReady(char* out, int32_t length) HLX_REQUIRES(lock);
  // Under lock(0): takes the handle out of its set (before it is closed).
  void leaveSet() HLX_REQUIRES(lock);
};
