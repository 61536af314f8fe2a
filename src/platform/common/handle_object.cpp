// The calls of platform.h that work on any handle (closeHandle, readFile,
// writeFile, writeFileNow, waitForWritable, writeMayBePending,
// flushFileBuffers and the questions about a pipe's peer), dispatched to
// the handle's object, and the defaults of that object.
#include "platform/common/handle_object.h"

namespace hlxpipe::platform {

namespace common {
namespace {
bool refuse(uint32_t code) {
  setLastError(code);
  return false;
}
}  // namespace

bool HandleObject::read(void*, uint32_t, uint32_t*) { return refuse(kErrorAccessDenied); }
bool HandleObject::write(const void*, uint32_t, uint32_t*) { return refuse(kErrorAccessDenied); }
bool HandleObject::flush() { return true; }
bool HandleObject::writeNow(const void*, uint32_t, uint32_t*) {
  return refuse(kErrorAccessDenied);
}
bool HandleObject::waitWritable(uint32_t) { return refuse(kErrorInvalidHandle); }
bool HandleObject::peerProcessId(uint32_t*) { return refuse(kErrorInvalidHandle); }
bool HandleObject::peerClosed() { return false; }

// closedUnderLock runs with mutex_ held, and std::mutex is not recursive, so an override must not
// lock mutex_ again or call isClosed.
void HandleObject::markClosed() {
  std::lock_guard<std::mutex> guard(mutex_);
  closed_ = true;
  closedUnderLock();
}

bool HandleObject::isClosed() {
  std::lock_guard<std::mutex> guard(mutex_);
  return closed_;
}

}  // namespace common

bool closeHandle(Handle h) {
  // removeEntry passes the table's reference to this call without dropping it, so o stays valid
  // until the release below. Of two threads closing the same handle, one gets the object and the
  // other gets null.
  auto* o = static_cast<common::HandleObject*>(common::removeEntry(h));
  if (o == nullptr) return common::refuse(kErrorInvalidHandle);
  o->markClosed();
  // Called without mutex_ held, unlike closedUnderLock, so an override may lock it.
  o->closing();
  common::release(o);
  // Set last, because closing() or a destructor run by release may have changed the last error.
  setLastError(kErrorSuccess);
  return true;
}

bool readFile(Handle h, void* buffer, uint32_t length, uint32_t* got) {
  if (got != nullptr) *got = 0;
  // The reference keeps the object alive through a long read: if another thread closes the handle
  // meanwhile, the object is destroyed no earlier than the end of this scope.
  common::Ref<> ref(h);
  common::HandleObject* o = ref.get();
  if (o == nullptr) return false;
  uint32_t n = 0;
  const bool ok = o->read(buffer, length, &n);
  // Copied on failure too, so a count the object set before failing still reaches the caller.
  if (got != nullptr) *got = n;
  return ok;
}

bool writeFile(Handle h, const void* data, uint32_t length, uint32_t* written) {
  if (written != nullptr) *written = 0;
  common::Ref<> ref(h);
  common::HandleObject* o = ref.get();
  if (o == nullptr) return false;
  uint32_t n = 0;
  const bool ok = o->write(data, length, &n);
  if (written != nullptr) *written = n;
  return ok;
}

bool writeFileNow(Handle h, const void* data, uint32_t length, uint32_t* written) {
  if (written != nullptr) *written = 0;
  common::Ref<> ref(h);
  common::HandleObject* o = ref.get();
  if (o == nullptr) return false;
  // Checked after the handle, so a handle that is not open reports kErrorInvalidHandle first. Null
  // data with length 0 still goes to the object.
  if (data == nullptr && length > 0) return common::refuse(kErrorGeneric);
  uint32_t n = 0;
  const bool ok = o->writeNow(data, length, &n);
  if (written != nullptr) *written = n;
  return ok;
}

bool waitForWritable(Handle h, uint32_t timeoutMs) {
  common::Ref<> ref(h);
  common::HandleObject* o = ref.get();
  return o != nullptr && o->waitWritable(timeoutMs);
}

bool writeMayBePending(Handle h) {
  common::Ref<> ref(h);
  common::HandleObject* o = ref.get();
  return o != nullptr && o->writePending();
}

bool flushFileBuffers(Handle h) {
  common::Ref<> ref(h);
  common::HandleObject* o = ref.get();
  return o != nullptr && o->flush();
}

// *pid is written only on success; a failed call leaves it as it was.
bool pipePeerProcessId(Handle h, uint32_t* pid) {
  common::Ref<> ref(h);
  common::HandleObject* o = ref.get();
  uint32_t peer = 0;
  if (o == nullptr || !o->peerProcessId(&peer)) return false;
  if (pid != nullptr) *pid = peer;
  setLastError(kErrorSuccess);
  return true;
}

bool pipePeerClosed(Handle h) {
  common::Ref<> ref(h);
  common::HandleObject* o = ref.get();
  // A handle that is not open counts as a closed peer, with kErrorInvalidHandle set.
  return o == nullptr || o->peerClosed();
}

}  // namespace hlxpipe::platform
