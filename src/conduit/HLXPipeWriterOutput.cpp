// One writer's output (writer_output.h): lines written at once or gathered
// into blocks, the flusher thread that writes the blocks as the peer reads,
// and the drop of a writer whose peer does not keep up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "foundation/util/pass_clock.h"
#include "conduit/writer_output.h"
#include "hlxpipe/foundation/HLXBase.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "platform/platform.h"

namespace platform = hlxpipe::platform;

namespace hlxpipe::detail {
namespace {

// A block takes lines until it holds this many bytes: one write then moves
// hundreds of small lines, and a pipe or socket buffer holds a few blocks.
constexpr size_t kBlockBytes = 64 * 1024;
// A one-way line at least this long goes out at once when nothing waits
// before it: its write costs little per byte, and a copy would cost more.
constexpr int32_t kDirectBytes = 16 * 1024;
// A rest of a line at least this long is queued in the line's own buffer
// (when its sender gives the line up) rather than copied into blocks.
constexpr size_t kOwnedBytes = kBlockBytes;
// How long a flusher with nothing to write waits for more before it ends.
constexpr int32_t kLingerMs = 500;
// While senders keep adding to a small block, the flusher lets them run
// for up to this many turns of the processor before it writes the block,
// and never once a turn passes without a new line.
constexpr int32_t kGatherTurns = 32;
constexpr size_t kGatherBytes = 16 * 1024;

// A sender that may wait queues up to this many bytes before it waits for
// room (a few blocks: the flusher never runs dry while the peer reads).
constexpr int32_t kFlowBytes = 1024 * 1024;

std::atomic<uint64_t> sLastOutputId{0};

TStr idleReason(int32_t timeoutMs, int64_t waiting) {
  return TStr("its peer has taken no queued bytes for %1 ms (%2 bytes waiting)")
      .arg(timeoutMs)
      .arg(waiting);
}

// Whether the system still holds the writer's last write, which closing its
// device now would cancel (Windows pipe ends keep one write pending).
bool lastWriteHeld(const HLXPipeWriteEndpoint& writer) {
  auto* file = dynamic_cast<HLXPipeFile*>(writer.device());
  return file != nullptr && platform::writeMayBePending(file->handle());
}

}  // namespace

WriterOutput::WriterOutput(int32_t key, const HLXPipeWriteEndpoint& writer,
                           std::shared_ptr<OutputShared> shared)
    : key_(key), id_(++sLastOutputId), writer_(writer), shared_(std::move(shared)) {}

WriterOutput::~WriterOutput() {
  if (thread_ != nullptr) (void)platform::closeHandle(thread_);
}

WriteOutcome WriterOutput::write(const char* data, int32_t length, bool urgent) {
  return writeLocked(data, length, urgent, nullptr);
}

WriteOutcome WriterOutput::write(TStr& line, bool urgent) {
  return writeLocked(line.data(), line.length(), urgent, &line);
}

// owner, when set, holds data (the whole line) and may be taken over.
WriteOutcome WriterOutput::writeLocked(const char* data, int32_t length, bool urgent, TStr* owner) {
  Hold hold(mutex_);
  if (dropped_) return WriteOutcome::kDropped;
  if (queue_.empty()) {
    // A one-way line would only be queued, and a peer that has gone would
    // show only in the flusher's write: the first line of a burst (no
    // flusher busy with the lines before it) asks first, so that its sender
    // hears of it now. Within a burst the flusher's writes find out.
    const bool burstStarts = !flushing_ || lingering_;
    if (!urgent && length < kDirectBytes && burstStarts && peerGone()) {
      dropLocked(TStr("its peer has gone"), true);
      return WriteOutcome::kDropped;
    }
  } else if (queuedBytes_ + length > flowBoundLocked() && !insidePass() &&
             !waitToQueue(hold, length)) {
    // A program's own send waits for room; a write inside a poll (an
    // answer, or what a facility sends) never does.
    return WriteOutcome::kDropped;
  }
  wrote_ = true;
  if (queue_.empty() && (urgent || length >= kDirectBytes)) {
    // Nothing waits before it: the line goes from the caller's buffer.
    const int32_t n = writer_.writeSome(data, length);
    if (n < 0) {
      dropLocked(TStr("its peer has gone"), true);
      return WriteOutcome::kDropped;
    }
    if (n >= length) return WriteOutcome::kTaken;
    data += n;
    length -= n;
  }
  if (!appendLocked(data, length, owner)) return WriteOutcome::kDropped;
  // A line someone waits for does not wait for the flusher to wake: it
  // takes every line queued before it in the same write.
  if (urgent && !writing_) {
    const int64_t before = queuedBytes_;
    if (!flushLocked()) {
      dropLocked(TStr("its peer has gone (%1 bytes were waiting)").arg(before), true);
      return WriteOutcome::kDropped;
    }
    if (queue_.empty()) return WriteOutcome::kTaken;
  }
  if (flushing_) {
    // Signalled once the lock is let go: a flusher woken while this thread
    // still holds it would only block on it again.
    const bool wake = lingering_;
    hold.unlock();
    if (wake) wake_.notify_one();
    return WriteOutcome::kQueued;
  }
  if (!startFlusherLocked()) {
    dropLocked(TStr("no thread could be started to write its queued output"), true);
    return WriteOutcome::kDropped;
  }
  return WriteOutcome::kQueued;
}

// Appends to the last block (never to one the flusher is writing), or to a
// new one. A large rest of a line whose owner gives it up becomes a block of
// its own in the line's buffer, so that the payload is not copied once more
// on its way out. False when the byte limit drops the writer.
bool WriterOutput::appendLocked(const char* data, int32_t length, TStr* owner) {
  const int32_t limit = shared_->maxQueuedBytes.load(std::memory_order_relaxed);
  if (limit > 0 && queuedBytes_ + length > limit) {
    dropLocked(TStr("its queue of unread output would pass %1 bytes").arg(limit), true);
    return false;
  }
  const auto size = static_cast<size_t>(length);
  if (owner != nullptr && size >= kOwnedBytes) {
    // What was written of it already (from its front, only ever into an
    // empty queue) counts as sent.
    const auto sent = static_cast<size_t>(data - owner->data());
    if (queue_.empty()) frontSent_ = sent;
    queue_.push_back(Block{std::string(std::move(*owner)), platform::monotonicMs()});
    queuedBytes_ += length;
    appended_.store(appended_.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
    return true;
  }
  const bool backInFlight = writing_ && queue_.size() == 1;
  if (queue_.empty() || backInFlight || queue_.back().bytes.size() + size > kBlockBytes) {
    Block block{std::move(spare_), platform::monotonicMs()};
    spare_ = std::string();
    block.bytes.clear();
    block.bytes.reserve(std::max(kBlockBytes, size));
    queue_.push_back(std::move(block));
  }
  queue_.back().bytes.append(data, size);
  queuedBytes_ += length;
  appended_.store(appended_.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
  return true;
}

// The queue a sender that may wait fills before it waits: the flow bound,
// or the byte limit when that is smaller (such a sender is slowed, never
// dropped for bytes).
int32_t WriterOutput::flowBoundLocked() const {
  const int32_t limit = shared_->maxQueuedBytes.load(std::memory_order_relaxed);
  return limit > 0 && limit < kFlowBytes ? limit : kFlowBytes;
}

// How long the peer has taken none of the queued bytes (the queue is not
// empty): since the last bytes it took, or since the oldest block came.
int64_t WriterOutput::idleMsLocked(uint64_t now) const {
  const uint64_t since = std::max(queue_.front().queuedAt, lastTakenAt_);
  return now > since ? static_cast<int64_t>(now - since) : 0;
}

// Whether the writer's peer has gone, as far as the system tells without
// writing (a named pipe client's server has closed or died).
bool WriterOutput::peerGone() {
  auto* file = dynamic_cast<HLXPipeFile*>(writer_.device());
  return file != nullptr && platform::pipePeerClosed(file->handle());
}

// Flow control: waits until the queue has room for length more bytes, or
// is empty. Woken by the flusher as its writes bring the queue down to half
// the bound (not at each write, so that the sender then queues a good part
// of a bound at once), and by a drop. The slices only bound the wait for a
// peer that takes nothing: past the write time-out the writer is dropped
// here, should the flusher not have done so. False when it was dropped.
bool WriterOutput::waitToQueue(Hold& hold, int32_t length) {
  const int32_t bound = flowBoundLocked();
  const int64_t resumeAt = bound / 2;
  const auto ready = [&] {
    return dropped_ || queue_.empty() ||
           (queuedBytes_ <= resumeAt && queuedBytes_ + length <= bound);
  };
  ++roomWaiters_;
  while (!ready()) {
    const int32_t timeout = shared_->writeTimeoutMs.load(std::memory_order_relaxed);
    int64_t sliceMs = 1000;
    if (timeout > 0) {
      const int64_t idle = idleMsLocked(platform::monotonicMs());
      if (idle >= timeout) {
        dropLocked(idleReason(timeout, queuedBytes_), true);
        break;
      }
      sliceMs = std::min<int64_t>(sliceMs, timeout - idle);
    }
    (void)room_.wait_for(hold, std::chrono::milliseconds(sliceMs), ready);
  }
  --roomWaiters_;
  return !dropped_;
}

bool WriterOutput::startFlusherLocked() {
  auto* self = new std::shared_ptr<WriterOutput>(shared_from_this());
  void* thread = platform::createThread(&WriterOutput::flushThread, self, nullptr);
  if (thread == nullptr) {
    delete self;
    return false;
  }
  // The flusher before it has ended or is ending (it cleared flushing_
  // under this lock); its handle is only let go.
  if (thread_ != nullptr) (void)platform::closeHandle(thread_);
  thread_ = thread;
  flushing_ = true;
  return true;
}

uint32_t WriterOutput::flushThread(void* argument) {
  std::unique_ptr<std::shared_ptr<WriterOutput>> self(
      static_cast<std::shared_ptr<WriterOutput>*>(argument));
  (*self)->flushLoop();
  return 0;
}

// Writes the queue block by block as the pipe takes it, each write outside
// the lock so that senders go on appending meanwhile; waits for room when
// the pipe is full, and for more lines (a while) when the queue is empty.
void WriterOutput::flushLoop() {
  Hold hold(mutex_);
  RoomPause roomPause;
  for (;;) {
    if (dropped_) break;
    if (queue_.empty()) {
      roomPause.waited(false);
      if (closeWhenEmpty_) {
        closeAfterLastWrite(hold);
        break;
      }
      if (!waitForWork(hold)) break;
      continue;
    }
    gather(hold);
    if (dropped_ || queue_.empty()) continue;
    bool full = false;
    bool tookNone = false;
    if (!writeFront(hold, full, tookNone)) break;
    bool pause = roomPause.wrote(tookNone);
    if (!full) continue;
    if (!waitForRoom(hold, pause)) break;
    roomPause.waited(pause);
  }
  // Decided and marked under one hold of the lock: a sender that finds
  // flushing_ set can count on this thread to see its lines.
  flushing_ = false;
  lingering_ = false;
  std::string().swap(spare_);
}

// A stream of small lines would otherwise go out a few lines per write, as
// fast as the flusher writes; each write costs the peer as much as the
// sender. While the last block is small and grows from one turn to the
// next, it waits a turn; the first turn without a new line ends the wait.
void WriterOutput::gather(Hold& hold) {
  if (queue_.size() != 1 || frontSent_ != 0 || left_ || finishing_) return;
  if (queue_.front().bytes.size() >= kGatherBytes) return;
  // Watched without the lock, so that the senders never wait for it here.
  uint64_t seen = appended_.load(std::memory_order_relaxed);
  hold.unlock();
  for (int32_t turn = 0; turn < kGatherTurns; ++turn) {
    std::this_thread::yield();
    const uint64_t now = appended_.load(std::memory_order_relaxed);
    if (now == seen || now - seen >= kGatherBytes) break;
    seen = now;
  }
  hold.lock();
}

// Closes the device of a writer that has left, once its last write has
// gone: a write the system still holds would be cancelled by the close, so
// the close waits for it first, within the write bound.
void WriterOutput::closeAfterLastWrite(Hold& hold) {
  if (lastWriteHeld(writer_)) {
    const int32_t bound = shared_->writeTimeoutMs.load(std::memory_order_relaxed);
    hold.unlock();
    (void)writer_.waitWritable(bound > 0 ? bound : 1000);
    hold.lock();
  }
  if (!dropped_) writer_.close();
}

// Waits for lines while nothing is queued; false when the flusher should end
// (nothing came within the linger time, or the output is done).
bool WriterOutput::waitForWork(Hold& hold) {
  if (left_ || finishing_) return false;
  lingering_ = true;
  const bool more = wake_.wait_for(hold, std::chrono::milliseconds(kLingerMs), [this] {
    return !queue_.empty() || dropped_ || left_ || finishing_;
  });
  lingering_ = false;
  return more;
}

// One write of what is left of the front block, made outside the lock.
// False when the writer was dropped (by this write failing, or meanwhile).
bool WriterOutput::writeFront(Hold& hold, bool& full, bool& tookNone) {
  const Block& front = queue_.front();
  const char* data = front.bytes.data() + frontSent_;
  const auto rest = static_cast<int32_t>(front.bytes.size() - frontSent_);
  const int64_t before = queuedBytes_;
  writing_ = true;
  hold.unlock();
  const int32_t n = writer_.writeSome(data, rest);
  hold.lock();
  writing_ = false;
  if (dropped_) {
    freeQueueLocked();  // the block this write used was kept for it
    return false;
  }
  if (n < 0) {
    dropLocked(TStr("its peer has gone (%1 bytes were waiting)").arg(before), true);
    return false;
  }
  consumedLocked(n);
  full = n < rest;
  tookNone = n == 0;
  return true;
}

// Waits outside the lock, up to one slice, for the pipe to have room; drops
// the writer when its peer has taken none of the waiting bytes for the
// write time-out (a peer that reads slowly is not dropped).
// pause asks for a short pause first; it returns what the wait said.
bool WriterOutput::waitForRoom(Hold& hold, bool& pause) {
  constexpr int32_t kFlushSliceMs = 50;
  const int32_t bound = shared_->writeTimeoutMs.load(std::memory_order_relaxed);
  const int64_t age = idleMsLocked(platform::monotonicMs());
  if (bound > 0 && age >= bound) {
    dropLocked(idleReason(bound, queuedBytes_), true);
    return false;
  }
  int32_t waitMs = kFlushSliceMs;
  if (bound > 0 && bound - age < waitMs) waitMs = static_cast<int32_t>(bound - age);
  const bool pauseFirst = pause;
  hold.unlock();
  if (pauseFirst) platform::sleepEx(2, false);
  pause = writer_.waitWritable(waitMs);
  hold.lock();
  return true;
}

// Writes from the front of the queue what the pipe takes now, on the
// calling thread (never while the flusher writes). False when the device
// failed.
bool WriterOutput::flushLocked() {
  while (!queue_.empty()) {
    const Block& front = queue_.front();
    const auto rest = static_cast<int32_t>(front.bytes.size() - frontSent_);
    const int32_t n = writer_.writeSome(front.bytes.data() + frontSent_, rest);
    if (n < 0) return false;
    consumedLocked(n);
    if (n < rest) return true;  // the pipe is full again
  }
  return true;
}

// n bytes of the front block went; a block that has gone whole leaves the
// queue, and its buffer is kept for the next block.
void WriterOutput::consumedLocked(int32_t n) {
  if (n <= 0) return;
  lastTakenAt_ = platform::monotonicMs();
  queuedBytes_ -= n;
  frontSent_ += static_cast<size_t>(n);
  if (roomWaiters_ > 0 && queuedBytes_ <= flowBoundLocked() / 2) room_.notify_all();
  Block& front = queue_.front();
  if (frontSent_ < front.bytes.size()) return;
  if (front.bytes.capacity() <= kBlockBytes && spare_.capacity() < front.bytes.capacity()) {
    spare_.swap(front.bytes);
  }
  queue_.pop_front();
  frontSent_ = 0;
}

// Gives the memory back, not only the bytes; a block the flusher is writing
// stays until its write returns.
void WriterOutput::freeQueueLocked() {
  if (writing_) {
    while (queue_.size() > 1) queue_.pop_back();
    queuedBytes_ = static_cast<int64_t>(queue_.front().bytes.size() - frontSent_);
    return;
  }
  std::deque<Block>().swap(queue_);
  std::string().swap(spare_);
  frontSent_ = 0;
  queuedBytes_ = 0;
}

// Frees the queue and closes the device (a flusher waiting on it wakes);
// unless the writer has left its conduit already, its key is recorded for
// dropFailedWriters.
void WriterOutput::dropLocked(const TStr& reason, bool record) {
  dropped_ = true;
  freeQueueLocked();
  writer_.close();
  wake_.notify_all();
  room_.notify_all();
  if (abandoned_) return;
  if (left_) {
    HLXBase::logError(
        TStr("Gave up the output of writer %1, which had left: %2").arg(key_).arg(reason));
    return;
  }
  HLXBase::logError(TStr("Dropped writer %1: %2; its connection is closed and its sessions end")
                        .arg(key_)
                        .arg(reason));
  if (record) shared_->record(DroppedWriter{key_, id_});
}

bool WriterOutput::retire(bool closeAfter) {
  std::lock_guard<OutputMutex> hold(mutex_);
  left_ = true;
  wake_.notify_all();  // a lingering flusher ends now, or closes
  if (dropped_ || !wrote_) return false;
  // Also with nothing queued when the system still holds the last write:
  // the flusher closes only once it has gone.
  if (queue_.empty() && !(closeAfter && lastWriteHeld(writer_))) return false;
  closeWhenEmpty_ = closeAfter;
  return flushing_ || startFlusherLocked();
}

bool WriterOutput::flushing() {
  std::lock_guard<OutputMutex> hold(mutex_);
  return flushing_;
}

void WriterOutput::finish(int32_t boundMs) {
  void* thread = nullptr;
  {
    std::lock_guard<OutputMutex> hold(mutex_);
    finishing_ = true;
    wake_.notify_all();
    if (!flushing_) return;
    thread = thread_;
  }
  if (platform::waitForThread(thread, static_cast<uint32_t>(boundMs)) != platform::kWaitTimeout) {
    return;
  }
  {
    std::lock_guard<OutputMutex> hold(mutex_);
    abandoned_ = true;
    if (!dropped_) dropLocked(TStr(), false);
  }
  // It sees the drop once its wait (at most one slice) or write returns.
  (void)platform::waitForThread(thread, 200);
}

}  // namespace hlxpipe::detail
