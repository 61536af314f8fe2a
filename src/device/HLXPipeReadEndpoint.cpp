// The read endpoint: cuts the bytes of its device into lines, within the
// bounds on what it holds, and counts what it holds against its conduit's
// input budget.
#include "hlxpipe/device/HLXPipeEndpoint.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "device/input_budget.h"
#include "foundation/util/pass_clock.h"
#include "hlxpipe/device/HLXPipeFile.h"
#include "hlxpipe/foundation/TList.h"
#include "packet/line_memory.h"

namespace {
// What one device read asks for. Lines are cut and the bounds on what is
// held are checked once per read, so reads stay small while short lines
// come; inside a large line they take a whole block (what a device with a
// reader thread queues at once), so a long line comes in few reads.
constexpr int32_t kSmallRead = 4096;
constexpr int32_t kReadBlock = 64 * 1024;
// A line in progress that passes this many bytes is a large one: reads take
// whole blocks, and its buffer is sized for the last large line at once
// (see growTail).
constexpr int32_t kLargeLine = kReadBlock;
constexpr int32_t kReadWithFlag = kHLXPipeOpenRead | kHLXPipeOpenMark;
}  // namespace

// Defined here as well, so that the library exports them: a program that binds
// one to a reference (or takes its address) imports it from the DLL, and on
// Windows an inline member of an imported class exists nowhere else.
constexpr int32_t HLXPipeReadEndpoint::kDefaultMaxLineSize;
constexpr int32_t HLXPipeReadEndpoint::kMaxLinesAhead;
constexpr int32_t HLXPipeReadEndpoint::kMaxBytesAhead;

struct HLXPipeReadEndpoint::Private {
  TList<TStr> lines;       // complete lines, oldest first, without their "\n"
  int64_t lineBytes = 0;   // sum of the lengths of `lines`
  int32_t blankLines = 0;  // empty entries of `lines`
  TStr tail;               // bytes after the last "\n", waiting for the rest of their line
  int32_t maxLine = HLXPipeReadEndpoint::kDefaultMaxLineSize;
  // Inside a line that grew past maxLine: its bytes are dropped up to its "\n".
  bool discarding = false;
  int32_t overlong = 0;    // lines dropped for their length
  int64_t taken = 0;       // bytes taken from the device so far
  // Target of the device reads; made at the first drain, so that copies
  // of an endpoint (the conduit tables make them) cost no block, and made
  // the size of a whole block only once a large line comes.
  std::unique_ptr<char[]> buffer;
  int32_t bufferSize = 0;
  // The size of the last large line, as a guess for the next one: a
  // conversation of large packets assembles each in one buffer allocated
  // once, not in one that doubles and copies its way up. Only a number:
  // no memory is held between lines.
  int64_t largeHint = 0;
  // What this endpoint holds is counted in its device's share of the
  // conduit's input budget (input_budget.h): `charged` is what it has
  // added there, for the device `shareDevice`.
  hlxpipe::detail::InputShare* share = nullptr;
  HLXPipeIODevice* shareDevice = nullptr;
  int64_t charged = 0;
  // When a byte last came from the device (or the endpoint was made).
  uint64_t lastInputMs = hlxpipe::detail::passMs();

  [[nodiscard]] int64_t holding() const { return lineBytes + tail.length(); }
  // Brings the count in the device's share up to what is held now.
  void settle(HLXPipeIODevice* device) {
    if (device != shareDevice) {
      refund();
      shareDevice = device;
      share = hlxpipe::detail::inputShareOf(device);
    }
    const int64_t now = holding();
    if (share != nullptr && now != charged) {
      share->charge(now - charged);
      charged = now;
    }
  }
  // Takes back what was counted, before the device goes.
  void refund() {
    if (share != nullptr && charged != 0) share->charge(-charged);
    charged = 0;
    share = nullptr;
    shareDevice = nullptr;
  }

  void pushLine(TStr line) {
    if (line.isEmpty()) {
      // Blank lines do not stop the draining, so their number is bounded here.
      if (blankLines >= HLXPipeReadEndpoint::kMaxLinesAhead) return;
      ++blankLines;
    }
    lineBytes += line.length();
    lines.append(std::move(line));
  }
  TStr takeLine() {
    TStr line = lines.takeFirst();
    lineBytes -= line.length();
    if (line.isEmpty()) --blankLines;
    return line;
  }
  void clearLines() {
    lines.clear();
    lineBytes = 0;
    blankLines = 0;
  }
  // Holding this much, the endpoint leaves further bytes in the device.
  [[nodiscard]] bool full() const {
    return lines.count() - blankLines >= HLXPipeReadEndpoint::kMaxLinesAhead ||
           lineBytes >= HLXPipeReadEndpoint::kMaxBytesAhead;
  }
  // Drops the line being received: it has grown past the maximum.
  void refuseTail() {
    tail = TStr();  // gives its memory back, not only its length
    discarding = true;
    if (overlong < std::numeric_limits<int32_t>::max()) ++overlong;
  }
  // Makes room in the tail for a piece of added bytes. Until the line is
  // large the tail grows as a string does; past that it is sized once for
  // the last large line (within maxLine) and grows by doubling only beyond
  // that guess.
  void growTail(int64_t added) {
    const int64_t need = tail.length() + added;
    if (need <= kLargeLine || largeHint <= need) return;
    const int64_t hint = std::min<int64_t>(largeHint, maxLine);
    if (hint > need) tail.reserve(static_cast<int32_t>(hint));
  }
  // Adds a piece of the current line, unless that makes it too long. The
  // test comes before the append, so the tail never holds more than maxLine.
  void extend(const char* p, int32_t length) {
    if (discarding || length == 0) return;
    if (static_cast<int64_t>(tail.length()) + length > maxLine) {
      refuseTail();
      return;
    }
    growTail(length);
    const bool wasLarge = tail.length() >= hlxpipe::detail::kLargeLineBytes;
    tail.append(p, length);
    if (!wasLarge && tail.length() >= hlxpipe::detail::kLargeLineBytes) {
      hlxpipe::detail::noteLargePartialLine();
    }
  }
  // A "\n" arrived: the current line is complete (or its dropping ends).
  // The line takes the tail's buffer along, so a large line is never
  // copied here, and the endpoint keeps no large buffer once it is taken.
  void endLine() {
    if (discarding) {
      discarding = false;
      return;
    }
    // The guess follows the lines: a large line sets it, a small one
    // lets it go, so one large packet does not make every later line
    // reserve megabytes.
    largeHint = tail.length() > kLargeLine ? tail.length() + kReadBlock : 0;
    if (tail.length() >= hlxpipe::detail::kLargeLineBytes) hlxpipe::detail::noteLargeLine();
    pushLine(std::move(tail));
    tail = TStr();
  }
  // Cuts a block into lines. Only the new bytes are searched, and a long
  // line grows its tail by appending, so draining stays linear in the bytes.
  void cut(const char* data, int32_t length) {
    const char* p = data;
    const char* end = data + length;
    while (p < end) {
      const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = lf == nullptr ? end : lf;
      extend(p, static_cast<int32_t>(stop - p));
      if (lf == nullptr) break;
      endLine();
      p = lf + 1;
    }
  }
  // Reads the device block by block until it runs dry (true) or the lines
  // held reach the bounds (false: bytes may be left in the device). A line
  // being dropped for its length also ends the drain (false) once another
  // kMaxBytesAhead of it has been read and dropped, so that its refusal is
  // seen: a peer that writes faster than the drain reads would otherwise
  // have every byte of an endless line read and dropped in one drain,
  // before anyone learns of it.
  bool drain(HLXPipeIODevice& device) {
    const int64_t before = taken;
    int64_t droppedFrom = discarding ? taken : -1;
    while (!full()) {
      const int32_t ask = tail.length() >= kLargeLine ? kReadBlock : kSmallRead;
      if (bufferSize < ask) {
        buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(ask));
        bufferSize = ask;
      }
      const int32_t got = device.read(buffer.get(), ask);
      if (got > 0) {
        taken += got;
        lastInputMs = hlxpipe::detail::passMs();
        cut(buffer.get(), got);
        if (!discarding) {
          droppedFrom = -1;
        } else if (droppedFrom < 0) {
          droppedFrom = taken;
        } else if (taken - droppedFrom >= HLXPipeReadEndpoint::kMaxBytesAhead) {
          return false;
        }
      }
      if (got != ask) {
        // Held back by the conduit's budget, the peer is not silent.
        if (share != nullptr && share->heldBack()) lastInputMs = hlxpipe::detail::passMs();
        if (taken == before && tail.isEmpty()) hlxpipe::detail::noteQuietDrain();
        return true;
      }
    }
    return false;
  }
};

HLXPipeReadEndpoint::HLXPipeReadEndpoint(HLXPipeIODevice& device)
    : HLXPipeReadEndpoint(&device) {}

HLXPipeReadEndpoint::HLXPipeReadEndpoint(HLXPipeIODevice* device)
    : HLXPipeEndpoint(device, ReadMode), rd_(new Private) {}

HLXPipeReadEndpoint::HLXPipeReadEndpoint(const HLXPipeReadEndpoint& other)
    : HLXPipeEndpoint(other), rd_(new Private) {
  rd_->maxLine = other.rd_->maxLine;
}

HLXPipeReadEndpoint& HLXPipeReadEndpoint::operator=(const HLXPipeReadEndpoint& other) {
  rd_->refund();  // the old device may go; the lines kept count on the new one
  HLXPipeEndpoint::operator=(other);
  rd_->settle(device());
  setMaxLineSize(other.rd_->maxLine);
  return *this;
}

HLXPipeReadEndpoint& HLXPipeReadEndpoint::operator=(const HLXPipeEndpoint& other) {
  rd_->refund();
  HLXPipeEndpoint::operator=(other);
  rd_->settle(device());
  return *this;
}

HLXPipeReadEndpoint::~HLXPipeReadEndpoint() {
  rd_->refund();  // before the base lets the device go
  delete rd_;
}

void HLXPipeReadEndpoint::bufferData() {
  HLXPipeIODevice* dev = device();
  if (dev == nullptr) return;
  drainAll(*dev);
  rd_->settle(dev);
}

void HLXPipeReadEndpoint::drainAll(HLXPipeIODevice& dev) {
  if (!rd_->drain(dev) || rd_->tail.isEmpty() || !dev.atEnd()) return;
  // Nothing more can arrive, so whatever was queued before the device said
  // so is complete: take it, and the tail that is left is the last line.
  if (!rd_->drain(dev) || rd_->tail.isEmpty()) return;
  rd_->pushLine(std::move(rd_->tail));
  rd_->tail = TStr();
}

int64_t HLXPipeReadEndpoint::bytesTaken() const { return rd_->taken; }

int32_t HLXPipeReadEndpoint::bytesAvailable() {
  bufferData();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(rd_->lineBytes < kMax ? rd_->lineBytes : kMax);
}

bool HLXPipeReadEndpoint::canReadLine() {
  bufferData();
  return !rd_->lines.isEmpty();
}

TStr HLXPipeReadEndpoint::readLine() {
  // With a line held, the oldest is the answer whatever the device has; a
  // poll pass asks bytesAvailable (which drains) just before, so a second
  // drain here would only cost a device read per line.
  if (rd_->lines.isEmpty()) bufferData();
  if (rd_->lines.isEmpty()) return TStr();
  TStr line = rd_->takeLine();
  rd_->settle(device());
  return line;
}

TStr HLXPipeReadEndpoint::read() {
  bufferData();
  std::string joined;
  joined.reserve(static_cast<size_t>(rd_->lineBytes) + static_cast<size_t>(rd_->lines.count()));
  bool first = true;
  for (const TStr& line : rd_->lines) {
    if (!first) joined += '\n';
    joined.append(line.view());
    first = false;
  }
  rd_->clearLines();
  rd_->settle(device());
  return TStr(std::string_view(joined));
}

int32_t HLXPipeReadEndpoint::read(unsigned char* buffer, int32_t length) {
  HLXPipeIODevice* dev = device();
  return dev == nullptr ? 0 : dev->read(buffer, length);
}

bool HLXPipeReadEndpoint::operator==(const HLXPipeReadEndpoint& other) const {
  return HLXPipeEndpoint::operator==(other) && rd_->lines == other.rd_->lines &&
         rd_->tail == other.rd_->tail;
}

void HLXPipeReadEndpoint::setMaxLineSize(int32_t bytes) {
  rd_->maxLine = bytes < 1 ? 1 : bytes;
  if (!rd_->discarding && rd_->tail.length() > rd_->maxLine) rd_->refuseTail();
  rd_->settle(device());
}

int64_t HLXPipeReadEndpoint::heldBytes() const {
  const int64_t queued = rd_->share != nullptr ? rd_->share->held() - rd_->charged : 0;
  return rd_->holding() + queued;
}

int32_t HLXPipeReadEndpoint::partialLineBytes() const {
  return rd_->discarding ? 0 : rd_->tail.length();
}

int64_t HLXPipeReadEndpoint::msSinceInput() const {
  return static_cast<int64_t>(hlxpipe::detail::passMs() - rd_->lastInputMs);
}

void HLXPipeReadEndpoint::dropHeldInput() {
  rd_->clearLines();
  rd_->tail = TStr();
  rd_->discarding = false;
  rd_->settle(device());
  hlxpipe::detail::discardQueuedInput(device());
}

int32_t HLXPipeReadEndpoint::maxLineSize() const { return rd_->maxLine; }
int32_t HLXPipeReadEndpoint::overlongLines() const { return rd_->overlong; }

HLXPipeReadEndpoint HLXPipeReadEndpoint::fromFD(void* handle) {
  return HLXPipeReadEndpoint(HLXPipeFileFromFD(handle, kReadWithFlag));
}
