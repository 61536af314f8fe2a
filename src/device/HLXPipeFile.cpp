// HLXPipeFile: a device over one OS handle. A device built on a handle for
// reading runs a reader thread that blocks in readFile and queues every block
// it gets; read() takes from that queue and never waits for the handle.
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
// without waiting, into the caller's buffer.
#include "hlxpipe/device/HLXPipeFile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "device/input_budget.h"
#include "device/ready_set.h"
#include "foundation/base/object_lock.h"
#include "foundation/util/pass_clock.h"
#include "platform/platform.h"

namespace platform = hlxpipe::platform;
using hlxpipe::detail::BaseLockGuard;
using hlxpipe::detail::LockRank;
using hlxpipe::detail::ObjectLockGuard;

namespace {

// The most one readFile asks for: a burst of lines or a long line comes in
// few system calls. A direct read for less reads this much too and keeps
// the rest in the chunk queue.
constexpr uint32_t kReadBlock = 64 * 1024;
constexpr uint32_t kLeastReadBlock = 4096;  // a reader thread's read near the queue's bound
constexpr uint32_t kRetryMs = 10;          // reader retry after a listening or odd error
constexpr uint32_t kReaderWaitMs = 100;    // how long close() waits for the reader
constexpr uint64_t kDryMs = 2;             // a handle found empty is asked again after this
constexpr uint64_t kProbeQuietMs = 20;     // atEnd looks at a handle nobody read for this long
// A reader stopped by its conduit's input budget looks again after this.
constexpr uint32_t kBudgetRetryMs = 25;
// A parked reader looks, after this long and then after twice as long each
// time up to the longest, whether the claiming thread still reads; one that
// has stopped (it may itself be blocked writing into this very pipe) gets
// its data read for it again until it reads once more.
constexpr uint32_t kParkFirstMs = 50;
constexpr uint32_t kParkLongestMs = 1600;
// A reader that found the queue full reads again once read() has taken it
// down to this, so that it wakes once per half queue, not once per block.
constexpr int32_t kQueueResume = HLXPipeFile::kMaxQueuedBytes / 2;

// What a device and its reader thread share. The thread never reaches the
// device except through here, so a device that had to let a slow thread go
// (close() stopped waiting for it) can be freed while the thread finishes on
// its own: it finds `device` null and ends without touching anything else.
struct ReaderLink {
  std::mutex gate;
  HLXPipeFile* device = nullptr;  // guarded by gate; null once the device let go
  std::atomic<int32_t> refs{2};   // the device's and the thread's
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
  hlxpipe::detail::InputShare share;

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

// The thread that watched the handle has ended: the reader reads again.
// Runs under the platform's watch lock, so it touches only the link.
void watcherEnded(void* context) { static_cast<ReaderLink*>(context)->unclaim(); }

// A parked reader's wait: true when the claim was given back or the device
// stops the reader, false when the claiming thread has stopped reading.
bool park(ReaderLink& link) {
  uint32_t wait = kParkFirstMs;
  for (;;) {
    const uint32_t before = link.touches.load();
    if (link.waitWhileClaimed(wait)) return true;
    if (link.touches.load() == before) return false;
    wait = std::min(wait * 2, kParkLongestMs);
  }
}

// Runs fn on the device under its lock(0). False (fn not run) when the
// device has let the thread go.
template <typename Fn>
bool withDevice(ReaderLink& link, Fn&& fn) {
  std::lock_guard<std::mutex> hold(link.gate);
  const hlxpipe::detail::LockRankMark rank(&link.gate, LockRank::Gate);
  if (link.device == nullptr) return false;
  const BaseLockGuard deviceLock(*link.device, LockRank::Device);
  fn(*link.device);
  return true;
}

int32_t handleLow32(void* handle) {
  const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  return static_cast<int32_t>(bits);
}

}  // namespace

struct HLXPipeFile::Private {
  explicit Private(HLXBase& owner) : lock(owner, LockRank::Device) {}

  hlxpipe::detail::ObjectLock lock;                      // the device's lock(0)
  std::atomic<void*> handle{platform::invalidHandle()};  // changed under lock(0); read without it
  TStr path;
  bool closeOnDestroy = false;
  void* thread = nullptr;          // owner's thread only
  uint32_t threadId = 0;
  ReaderLink* link = nullptr;      // while a reader thread was started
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
  platform::SleepWatch watch HLX_GUARDED_BY(lock) = nullptr;
  std::thread::id watcher HLX_GUARDED_BY(lock);    // the thread whose sleeps the watch ends
  // When a direct read was last tried: written under lock(0), read without
  // it by the quiet test below.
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
  hlxpipe::detail::ReadySet* readySet HLX_GUARDED_BY(lock) = nullptr;
  bool inSet = false;  // set once when made: the device reads through a set
  std::atomic<bool> readable{false};

  void setDry(bool isDry, bool probe) HLX_REQUIRES(lock) {
    dry = isDry;
    quietAt.store(isDry && !probe ? platform::threadWatchArrivals() : kNotQuiet,
                  std::memory_order_release);
  }
  // Without lock(0): true when a read of the calling thread now would find
  // the handle as empty as its last direct read did (see quietAt). A wrong
  // "true" could only delay a read by kDryMs, never lose bytes: the bytes
  // stay in the handle.
  bool stillQuiet() const {
    const uint64_t at = quietAt.load(std::memory_order_acquire);
    if (at == kNotQuiet || at != platform::threadWatchArrivals()) return false;
    if (quietWatcher.load(std::memory_order_relaxed) != std::this_thread::get_id()) return false;
    // The pass's reading: a poll pass asks once per line, and a reading
    // older than the last read (taken in a longer pass) wraps round to a
    // large difference, which reads.
    return hlxpipe::detail::passMs() - lastDirectMs.load(std::memory_order_relaxed) < kDryMs;
  }

  // Under lock(0): whether the claiming thread has read since the last
  // call. A thread that polls in a loop (and asks atEnd on every pass) so
  // costs no clock reading per pass; only a pause in its reads lets the
  // clock decide whether to look at the handle.
  bool readSince() HLX_REQUIRES(lock) {
    const uint32_t now = link->touches.load(std::memory_order_relaxed);
    const bool moved = now != lookedAtTouches;
    lookedAtTouches = now;
    return moved;
  }
  // Gives the handle back to the reader thread for good (under lock(0)).
  void endDirect() HLX_REQUIRES(lock) {
    direct = false;
    mayTakeOver = false;
    quietAt = kNotQuiet;
    platform::endSleepWatch(watch);
    watch = nullptr;
    if (link != nullptr) link->unclaim();
  }
  // Under lock(0): makes the calling thread the one that reads the handle
  // and is woken by its data. False when that cannot be.
  bool claim(void* h) HLX_REQUIRES(lock) {
    const std::thread::id self = std::this_thread::get_id();
    if (watch != nullptr && watcher == self && link->claimed.load()) return true;
    platform::endSleepWatch(watch);
    watch = platform::watchInSleeps(h, &watcherEnded, link);
    if (watch == nullptr) {
      endDirect();
      return false;
    }
    watcher = self;
    quietWatcher.store(self, std::memory_order_relaxed);
    setDry(false, false);  // what came before the watch does not make it fire
    link->claimed = true;
    return true;
  }
  // Under lock(0), with the queue empty: reads what the handle has now,
  // once the reader has stepped aside. Anything but data or "nothing yet"
  // hands the handle back, so the reader meets the end and reports it.
  // A probe (see atEnd) reads without taking the watch over.
  int32_t readDirect(char* out, int32_t length, bool probe = false) HLX_REQUIRES(lock) {
    void* h = handle.load();
    if (!probe) link->touches.fetch_add(1, std::memory_order_relaxed);
    if (!platform::isUsable(h) || (probe ? !link->claimed.load() : !claim(h)) || !link->parked) {
      return 0;
    }
    const bool announced = !dry || platform::takeWatchFired(watch);
    const uint64_t now = hlxpipe::detail::passMs();
    if (!announced && now - lastDirectMs < kDryMs) {
      setDry(true, probe);  // as empty as found, with the arrivals of now
      return 0;
    }
    lastDirectMs = now;
    uint32_t got = 0;
    if (platform::readFileNow(h, out, static_cast<uint32_t>(length), &got) && got > 0) {
      // Less than asked for: the handle had no more at that moment.
      setDry(got < static_cast<uint32_t>(length), probe);
      return static_cast<int32_t>(got);
    }
    setDry(true, probe);
    if (platform::lastError() != platform::kWaitTimeout) endDirect();
    return 0;
  }

  // Under lock(0), with the queue empty: a direct read of a whole block, so
  // that a caller asking for a little at a time makes one system call per
  // block, not per request; what the caller has no room for is queued as a
  // chunk (and counted against the queue bound) for its next reads.
  // At most `allowed` bytes come in (the budget's room).
  int32_t readDirectBlock(char* out, int32_t length, int32_t allowed) HLX_REQUIRES(lock) {
    if (length >= allowed) return readDirect(out, allowed);
    // The parked reader's block: readDirect reads only while it is parked.
    char* const block = link->block.get();
    const int32_t got = readDirect(block, std::min(allowed, static_cast<int32_t>(kReadBlock)));
    if (got <= length) {
      if (got > 0) std::memcpy(out, block, static_cast<size_t>(got));
      return got;
    }
    std::memcpy(out, block, static_cast<size_t>(length));
    queueChunk(block + length, got - length);
    return length;
  }
  // Under lock(0): bytes read directly that nobody has taken yet go to the
  // back of the chunk queue, counted against its bound.
  void queueChunk(const char* bytes, int32_t length) HLX_REQUIRES(lock) {
    chunks.append(TStr(bytes, length));
    link->queued.fetch_add(length);
    link->share.charge(length);
    chunkCount.fetch_add(1, std::memory_order_release);
  }
  // Under lock(0), for a device of a readiness set: reads what the handle
  // has now. The arrival is taken as soon as the read starts: anything that
  // comes after it is reported anew. A read that fills the whole length
  // leaves the handle marked, since more may wait. The end, or a failure,
  // ends the device's reading as the reader thread's would.
  int32_t readReady(char* out, int32_t length) HLX_REQUIRES(lock) {
    void* h = handle.load();
    if (!platform::isUsable(h) || readerState.load() == kReaderEnded) {
      readable = false;
      return 0;
    }
    readable = false;
    uint32_t got = 0;
    if (platform::readFileNow(h, out, static_cast<uint32_t>(length), &got) && got > 0) {
      if (got == static_cast<uint32_t>(length)) readable = true;
      if (peer.load(std::memory_order_relaxed) == 0) {
        uint32_t pid = 0;
        if (platform::pipePeerProcessId(h, &pid)) peer.store(static_cast<int32_t>(pid));
      }
      return static_cast<int32_t>(got);
    }
    const uint32_t error = platform::lastError();
    if (error == platform::kWaitTimeout) return 0;
    if (error != platform::kErrorBrokenPipe && error != platform::kErrorInvalidHandle) {
      HLXBase::logError(TStr("pipe read returned false with error: %1").arg(error));
    }
    leaveSet();
    if (error == platform::kErrorBrokenPipe) {
      (void)platform::disconnectNamedPipe(h);
      (void)platform::closeHandle(h);
    }
    handle = nullptr;
    readerState = kReaderEnded;
    // A poll that sleeps until something arrives learns of the end at once.
    platform::alertProcess();
    return 0;
  }
  // Under lock(0): as readReady, with a whole block read for a caller that
  // asks for less; what it has no room for is queued.
  int32_t readReadyBlock(char* out, int32_t length, int32_t allowed) HLX_REQUIRES(lock) {
    if (length >= allowed) return readReady(out, allowed);
    char* const block = link->block.get();
    const int32_t got = readReady(block, std::min(allowed, static_cast<int32_t>(kReadBlock)));
    if (got <= length) {
      if (got > 0) std::memcpy(out, block, static_cast<size_t>(got));
      return got;
    }
    std::memcpy(out, block, static_cast<size_t>(length));
    queueChunk(block + length, got - length);
    return length;
  }
  // Under lock(0): takes the handle out of its set (before it is closed).
  void leaveSet() HLX_REQUIRES(lock) {
    if (readySet == nullptr) return;
    void* h = handle.load();
    if (platform::isUsable(h)) platform::leaveReadySet(readySet->handle(), h);
    readySet->release();
    readySet = nullptr;
  }
  // Under lock(0): frees every queued chunk unread.
  void discardChunks() HLX_REQUIRES(lock) {
    chunks.clear();
    firstTaken = 0;
    chunkCount.store(0, std::memory_order_release);
    if (link != nullptr) {
      link->share.charge(-link->queued.exchange(0));
      if (link->paused.load()) link->wake();
    }
  }

  // Waits for the reader to end; a reader that does not end in time is let
  // go (it can no longer reach the device) instead of being killed. Then the
  // thread handle is closed and the state is 3.
  void endReader() {
    {
      ObjectLockGuard hold(lock);
      readerState = kReaderStopRequested;
    }
    link->stop();  // a reader waiting for room in the queue ends at once
    if (platform::waitForThread(thread, kReaderWaitMs) == platform::kWaitTimeout) {
      link->letGo();
      HLX_LOG_DEBUG(TStr("reader thread %1 did not end in time; let go").arg(threadId));
    }
    ObjectLockGuard hold(lock);
    (void)platform::closeHandle(thread);
    readerState = kReaderEnded;
    thread = nullptr;
  }
};

// Defined here as well, so that the library exports it: a program that binds
// it to a reference (or takes its address) imports it from the DLL, and on
// Windows an inline member of an imported class exists nowhere else.
constexpr int32_t HLXPipeFile::kMaxQueuedBytes;

HLXPipeFile::HLXPipeFile(const TStr& path, int32_t mode, bool closeOnDestroy)
    : d_(new Private(*this)) {
  d_->path = path;
  d_->closeOnDestroy = closeOnDestroy;
  open(mode);
}

HLXPipeFile::HLXPipeFile(void* handle, int32_t mode, bool closeOnDestroy) : d_(new Private(*this)) {
  d_->handle = handle;
  d_->closeOnDestroy = closeOnDestroy;
  if ((mode & kHLXPipeOpenRead) == 0) return;
  d_->link = new ReaderLink;
  d_->link->device = this;
  d_->thread = platform::createThread(&HLXPipeFile::pipeReadThread, d_->link, &d_->threadId);
  if (d_->thread == nullptr) {
    // No reader: read() will always return 0.
    d_->link->release();
    d_->link->release();
    d_->link = nullptr;
  }
}

HLXPipeFile::~HLXPipeFile() {
  // A reader that still runs must end before the state it fills is freed, so
  // a device with one is closed even when closeOnDestroy is false.
  if (d_->closeOnDestroy || (d_->thread != nullptr && readerState() != kReaderEnded)) {
    close();
  } else if (d_->thread != nullptr) {
    d_->endReader();  // the reader ended by itself: only collect it
  } else if (d_->inSet) {
    ObjectLockGuard hold(d_->lock);
    d_->leaveSet();  // the handle stays open: it is not this device's to close
  }
  platform::endSleepWatch(d_->watch);
  if (d_->link != nullptr) {
    {
      // The chunks go with the device: so does their charge.
      ObjectLockGuard hold(d_->lock);
      d_->discardChunks();
    }
    d_->link->letGo();
    d_->link->release();
  }
  delete d_;
}

int32_t HLXPipeFile::write(const char* text) {
  const size_t length = text == nullptr ? 0 : std::strlen(text);
  return write(static_cast<const void*>(text), static_cast<int32_t>(length));
}

int32_t HLXPipeFile::write(const void* data, int32_t length) {
  uint32_t written = 0;
  if (length < 0 || (data == nullptr && length > 0) ||
      !platform::writeFile(d_->handle.load(), data, static_cast<uint32_t>(length), &written)) {
    HLX_LOG_DEBUG(TStr("Error writing"));
    return 0;
  }
  return static_cast<int32_t>(written);
}

int32_t HLXPipeFile::writeSome(const void* data, int32_t length) {
  if (length <= 0) return 0;
  uint32_t written = 0;
  if (data == nullptr ||
      !platform::writeFileNow(d_->handle.load(), data, static_cast<uint32_t>(length), &written)) {
    HLX_LOG_DEBUG(TStr("Error writing"));
    return -1;
  }
  return static_cast<int32_t>(written);
}

bool HLXPipeFile::waitWritable(int32_t ms) {
  return platform::waitForWritable(d_->handle.load(), ms < 0 ? 0u : static_cast<uint32_t>(ms));
}

int32_t HLXPipeFile::read(void* buffer, int32_t length) {
  if (buffer == nullptr || length <= 0) return 0;
  if (d_->chunkCount.load(std::memory_order_acquire) == 0 &&
      !d_->mayTakeOver.load(std::memory_order_relaxed) &&
      !d_->readable.load(std::memory_order_acquire)) {
    return 0;
  }
  if (d_->chunkCount.load(std::memory_order_acquire) == 0 && d_->stillQuiet()) {
    d_->link->touches.fetch_add(1, std::memory_order_relaxed);  // this thread still reads
    return 0;
  }
  auto* out = static_cast<char*>(buffer);
  int32_t total = 0;
  ReaderLink* link = nullptr;
  int32_t left = 0;
  {
    ObjectLockGuard hold(d_->lock);
    while (total < length && !d_->chunks.isEmpty()) {
      const TStr& chunk = d_->chunks.first();
      const char* rest = chunk.data() + d_->firstTaken;
      const int32_t restLength = chunk.length() - d_->firstTaken;
      const int32_t room = length - total;
      if (restLength > room) {
        std::memcpy(out + total, rest, static_cast<size_t>(room));
        d_->firstTaken += room;
        total += room;
        break;
      }
      std::memcpy(out + total, rest, static_cast<size_t>(restLength));
      total += restLength;
      d_->firstTaken = 0;
      d_->chunks.removeFirst();
      d_->chunkCount.fetch_sub(1, std::memory_order_relaxed);
    }
    link = d_->link;  // set: chunks and direct reads come only with a reader
    left = link->queued.fetch_sub(total) - total;
    link->share.charge(-total);
    // Only behind the queue, so the bytes keep their order, and only as
    // much as the conduit's input budget lets in.
    if (total < length && d_->chunks.isEmpty() && d_->mayTakeOver.load()) {
      const int32_t rest = length - total;
      const auto allowed = static_cast<int32_t>(
          link->share.room(std::max(rest, static_cast<int32_t>(kReadBlock))));
      link->share.setHeldBack(allowed <= 0);
      if (allowed > 0) total += d_->readDirectBlock(out + total, rest, allowed);
    } else if (total < length && d_->chunks.isEmpty() && d_->inSet && d_->readable.load()) {
      const int32_t rest = length - total;
      const auto allowed = static_cast<int32_t>(
          link->share.room(std::max(rest, static_cast<int32_t>(kReadBlock))));
      link->share.setHeldBack(allowed <= 0);
      if (allowed > 0) total += d_->readReadyBlock(out + total, rest, allowed);
    }
  }
  if (left <= kQueueResume && link->paused.load()) link->wake();
  return total;
}

bool HLXPipeFile::isOpen() { return true; }

bool HLXPipeFile::open(int32_t mode) {
  // A handle that a reader thread reads is never swapped under it.
  if (d_->thread != nullptr) return false;
  void* old = d_->handle.load();
  if (platform::isUsable(old)) (void)platform::closeHandle(old);
  d_->handle = platform::openFile(d_->path.toUtf8(), (mode & kHLXPipeOpenRead) != 0,
                                  (mode & kHLXPipeOpenWrite) != 0,
                                  (mode & kHLXPipeOpenAppend) != 0);
  return false;
}

void HLXPipeFile::flush() {}
bool HLXPipeFile::canReadLine() { return false; }
TStr HLXPipeFile::readLine() { return TStr(); }
int32_t HLXPipeFile::bytesAvailable() { return 0; }
void* HLXPipeFile::handle() { return d_->handle.load(); }

void HLXPipeFile::close() {
  HLX_LOG_DEBUG(
      TStr("closing file %1 with fd %2").arg(d_->path).arg(handleLow32(d_->handle.load())));
  if (d_->thread == nullptr) {
    {
      ObjectLockGuard hold(d_->lock);
      d_->leaveSet();  // before the handle goes: the set names it
      d_->readable = false;
    }
    void* h = d_->handle.load();
    if (h != nullptr) {
      (void)platform::closeHandle(h);
      d_->handle = nullptr;
    }
    if (d_->inSet) {
      d_->readerState = kReaderEnded;
      platform::alertProcess();  // whoever waits for this device's input looks again
    }
  } else {
    // Closing the handle wakes a reader blocked on it; the disconnect does
    // the same for the server end of a named pipe and fails elsewhere.
    {
      ObjectLockGuard hold(d_->lock);
      d_->endDirect();  // before the handle goes: the watch names it
      void* h = d_->handle.load();
      if (h != nullptr) {
        d_->readerState = kReaderStopRequested;
        (void)platform::disconnectNamedPipe(h);
        (void)platform::closeHandle(h);
        d_->handle = nullptr;
      }
    }
    d_->endReader();
  }
  d_->closeOnDestroy = false;
}

bool HLXPipeFile::atEnd() {
  ObjectLockGuard hold(d_->lock);
  // While a thread reads the handle itself, only its reads can meet the end.
  // When nobody has read for a while (a closed conduit is polled no more),
  // look for it here, keeping what comes in the queue for later reads.
  if (d_->mayTakeOver && d_->link->parked && !d_->readSince() &&
      platform::monotonicMs() - d_->lastDirectMs >= kProbeQuietMs &&
      d_->link->share.room(kLeastReadBlock) == kLeastReadBlock) {
    // A look of a small block, in the parked reader's block.
    char* const block = d_->link->block.get();
    const int32_t got = d_->readDirect(block, static_cast<int32_t>(kLeastReadBlock), true);
    if (got > 0) d_->queueChunk(block, got);
  }
  if (d_->inSet) {
    // Nobody may read this device for a while (a closed conduit is polled
    // no more): an arrival that the set reported is looked at here, what
    // came kept in the queue for later reads, so that the end is seen.
    if (d_->readable.load() && d_->link->queued.load() < kMaxQueuedBytes &&
        d_->link->share.room(kLeastReadBlock) == kLeastReadBlock) {
      char* const block = d_->link->block.get();
      const int32_t got = d_->readReady(block, static_cast<int32_t>(kLeastReadBlock));
      if (got > 0) d_->queueChunk(block, got);
    }
    return d_->readerState == kReaderEnded;
  }
  return d_->readerState == kReaderEnded || d_->thread == nullptr;
}

int32_t HLXPipeFile::readerState() { return d_->readerState.load(); }
int32_t HLXPipeFile::queuedBytes() const {
  return d_->link == nullptr ? 0 : d_->link->queued.load();
}
int32_t HLXPipeFile::peerProcessId() const { return d_->peer.load(std::memory_order_acquire); }

uint32_t HLXPipeFile::pipeReadThread(void* argument) {
  auto* link = static_cast<ReaderLink*>(argument);
  // A poll that sleeps until something arrives learns of the end (a peer
  // that has gone) at once, not at its next timed pass.
  auto setEnded = [link] {
    withDevice(*link, [](HLXPipeFile& f) { f.d_->readerState = kReaderEnded; });
    platform::alertProcess();
  };
  uint32_t exitCode = 0;
  char* const buffer = link->block.get();
  bool knowsPeer = false;
  // The claiming thread's reads when this reader last took over for it;
  // the reader parks again once that thread has read since.
  uint32_t rescuedAt = link->touches.load() - 1;
  withDevice(*link, [](HLXPipeFile& f) { f.d_->readerState = kReaderRunning; });
  for (;;) {
    bool stop = false;
    void* h = nullptr;
    if (!withDevice(*link, [&](HLXPipeFile& f) {
          stop = f.d_->readerState == kReaderStopRequested;
          h = f.d_->handle.load();
        })) {
      break;
    }
    if (stop || h == nullptr) {
      setEnded();
      exitCode = stop ? 0 : 1;
      break;
    }
    if (link->queued.load() >= kMaxQueuedBytes) {
      link->waitForRoom();
      continue;  // the device may have stopped the reader meanwhile
    }
    if (link->claimed.load() && link->touches.load() != rescuedAt) {
      // A thread reads the handle itself: step aside until it gives it back.
      // The flag changes under lock(0), so no direct read overlaps a read here.
      if (!withDevice(*link, [](HLXPipeFile& f) { f.d_->link->parked = true; })) break;
      const bool given = park(*link);
      if (!withDevice(*link, [](HLXPipeFile& f) { f.d_->link->parked = false; })) break;
      if (!given) rescuedAt = link->touches.load();
      continue;
    }
    uint32_t got = 0;
    // Never far past the queue's bound: a block no larger than its room
    // (but not so small that a nearly full queue takes bytes in dribbles).
    const auto room = static_cast<uint32_t>(std::max(0, kMaxQueuedBytes - link->queued.load()));
    uint32_t ask = std::clamp(room, kLeastReadBlock, kReadBlock);
    // Within the conduit's input budget too.
    const int64_t allowed = link->share.room(ask);
    link->share.setHeldBack(allowed <= 0);
    if (allowed <= 0) {
      link->waitForBudget();
      continue;  // the device may have stopped the reader meanwhile
    }
    ask = static_cast<uint32_t>(allowed);
    if (platform::readFile(h, buffer, ask, &got)) {
      if (got == 0) {  // end of data
        setEnded();
        exitCode = 1;
        break;
      }
      // Asked while the handle is surely open, before any of the peer's
      // bytes can be seen by a poll.
      uint32_t peer = 0;
      if (!knowsPeer && platform::pipePeerProcessId(h, &peer)) knowsPeer = true;
      TStr chunk(buffer, static_cast<int32_t>(got));
      if (!withDevice(*link, [&](HLXPipeFile& f) {
            f.d_->lock.assertHeld();  // withDevice holds it
            if (peer != 0) f.d_->peer.store(static_cast<int32_t>(peer), std::memory_order_release);
            f.d_->chunks.append(std::move(chunk));
            link->queued.fetch_add(static_cast<int32_t>(got));
            link->share.charge(got);
            f.d_->chunkCount.fetch_add(1, std::memory_order_release);
            if (!f.d_->delivered) {
              f.d_->delivered = true;
              f.d_->mayTakeOver = f.d_->direct;
            }
          })) {
        break;
      }
      platform::alertProcess();  // a poll waiting in an alertable sleep has work
      continue;
    }
    const uint32_t error = platform::lastError();
    if (error == platform::kErrorPipeListening) {
      // No client yet: wait for it in the system, so that its first bytes
      // are read the moment they come; close() ends the wait. A wait that
      // fails otherwise is retried after a pause, never in a spin.
      if (platform::connectNamedPipe(h) || platform::lastError() == platform::kErrorPipeConnected) {
        continue;
      }
      if (platform::lastError() != platform::kErrorInvalidHandle) platform::sleepEx(kRetryMs, false);
      continue;
    }
    if (error == platform::kErrorBrokenPipe) {
      // The other end has gone. Close the handle unless a concurrent close()
      // has taken it already.
      withDevice(*link, [h](HLXPipeFile& f) {
        f.d_->lock.assertHeld();  // withDevice holds it
        if (f.d_->handle.load() != h) return;
        f.d_->endDirect();
        (void)platform::disconnectNamedPipe(h);
        (void)platform::closeHandle(h);
        f.d_->handle = nullptr;
      });
      setEnded();
      exitCode = 0;
      break;
    }
    if (error == platform::kErrorInvalidHandle) {
      withDevice(*link, [h](HLXPipeFile& f) {
        f.d_->lock.assertHeld();  // withDevice holds it
        if (f.d_->handle.load() != h) return;
        f.d_->endDirect();
        f.d_->handle = nullptr;
      });
      setEnded();
      exitCode = 1;
      break;
    }
    HLXBase::logError(TStr("pipe read returned false with error: %1").arg(error));
    platform::sleepEx(kRetryMs, false);
  }
  link->release();
  return exitCode;
}

bool createPipeFDPair(void*& readHandle, void*& writeHandle) {
  void* readEnd = nullptr;
  void* writeEnd = nullptr;
  if (!platform::createPipe(&readEnd, &writeEnd)) return false;
  readHandle = readEnd;
  writeHandle = writeEnd;
  return true;
}

TList<HLXPipeIODevice*> createPipeDevicePair() {
  TList<HLXPipeIODevice*> devices;
  void* readEnd = nullptr;
  void* writeEnd = nullptr;
  if (!createPipeFDPair(readEnd, writeEnd)) return devices;
  devices.append(new HLXPipeFile(readEnd, kHLXPipeOpenRead | kHLXPipeOpenMark, false));
  devices.append(new HLXPipeFile(writeEnd, kHLXPipeOpenWrite, false));
  return devices;
}

HLXPipeFile* HLXPipeFileFromFD(void* handle, int32_t mode) {
  return new HLXPipeFile(handle, mode, false);
}

namespace hlxpipe::detail {

// Reaches the reader state of a pipe file for the input budget.
struct InputAccess {
  static InputShare* shareOf(HLXPipeIODevice* device) {
    auto* file = dynamic_cast<HLXPipeFile*>(device);
    return file == nullptr || file->d_->link == nullptr ? nullptr : &file->d_->link->share;
  }
  static HLXPipeFile* enterSet(void* handle, bool closeOnDestroy, ReadySet* set, uint64_t tag) {
    if (set == nullptr || !platform::isUsable(handle) ||
        !platform::joinReadySet(set->handle(), handle, tag)) {
      return nullptr;
    }
    auto* file = new HLXPipeFile(handle, 0, closeOnDestroy);
    HLXPipeFile::Private& d = *file->d_;
    d.link = new ReaderLink;
    d.link->refs = 1;  // no thread holds it
    d.link->device = file;
    uint32_t pid = 0;
    if (platform::pipePeerProcessId(handle, &pid)) d.peer.store(static_cast<int32_t>(pid));
    ObjectLockGuard hold(d.lock);
    set->retain();
    d.readySet = set;
    d.inSet = true;
    d.readerState = HLXPipeFile::kReaderRunning;
    d.readable = true;  // what came before the join is read once
    return file;
  }
  static void markReadable(HLXPipeIODevice* device) {
    auto* file = dynamic_cast<HLXPipeFile*>(device);
    if (file != nullptr && file->d_->inSet) file->d_->readable.store(true, std::memory_order_release);
  }
  static bool heldBackInSet(HLXPipeIODevice* device) {
    auto* file = dynamic_cast<HLXPipeFile*>(device);
    return file != nullptr && file->d_->inSet && file->d_->readable.load() &&
           file->d_->link->share.heldBack();
  }
  static void discard(HLXPipeIODevice* device) {
    auto* file = dynamic_cast<HLXPipeFile*>(device);
    if (file == nullptr) return;
    ObjectLockGuard hold(file->d_->lock);
    file->d_->discardChunks();
  }
};

InputShare* inputShareOf(HLXPipeIODevice* device) { return InputAccess::shareOf(device); }

ReadySet* ReadySet::make() {
  void* h = platform::createReadySet();
  return platform::isUsable(h) ? new ReadySet(h) : nullptr;
}
ReadySet::~ReadySet() { (void)platform::closeHandle(handle_); }
void ReadySet::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}
HLXPipeFile* makeReadySetDevice(void* handle, bool closeOnDestroy, ReadySet* set, uint64_t tag) {
  return InputAccess::enterSet(handle, closeOnDestroy, set, tag);
}
void markReadable(HLXPipeIODevice* device) { InputAccess::markReadable(device); }
bool heldBackInSet(HLXPipeIODevice* device) { return InputAccess::heldBackInSet(device); }
void discardQueuedInput(HLXPipeIODevice* device) { InputAccess::discard(device); }

}  // namespace hlxpipe::detail
