// The reader thread of a pipe file (file_private.h): it blocks in readFile
// and queues every block it gets, steps aside while a polling thread reads
// the handle itself, and ends at the end of data, on a failure or on close.
#include <algorithm>
#include <utility>

#include "device/file_private.h"

namespace platform = hlxpipe::platform;
using hlxpipe::detail::BaseLockGuard;
using hlxpipe::detail::Held;
using hlxpipe::detail::LockRank;
using hlxpipe::detail::ObjectLockGuard;
using namespace hlxpipe::detail::pipefile;

namespace {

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

}  // namespace

struct HLXPipeFile::Private::ReaderThread {
  explicit ReaderThread(ReaderLink* adopted) : link(Held<ReaderLink>::adopt(adopted)) {}

  // Rounds of reading until the reader ends; the exit code, 0 or 1.
  uint32_t run() {
    withDevice([](Private& d) { d.readerState = kReaderRunning; });
    while (round()) {
    }
    return exitCode;
  }

 private:
  // Runs fn on the device's state under its lock(0). False (fn not run)
  // when the device has let the thread go.
  template <typename Fn>
  bool withDevice(Fn&& fn) {
    std::lock_guard<std::mutex> hold(link->gate);
    const hlxpipe::detail::LockRankMark rank(&link->gate, LockRank::Gate);
    if (link->device == nullptr) return false;
    const BaseLockGuard deviceLock(*link->device, LockRank::Device);
    fn(*link->device->d_);
    return true;
  }

  bool round();
  bool end(uint32_t code);
  bool stepAside();
  uint32_t allowedBlock();
  bool deliver(void* h, uint32_t got);
  bool readFailed(void* h);

  const Held<ReaderLink> link;  // the thread's reference, handed over by startReader
  char* const buffer = link->block.get();
  bool knowsPeer = false;
  // The claiming thread's reads when this reader last took over for it;
  // the reader parks again once that thread has read since.
  uint32_t rescuedAt = link->touches.load() - 1;
  uint32_t exitCode = 0;
};

// One read of the handle, or one wait: false once the reader ends.
bool HLXPipeFile::Private::ReaderThread::round() {
  bool stop = false;
  void* h = nullptr;
  if (!withDevice([&](Private& d) {
        stop = d.readerState == kReaderStopRequested;
        h = d.handle.load();
      })) {
    return false;
  }
  if (stop || h == nullptr) return end(stop ? 0 : 1);
  if (link->queued.load() >= kMaxQueuedBytes) {
    link->waitForRoom();
    return true;  // the device may have stopped the reader meanwhile
  }
  if (link->claimed.load() && link->touches.load() != rescuedAt) return stepAside();
  const uint32_t ask = allowedBlock();
  if (ask == 0) {
    link->waitForBudget();
    return true;  // the device may have stopped the reader meanwhile
  }
  uint32_t got = 0;
  if (!platform::readFile(h, buffer, ask, &got)) return readFailed(h);
  if (got == 0) return end(1);  // end of data
  return deliver(h, got);
}

// The reader ends. A poll that sleeps until something arrives learns of the
// end (a peer that has gone) at once, not at its next timed pass.
bool HLXPipeFile::Private::ReaderThread::end(uint32_t code) {
  withDevice([](Private& d) { d.readerState = kReaderEnded; });
  platform::alertProcess();
  exitCode = code;
  return false;
}

// A thread reads the handle itself: step aside until it gives it back. The
// flag changes under lock(0), so no direct read overlaps a read here.
bool HLXPipeFile::Private::ReaderThread::stepAside() {
  if (!withDevice([](Private& d) { d.link->parked = true; })) return false;
  const bool given = park(*link);
  if (!withDevice([](Private& d) { d.link->parked = false; })) return false;
  if (!given) rescuedAt = link->touches.load();
  return true;
}

// What the next read may ask for: never far past the queue's bound (a block
// no larger than its room, but not so small that a nearly full queue takes
// bytes in dribbles), and within the conduit's input budget; 0 when the
// budget has no room.
uint32_t HLXPipeFile::Private::ReaderThread::allowedBlock() {
  const auto room = static_cast<uint32_t>(std::max(0, kMaxQueuedBytes - link->queued.load()));
  const uint32_t ask = std::clamp(room, kLeastReadBlock, kReadBlock);
  const int64_t allowed = link->share.room(ask);
  link->share.setHeldBack(allowed <= 0);
  return allowed <= 0 ? 0 : static_cast<uint32_t>(allowed);
}

// Queues a block read from h for the device's read().
bool HLXPipeFile::Private::ReaderThread::deliver(void* h, uint32_t got) {
  // Asked while the handle is surely open, before any of the peer's bytes
  // can be seen by a poll.
  uint32_t pid = 0;
  if (!knowsPeer && platform::pipePeerProcessId(h, &pid)) knowsPeer = true;
  TStr chunk(buffer, static_cast<int32_t>(got));
  if (!withDevice([&](Private& d) {
        d.lock.assertHeld();  // withDevice holds it
        if (pid != 0) d.peer.store(static_cast<int32_t>(pid), std::memory_order_release);
        d.queueChunk(std::move(chunk));
        if (!d.delivered) {
          d.delivered = true;
          d.mayTakeOver = d.direct;
        }
      })) {
    return false;
  }
  platform::alertProcess();  // a poll waiting in an alertable sleep has work
  return true;
}

// A read of h failed: waits for a client, ends the reader, or tries again.
bool HLXPipeFile::Private::ReaderThread::readFailed(void* h) {
  const uint32_t error = platform::lastError();
  if (error == platform::kErrorPipeListening) {
    // No client yet: wait for it in the system, so that its first bytes are
    // read the moment they come; close() ends the wait. A wait that fails
    // otherwise is retried after a pause, never in a spin.
    if (platform::connectNamedPipe(h) || platform::lastError() == platform::kErrorPipeConnected) {
      return true;
    }
    if (platform::lastError() != platform::kErrorInvalidHandle) platform::sleepEx(kRetryMs, false);
    return true;
  }
  if (error == platform::kErrorBrokenPipe || error == platform::kErrorInvalidHandle) {
    // The other end has gone (the handle is closed), or the handle is no
    // more (only forgotten). Unless a concurrent close() has taken it already.
    const bool broken = error == platform::kErrorBrokenPipe;
    withDevice([h, broken](Private& d) {
      d.lock.assertHeld();  // withDevice holds it
      if (d.handle.load() == h) d.dropHandle(h, broken);
    });
    return end(broken ? 0 : 1);
  }
  HLXBase::logError(TStr("pipe read returned false with error: %1").arg(error));
  platform::sleepEx(kRetryMs, false);
  return true;
}

uint32_t HLXPipeFile::pipeReadThread(void* link) {
  return Private::ReaderThread(static_cast<ReaderLink*>(link)).run();
}

void HLXPipeFile::Private::startReader(HLXPipeFile& owner) {
  link = Held<ReaderLink>::adopt(new ReaderLink);
  link->device = &owner;
  auto forThread = Held<ReaderLink>::retain(link.get());
  thread = platform::createThread(&HLXPipeFile::pipeReadThread, forThread.get(), &threadId);
  if (thread == nullptr) {
    link.reset();  // no reader: read() will always return 0
    return;
  }
  (void)forThread.take();  // the thread's now: pipeReadThread adopts it
}

void HLXPipeFile::Private::endReader() {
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
