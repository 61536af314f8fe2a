// One writer's output (writer_output.h): lines written at once or gathered
// into blocks, the queue they wait in, and the drop of a writer whose peer
// does not keep up. The flusher thread is in HLXPipeWriterFlusher.cpp.
#include <algorithm>
#include <atomic>
#include <chrono>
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

// A sender that may wait queues up to this many bytes before it waits for
// room (a few blocks: the flusher never runs dry while the peer reads).
constexpr int32_t kFlowBytes = 1024 * 1024;

std::atomic<uint64_t> sLastOutputId{0};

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
  if (!admitLocked(hold, length, urgent)) return WriteOutcome::kDropped;
  wrote_ = true;
  Bytes rest{data, length};
  if (queue_.empty() && (urgent || length >= kDirectBytes)) {
    // Nothing waits before it: the line goes from the caller's buffer.
    if (writeStep(rest).failed()) {
      dropLocked(TStr("its peer has gone"));
      return WriteOutcome::kDropped;
    }
    if (rest.length == 0) return WriteOutcome::kTaken;
  }
  if (!appendLocked(rest, owner)) return WriteOutcome::kDropped;
  return handOnLocked(hold, urgent);
}

// Whether a line of length bytes may go on: false when the writer has been
// dropped (before, or now). A sender that may wait finds room here first.
bool WriterOutput::admitLocked(Hold& hold, int32_t length, bool urgent) {
  if (life_ == Life::kDropped) return false;
  if (queue_.empty()) {
    // A one-way line would only be queued, and a peer that has gone would
    // show only in the flusher's write: the first line of a burst (no
    // flusher busy with the lines before it) asks first, so that its sender
    // hears of it now. Within a burst the flusher's writes find out.
    const bool burstStarts = flusher_ == Flusher::kNone || flusher_ == Flusher::kLingering;
    if (!urgent && length < kDirectBytes && burstStarts && peerGone()) {
      dropLocked(TStr("its peer has gone"));
      return false;
    }
    return true;
  }
  // A program's own send waits for room; a write inside a poll (an answer,
  // or what a facility sends) never does.
  if (queuedBytes_ + length > flowBoundLocked() && !insidePass()) return waitToQueue(hold, length);
  return true;
}

// The line is queued: a line someone waits for goes out now, with every
// line queued before it; otherwise the flusher is woken, or started.
WriteOutcome WriterOutput::handOnLocked(Hold& hold, bool urgent) {
  // It does not wait for the flusher to wake: it takes every line queued
  // before it in the same write.
  if (urgent && flusher_ != Flusher::kWriting) {
    const int64_t before = queuedBytes_;
    if (!flushLocked()) {
      dropLocked(goneReason(before));
      return WriteOutcome::kDropped;
    }
    if (queue_.empty()) return WriteOutcome::kTaken;
  }
  if (flusher_ != Flusher::kNone) {
    // Signalled once the lock is let go: a flusher woken while this thread
    // still holds it would only block on it again.
    const bool wake = flusher_ == Flusher::kLingering;
    hold.unlock();
    if (wake) wake_.notify_one();
    return WriteOutcome::kQueued;
  }
  if (!startFlusherLocked()) {
    dropLocked(TStr("no thread could be started to write its queued output"));
    return WriteOutcome::kDropped;
  }
  return WriteOutcome::kQueued;
}

// Appends to the last block (never to one the flusher is writing), or to a
// new one. A large rest of a line whose owner gives it up becomes a block of
// its own in the line's buffer, so that the payload is not copied once more
// on its way out. False when the byte limit drops the writer.
bool WriterOutput::appendLocked(Bytes bytes, TStr* owner) {
  const int32_t limit = shared_->maxQueuedBytes.load(std::memory_order_relaxed);
  if (limit > 0 && queuedBytes_ + bytes.length > limit) {
    dropLocked(TStr("its queue of unread output would pass %1 bytes").arg(limit));
    return false;
  }
  const auto size = static_cast<size_t>(bytes.length);
  if (owner != nullptr && size >= kOwnedBytes) {
    // What was written of it already (from its front, only ever into an
    // empty queue) counts as sent.
    const auto sent = static_cast<size_t>(bytes.data - owner->data());
    if (queue_.empty()) frontSent_ = sent;
    queue_.push_back(Block{std::string(std::move(*owner)), platform::monotonicMs()});
  } else {
    const bool backInFlight = flusher_ == Flusher::kWriting && queue_.size() == 1;
    if (queue_.empty() || backInFlight || queue_.back().bytes.size() + size > kBlockBytes) {
      Block block{std::move(spare_), platform::monotonicMs()};
      spare_ = std::string();
      block.bytes.clear();
      block.bytes.reserve(std::max(kBlockBytes, size));
      queue_.push_back(std::move(block));
    }
    queue_.back().bytes.append(bytes.data, size);
  }
  queuedBytes_ += bytes.length;
  appended_.store(appended_.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
  return true;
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
    return life_ == Life::kDropped || queue_.empty() ||
           (queuedBytes_ <= resumeAt && queuedBytes_ + length <= bound);
  };
  ++roomWaiters_;
  while (!ready()) {
    const int32_t timeout = shared_->writeTimeoutMs.load(std::memory_order_relaxed);
    int64_t sliceMs = kUnboundedWriteSliceMs;
    if (timeout > 0) {
      const int64_t idle = idleMsLocked(platform::monotonicMs());
      if (idle >= timeout) {
        dropLocked(idleReason(timeout, queuedBytes_));
        break;
      }
      sliceMs = std::min<int64_t>(sliceMs, timeout - idle);
    }
    (void)room_.wait_for(hold, std::chrono::milliseconds(sliceMs), ready);
  }
  --roomWaiters_;
  return life_ != Life::kDropped;
}

// The one write every path makes (a line from its sender's buffer, the
// queue's front on the calling thread or on the flusher's): what the device
// takes now of bytes, which it then cuts from their front. It touches only
// the device, so the flusher calls it without the lock.
WriterOutput::WriteStep WriterOutput::writeStep(Bytes& bytes) {
  const int32_t n = writer_.writeSome(bytes.data, bytes.length);
  if (n < 0) return WriteStep{WriteStep::Result::kFailed, 0};
  const int32_t taken = std::min(n, bytes.length);
  bytes.data += taken;
  bytes.length -= taken;
  if (bytes.length == 0) return WriteStep{WriteStep::Result::kAll, taken};
  return WriteStep{taken == 0 ? WriteStep::Result::kNone : WriteStep::Result::kPart, taken};
}

// What is left to write of the front block (the queue is not empty).
WriterOutput::Bytes WriterOutput::frontLocked() const {
  const Block& front = queue_.front();
  return Bytes{front.bytes.data() + frontSent_,
               static_cast<int32_t>(front.bytes.size() - frontSent_)};
}

// Writes from the front of the queue what the pipe takes now, on the
// calling thread (never while the flusher writes). False when the device
// failed.
bool WriterOutput::flushLocked() {
  while (!queue_.empty()) {
    Bytes rest = frontLocked();
    const WriteStep step = writeStep(rest);
    if (step.failed()) return false;
    consumedLocked(step.taken);
    if (step.full()) return true;  // the pipe is full again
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
  if (flusher_ == Flusher::kWriting) {
    while (queue_.size() > 1) queue_.pop_back();
    queuedBytes_ = static_cast<int64_t>(queue_.front().bytes.size() - frontSent_);
    return;
  }
  std::deque<Block>().swap(queue_);
  std::string().swap(spare_);
  frontSent_ = 0;
  queuedBytes_ = 0;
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

// Whether the system still holds the writer's last write, which closing its
// device now would cancel (Windows pipe ends keep one write pending).
bool WriterOutput::lastWriteHeld() {
  auto* file = dynamic_cast<HLXPipeFile*>(writer_.device());
  return file != nullptr && platform::writeMayBePending(file->handle());
}

TStr WriterOutput::idleReason(int32_t timeoutMs, int64_t waiting) {
  return TStr("its peer has taken no queued bytes for %1 ms (%2 bytes waiting)")
      .arg(timeoutMs)
      .arg(waiting);
}

TStr WriterOutput::goneReason(int64_t waiting) {
  return TStr("its peer has gone (%1 bytes were waiting)").arg(waiting);
}

// ---------------------------------------------------------------- lifecycle

// Every change of life_, with what it asks of the threads that wait: a
// lingering flusher ends, closes or stops at once, and a drop frees the
// queue, closes the device and wakes the senders waiting for room. False
// (and nothing done) for an output dropped already.
bool WriterOutput::moveLocked(Life next) {
  if (life_ == Life::kDropped) return false;
  life_ = next;
  if (next == Life::kDropped) {
    freeQueueLocked();
    writer_.close();
    room_.notify_all();
  }
  wake_.notify_all();
  return true;
}

// Drops the writer; unless it has left its conduit already, its key is
// recorded for dropFailedWriters.
void WriterOutput::dropLocked(const TStr& reason) {
  const bool left = leftLocked();
  if (!moveLocked(Life::kDropped)) return;
  if (left) {
    HLXBase::logError(
        TStr("Gave up the output of writer %1, which had left: %2").arg(key_).arg(reason));
    return;
  }
  HLXBase::logError(TStr("Dropped writer %1: %2; its connection is closed and its sessions end")
                        .arg(key_)
                        .arg(reason));
  shared_->record(DroppedWriter{key_, id_});
}

bool WriterOutput::retire(bool closeAfter) {
  std::lock_guard<OutputMutex> hold(mutex_);
  // A lingering flusher ends now (or closes, below).
  if (!moveLocked(Life::kLeft) || !wrote_) return false;
  // Also with nothing queued when the system still holds the last write:
  // the flusher closes only once it has gone.
  if (queue_.empty() && !(closeAfter && lastWriteHeld())) return false;
  // Without a flusher the output stays kLeft: its caller closes the device.
  if (flusher_ == Flusher::kNone && !startFlusherLocked()) return false;
  if (closeAfter) (void)moveLocked(Life::kLeftToClose);
  return true;
}

bool WriterOutput::flushing() {
  std::lock_guard<OutputMutex> hold(mutex_);
  return flusher_ != Flusher::kNone;
}

void WriterOutput::finish(int32_t boundMs) {
  void* thread = nullptr;
  {
    std::lock_guard<OutputMutex> hold(mutex_);
    // An output that has left already no longer waits for more lines.
    if (life_ == Life::kOpen) (void)moveLocked(Life::kFinishing);
    if (flusher_ == Flusher::kNone) return;
    thread = thread_;
  }
  if (platform::waitForThread(thread, static_cast<uint32_t>(boundMs)) != platform::kWaitTimeout) {
    return;
  }
  {
    // The conduit is gone: what is left goes unrecorded and unlogged.
    std::lock_guard<OutputMutex> hold(mutex_);
    (void)moveLocked(Life::kDropped);
  }
  // It sees the drop once its wait (at most one slice) or write returns.
  (void)platform::waitForThread(thread, 200);
}

}  // namespace hlxpipe::detail
