// The output side of a conduit: one queue per writer, so that a peer that
// stops reading never holds up the thread that writes to it, the conduit
// lock, or any other writer.
//
// A line that someone waits for goes straight out on the calling thread
// when the pipe takes all of it (no copy, no thread); one-way lines are
// gathered into blocks that a flusher thread writes, one write per block
// (writer_output.h). Whatever the pipe does not take at once waits in the
// writer's queue, and the flusher hands it on in order as the peer reads;
// later lines of that writer queue behind it. A program's own send (one
// made outside every poll of this thread) is slowed instead once its
// writer's queue passes the flow bound: it waits for room, woken as the
// peer reads. Writes made inside a poll (answers, and whatever a facility
// sends) never wait. A writer whose peer takes no queued bytes for the
// conduit's write time-out, or whose queue passes the byte limit, is
// dropped: its queue is freed, its device closed, one line logged, and its
// key recorded for HLXPipeConduit::dropFailedWriters, which ends its
// sessions outside every write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "hlxpipe/foundation/TStr.h"
#include "hlxpipe/device/HLXPipeEndpoint.h"

namespace hlxpipe::detail {

// The defaults of HLXPipeConduit::writeTimeout and maxQueuedOutput.
inline constexpr int32_t kDefaultWriteTimeoutMs = 5000;
inline constexpr int32_t kDefaultMaxQueuedOutput = 64 * 1024 * 1024;
// How long a wait on a writer lasts where no write time-out bounds it (a
// time-out of 0): long enough for a slow peer, short enough to re-check.
inline constexpr int32_t kUnboundedWriteSliceMs = 1000;

// What HLXPipeConduit::writeLine made of one line; send turns it into the
// result code it returns.
enum class LineResult : uint8_t {
  kWritten,        // at least one writer took it (sent or queued)
  kNoWriter,       // the conduit has no writer: nothing went out
  kUnknownWriter,  // the key names no writer
  kWriterDropped,  // its writer (every writer, for a line to all) has been dropped
};

class WriterOutput;

// A writer dropped for passing a bound; id tells it from a later writer of
// the same key.
struct DroppedWriter {
  int32_t key;
  uint64_t id;
};

// The bounds of one conduit and the writers it has dropped; shared with the
// flusher threads, which may outlive the conduit by a moment.
struct OutputShared {
  std::atomic<int32_t> writeTimeoutMs{kDefaultWriteTimeoutMs};  // 0: no time bound
  std::atomic<int32_t> maxQueuedBytes{kDefaultMaxQueuedOutput}; // 0: no byte limit
  std::atomic<bool> anyDropped{false};  // a cheap test for every poll
  std::mutex mutex;                     // a leaf lock
  std::vector<DroppedWriter> dropped;   // guarded by mutex

  void record(const DroppedWriter& writer);
  std::vector<DroppedWriter> take();
};

enum class WriteOutcome {
  kTaken,    // the pipe took the whole line
  kQueued,   // the rest waits in the writer's queue
  kDropped,  // the writer has been dropped (now or before); nothing written
};

// Writes one line to a writer's output, behind what is queued. urgent: its
// sender or receiver waits for it (a request or an answer), so it goes out
// on this thread when it can; other lines may be left to the flusher.
// Outside a poll of the calling thread the caller is held until the queue
// has room (flow control); inside one a queue past the byte limit drops
// the writer instead.
WriteOutcome writeToOutput(WriterOutput& output, const TStr& line, bool urgent);
// The same for the one writer of a line: a large line's buffer may be
// queued as it is (the line is then left empty).
WriteOutcome writeToOutput(WriterOutput& output, TStr& line, bool urgent);

// The outputs of one conduit's writers, by writer key. Every member but the
// destructor and shared() is called with the conduit lock held.
class OutputTable {
 public:
  OutputTable();
  // Gives queued output a bounded time to go (the write time-out; a
  // second when there is none), then abandons what is left.
  ~OutputTable();
  OutputTable(const OutputTable&) = delete;
  OutputTable& operator=(const OutputTable&) = delete;

  // The output of the writer stored under key; made on first use, and made
  // anew when the key now holds another device.
  std::shared_ptr<WriterOutput> outputFor(int32_t key, const HLXPipeWriteEndpoint& writer);
  // The writer of key leaves the conduit's table. True when its output has
  // bytes still queued and takes over closing the device once they have
  // gone (or its bound has run out); false when the caller closes it now.
  bool retire(int32_t key, const HLXPipeWriteEndpoint& writer);
  // Forgets the output of key when it is the dropped writer's; false when
  // the key has another writer by now (or none).
  bool forget(const DroppedWriter& writer);

  OutputShared& shared() { return *shared_; }

 private:
  void pruneRetiring();

  std::shared_ptr<OutputShared> shared_;
  std::unordered_map<int32_t, std::shared_ptr<WriterOutput>> live_;
  // Outputs of writers that left the table while bytes were queued.
  std::vector<std::shared_ptr<WriterOutput>> retiring_;
};

}  // namespace hlxpipe::detail
