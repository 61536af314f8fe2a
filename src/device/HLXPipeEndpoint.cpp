// Endpoints over shared devices: the base with its device share, and the
// write endpoint that writes and flushes (the read endpoint that cuts lines
// is in HLXPipeReadEndpoint.cpp).
#include "hlxpipe/device/HLXPipeEndpoint.h"

#include "hlxpipe/device/HLXPipeFile.h"

namespace {
// Without the read flag, HLXPipeFile starts no reader on the handle.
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

// The endpoint takes a reference of its own and gives it back in the destructor. A null device is
// allowed and makes an endpoint that is not valid.
HLXPipeEndpoint::HLXPipeEndpoint(HLXPipeIODevice* device, EndpointMode mode)
    : d_(new Private{device, mode}) {
  if (device != nullptr) device->reference();
}

// Goes through the constructor above so that the copy counts its own reference; copying the bare
// pointer would release the device once too often.
HLXPipeEndpoint::HLXPipeEndpoint(const HLXPipeEndpoint& other)
    : HLXPipeEndpoint(other.d_->device, other.d_->mode) {}

HLXPipeEndpoint& HLXPipeEndpoint::operator=(const HLXPipeEndpoint& other) {
  HLXPipeBase::operator=(other);
  // Take the new reference first: the old and new device may be the same.
  HLXPipeIODevice* incoming = other.d_->device;
  // On self-assignment a count of 1 goes to 2 and back to 1. Releasing first could take it to 0
  // while the device is still needed.
  if (incoming != nullptr) incoming->reference();
  HLXPipeIODevice* old = d_->device;
  d_->device = incoming;
  d_->mode = other.d_->mode;
  // Comes last, when this endpoint already names the new device, since it may be the old one's
  // final reference.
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

// Closes the device for every endpoint that shares it. The reference stays, so isValid() is still
// true afterwards.
void HLXPipeEndpoint::close() {
  if (d_->device != nullptr) d_->device->close();
}

// Equal means the same device object: two devices over one OS handle are different.
bool HLXPipeEndpoint::operator==(const HLXPipeEndpoint& other) const {
  return d_->device == other.d_->device && d_->mode == other.d_->mode;
}

// The read flag wins when both are set, and the result is then a read endpoint. With neither flag
// the result is an endpoint without a device.
HLXPipeEndpoint HLXPipeEndpoint::fromFD(void* handle, int32_t mode) {
  HLXPipeFile* file = HLXPipeFileFromFD(handle, mode);
  if ((mode & kHLXPipeOpenRead) != 0) return HLXPipeEndpoint(file, ReadMode);
  if ((mode & kHLXPipeOpenWrite) != 0) return HLXPipeEndpoint(file, WriteMode);
  HLXBase::logError(TStr("Could not determine Endpoint to use for mode ") + TStr::number(mode));
  delete file;  // nobody took it; the handle stays open (closeOnDestroy is false)
  return HLXPipeEndpoint();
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

// HLXPipeFile::isOpen() returns true in every state, so over such a device this succeeds without
// calling its open().
bool HLXPipeWriteEndpoint::open() {
  if (isOpen()) return true;
  HLXPipeIODevice* dev = device();
  return dev != nullptr && dev->open(0);
}

// Returns 0 without a device. HLXPipeFile also returns 0 for a failed write, so the caller cannot
// tell the two apart.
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

// Returns -1 without a device, because 0 can mean that nothing was taken this time. There is no
// flush here, unlike in write().
int32_t HLXPipeWriteEndpoint::writeSome(const char* data, int32_t length) {
  HLXPipeIODevice* dev = device();
  return dev == nullptr ? -1 : dev->writeSome(data, length);
}

// Without a device this returns false at once and does not wait out the time.
bool HLXPipeWriteEndpoint::waitWritable(int32_t ms) {
  HLXPipeIODevice* dev = device();
  return dev != nullptr && dev->waitWritable(ms);
}

bool HLXPipeWriteEndpoint::operator==(const HLXPipeWriteEndpoint& other) const {
  return HLXPipeEndpoint::operator==(other);
}

// The file is made with closeOnDestroy false, so the handle stays open when the last endpoint lets
// go, unless close() was called.
HLXPipeWriteEndpoint HLXPipeWriteEndpoint::fromFD(void* handle) {
  return HLXPipeWriteEndpoint(HLXPipeFileFromFD(handle, kWriteAppend));
}
