// HLXPipeIODevice: the endpoint share count and the open-mode tables.
#include "hlxpipe/device/HLXPipeIODevice.h"

#include <atomic>

struct HLXPipeIODevice::Private {
  Private() = default;
  Private(const Private& other) : references(other.references.load()) {}
  Private& operator=(const Private& other) {
    references = other.references.load();
    return *this;
  }
  // Atomic, so that a conduit's output queue may hold a writer's device on
  // its flusher thread while endpoints on other threads copy and drop theirs.
  std::atomic<int32_t> references{0};
};

HLXPipeIODevice::HLXPipeIODevice() : d_(new Private) {}

HLXPipeIODevice::HLXPipeIODevice(const HLXPipeIODevice& other)
    : HLXPipeBase(other), d_(new Private(*other.d_)) {}

HLXPipeIODevice& HLXPipeIODevice::operator=(const HLXPipeIODevice& other) {
  HLXPipeBase::operator=(other);
  *d_ = *other.d_;
  return *this;
}

HLXPipeIODevice::~HLXPipeIODevice() { delete d_; }

int32_t HLXPipeIODevice::read(void* /*buffer*/, int32_t /*length*/) { return 0; }

bool HLXPipeIODevice::atEnd() { return true; }

void HLXPipeIODevice::reference() { d_->references.fetch_add(1, std::memory_order_relaxed); }

int32_t HLXPipeIODevice::dereference() {
  const int32_t count = d_->references.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}

int32_t HLXPipeIODevice::referenceCount() const { return d_->references.load(); }

const char* HLXPipeIODevice::fopenModeOf(int32_t mode) {
  return (mode & kHLXPipeOpenWrite) != 0 ? "w" : "r";
}

int32_t HLXPipeIODevice::openFlagsOf(int32_t mode) {
  // The standard generic-read and generic-write right sets; the write set
  // leaves out the append right (4), which only the append bit adds.
  constexpr int32_t kGenericRead = 0x120089;
  constexpr int32_t kGenericWriteNoAppend = 0x120112;
  constexpr int32_t kAppendRight = 4;
  int32_t flags = 0;
  if ((mode & kHLXPipeOpenRead) != 0) flags |= kGenericRead;
  if ((mode & kHLXPipeOpenWrite) != 0) flags |= kGenericWriteNoAppend;
  if ((mode & kHLXPipeOpenAppend) != 0) flags |= kAppendRight;
  return flags;
}

int32_t HLXPipeIODevice::shareModeOf(int32_t mode) {
  constexpr int32_t kShareRead = 1;
  constexpr int32_t kShareReadWrite = 3;
  if ((mode & kHLXPipeOpenRead) != 0) return kShareReadWrite;
  if ((mode & kHLXPipeOpenWrite) != 0) return kShareRead;
  return 0;
}
