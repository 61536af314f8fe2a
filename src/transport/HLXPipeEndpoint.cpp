// Endpoints over shared devices: the base with its device share, the read
// endpoint that cuts lines, and the write endpoint that writes and flushes.
#include "hlxpipe/transport/HLXPipeEndpoint.h"

#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "hlxpipe/foundation/TList.h"
#include "hlxpipe/transport/HLXPipeFile.h"

namespace {
constexpr int32_t kReadBlock = 4096;
constexpr int32_t kReadWithFlag = kHLXPipeOpenRead | 0x10;
constexpr int32_t kWriteAppend = kHLXPipeOpenWrite | kHLXPipeOpenAppend;
}  // namespace

// ---------------------------------------------------------------- HLXPipeEndpoint

struct HLXPipeEndpoint::Private {
  HLXPipeIODevice* device = nullptr;  // holds one reference while set
  EndpointMode mode = NoMode;
};

HLXPipeEndpoint::HLXPipeEndpoint() : d_(new Private) {}

HLXPipeEndpoint::HLXPipeEndpoint(HLXPipeIODevice& device, EndpointMode mode)
    : HLXPipeEndpoint(&device, mode) {}

HLXPipeEndpoint::HLXPipeEndpoint(HLXPipeIODevice* device, EndpointMode mode)
    : d_(new Private{device, mode}) {
  if (device != nullptr) device->reference();
}

HLXPipeEndpoint::HLXPipeEndpoint(const HLXPipeEndpoint& other)
    : HLXPipeEndpoint(other.d_->device, other.d_->mode) {}

HLXPipeEndpoint& HLXPipeEndpoint::operator=(const HLXPipeEndpoint& other) {
  HLXPipeBase::operator=(other);
  // Take the new reference first: the old and new device may be the same.
  HLXPipeIODevice* incoming = other.d_->device;
  if (incoming != nullptr) incoming->reference();
  HLXPipeIODevice* old = d_->device;
  d_->device = incoming;
  d_->mode = other.d_->mode;
  if (old != nullptr) old->dereference();
  return *this;
}

HLXPipeEndpoint::~HLXPipeEndpoint() {
  if (d_->device != nullptr) d_->device->dereference();
  delete d_;
}

HLXPipeIODevice* HLXPipeEndpoint::device() const { return d_->device; }
HLXPipeEndpoint::EndpointMode HLXPipeEndpoint::mode() const { return d_->mode; }
bool HLXPipeEndpoint::isValid() const { return d_->device != nullptr; }
bool HLXPipeEndpoint::isOpen() const { return d_->device != nullptr && d_->device->isOpen(); }

void HLXPipeEndpoint::close() {
  if (d_->device != nullptr) d_->device->close();
}

bool HLXPipeEndpoint::operator==(const HLXPipeEndpoint& other) const {
  return d_->device == other.d_->device && d_->mode == other.d_->mode;
}

HLXPipeEndpoint HLXPipeEndpoint::fromFD(void* handle, int32_t mode) {
  HLXPipeFile* file = HLXPipeFileFromFD(handle, mode);
  if ((mode & kHLXPipeOpenRead) != 0) return HLXPipeEndpoint(file, ReadMode);
  if ((mode & kHLXPipeOpenWrite) != 0) return HLXPipeEndpoint(file, WriteMode);
  HLXBase::logError(TStr("Could not determine Endpoint to use for mode ") + TStr::number(mode));
  delete file;  // nobody took it; the handle stays open (closeOnDestroy is false)
  return HLXPipeEndpoint();
}

// ---------------------------------------------------------------- HLXPipeReadEndpoint

struct HLXPipeReadEndpoint::Private {
  TList<TStr> lines;       // complete lines, oldest first, without their "\n"
  int64_t lineBytes = 0;   // sum of the lengths of `lines`
  TStr tail;               // bytes after the last "\n", waiting for the rest of their line
  char buffer[kReadBlock]; // target of the device reads

  void pushLine(TStr line) {
    lineBytes += line.length();
    lines.append(std::move(line));
  }
  TStr takeLine() {
    TStr line = lines.takeFirst();
    lineBytes -= line.length();
    return line;
  }
  // Cuts a block into lines. Only the new bytes are searched, and a long
  // line grows its tail by appending, so draining stays linear in the bytes.
  void cut(const char* data, int32_t length) {
    const char* p = data;
    const char* end = data + length;
    while (p < end) {
      const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (lf == nullptr) break;
      const auto piece = static_cast<int32_t>(lf - p);
      if (tail.isEmpty()) {
        pushLine(TStr(p, piece));
      } else {
        tail.append(p, piece);
        pushLine(std::move(tail));
        tail = TStr();
      }
      p = lf + 1;
    }
    if (p < end) tail.append(p, static_cast<int32_t>(end - p));
  }
  void drain(HLXPipeIODevice& device) {
    for (;;) {
      const int32_t got = device.read(buffer, kReadBlock);
      if (got > 0) cut(buffer, got);
      if (got != kReadBlock) return;
    }
  }
};

HLXPipeReadEndpoint::HLXPipeReadEndpoint(HLXPipeIODevice& device)
    : HLXPipeReadEndpoint(&device) {}

HLXPipeReadEndpoint::HLXPipeReadEndpoint(HLXPipeIODevice* device)
    : HLXPipeEndpoint(device, ReadMode), rd_(new Private) {}

HLXPipeReadEndpoint::HLXPipeReadEndpoint(const HLXPipeReadEndpoint& other)
    : HLXPipeEndpoint(other), rd_(new Private) {}

HLXPipeReadEndpoint& HLXPipeReadEndpoint::operator=(const HLXPipeReadEndpoint& other) {
  HLXPipeEndpoint::operator=(other);
  return *this;
}

HLXPipeReadEndpoint& HLXPipeReadEndpoint::operator=(const HLXPipeEndpoint& other) {
  HLXPipeEndpoint::operator=(other);
  return *this;
}

HLXPipeReadEndpoint::~HLXPipeReadEndpoint() { delete rd_; }

void HLXPipeReadEndpoint::bufferData() {
  HLXPipeIODevice* dev = device();
  if (dev == nullptr) return;
  rd_->drain(*dev);
  if (rd_->tail.isEmpty() || !dev->atEnd()) return;
  // Nothing more can arrive, so whatever was queued before the device said
  // so is complete: take it, and the tail that is left is the last line.
  rd_->drain(*dev);
  if (rd_->tail.isEmpty()) return;
  rd_->pushLine(std::move(rd_->tail));
  rd_->tail = TStr();
}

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
  bufferData();
  if (rd_->lines.isEmpty()) return TStr();
  return rd_->takeLine();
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
  rd_->lines.clear();
  rd_->lineBytes = 0;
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

HLXPipeReadEndpoint HLXPipeReadEndpoint::fromFD(void* handle) {
  return HLXPipeReadEndpoint(HLXPipeFileFromFD(handle, kReadWithFlag));
}

// ---------------------------------------------------------------- HLXPipeWriteEndpoint

HLXPipeWriteEndpoint::HLXPipeWriteEndpoint(HLXPipeIODevice& device)
    : HLXPipeEndpoint(&device, WriteMode) {}

HLXPipeWriteEndpoint::HLXPipeWriteEndpoint(HLXPipeIODevice* device)
    : HLXPipeEndpoint(device, WriteMode) {}

HLXPipeWriteEndpoint& HLXPipeWriteEndpoint::operator=(const HLXPipeEndpoint& other) {
  HLXPipeEndpoint::operator=(other);
  return *this;
}

bool HLXPipeWriteEndpoint::open() {
  if (isOpen()) return true;
  HLXPipeIODevice* dev = device();
  return dev != nullptr && dev->open(0);
}

int32_t HLXPipeWriteEndpoint::write(const TStr& text) {
  HLXPipeIODevice* dev = device();
  if (dev == nullptr) return 0;
  const int32_t written = dev->write(text.toUtf8());
  dev->flush();
  return written;
}

int32_t HLXPipeWriteEndpoint::write(const char* data, int32_t length) {
  HLXPipeIODevice* dev = device();
  if (dev == nullptr) return 0;
  const int32_t written = dev->write(static_cast<const void*>(data), length);
  dev->flush();
  return written;
}

bool HLXPipeWriteEndpoint::operator==(const HLXPipeWriteEndpoint& other) const {
  return HLXPipeEndpoint::operator==(other);
}

HLXPipeWriteEndpoint HLXPipeWriteEndpoint::fromFD(void* handle) {
  return HLXPipeWriteEndpoint(HLXPipeFileFromFD(handle, kWriteAppend));
}
