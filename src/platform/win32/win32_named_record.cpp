// The record of a pipe name that this process serves, on Win32: it makes
// the name's OS instances (the first one only when no other process serves
// the name) and counts them; and the calls that make an instance and wait
// for room for one.
#include <algorithm>

#include "platform/win32/win32_named_record.h"

namespace hlxpipe::platform {
namespace win32 {

HANDLE PipeRecord::makeInstance() {
  SECURITY_ATTRIBUTES* attributes = privateAttributes();
  if (attributes == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(mutex_);
  DWORD openMode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED;
  if (osInstances_ == 0) {
    // Nothing of ours holds the name: it is ours only when nobody has it.
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes Windows refuse a name that exists;
    // Wine ignores the flag, so existence is also looked at first.
    if (::WaitNamedPipeW(wide_.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      fail(kErrorAlreadyExists);
      return nullptr;
    }
    openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  }
  HANDLE h = ::CreateNamedPipeW(wide_.c_str(), openMode,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                    PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, attributes);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A first instance refused: another process made the name meanwhile.
    if (err == ERROR_ACCESS_DENIED && osInstances_ == 0) {
      fail(kErrorAlreadyExists);
    } else {
      failNamed(err);
    }
    return nullptr;
  }
  ++osInstances_;
  return h;
}

std::mutex gRecordsMutex;
std::unordered_map<std::wstring, std::shared_ptr<PipeRecord>>& records() {
  static auto* map = new std::unordered_map<std::wstring, std::shared_ptr<PipeRecord>>;
  return *map;  // guarded by gRecordsMutex
}

}  // namespace win32

Handle createNamedPipeInbound(const char* name) {
  using namespace win32;
  std::wstring wide;
  if (!pipeWideName(name, &wide)) return invalidHandle();
  if (privateAttributes() == nullptr) return invalidHandle();
  std::shared_ptr<PipeRecord> record;
  {
    std::lock_guard<std::mutex> guard(gRecordsMutex);
    std::shared_ptr<PipeRecord>& entry = records()[wide];
    if (entry == nullptr) {
      entry = std::make_shared<PipeRecord>(wide, name);
    } else if (!entry->roomForInstance()) {
      fail(kErrorPipeBusy);
      return invalidHandle();
    }
    ++entry->instances;
    record = entry;
  }
  auto* instance = new NamedInstance(record);
  const bool adopted = instance->start();
  // A name that another live process serves gives an instance that takes
  // it over later; any other failure is the caller's.
  if (!adopted && lastError() != kErrorAlreadyExists) {
    const uint32_t error = lastError();
    release(instance);
    setLastError(error);
    return invalidHandle();
  }
  Handle h = registerObject(instance);
  if (h == nullptr) return invalidHandle();
  setLastError(kErrorSuccess);
  return h;
}

bool waitForPipeInstance(const char* name, uint32_t timeoutMs) {
  using namespace win32;
  std::wstring wide;
  if (!pipeWideName(name, &wide)) return false;
  std::shared_ptr<PipeRecord> record;
  const auto full = [&] {
    std::lock_guard<std::mutex> guard(gRecordsMutex);
    auto it = records().find(wide);
    record = it == records().end() ? nullptr : it->second;
    return record != nullptr && !record->roomForInstance();
  };
  // While every instance is taken, Windows itself refuses a new client at
  // once (its open fails with 231), so there is nothing to refuse here.
  const uint64_t deadline = monotonicMs() + timeoutMs;
  while (full()) {
    const uint64_t now = monotonicMs();
    if (now >= deadline) return fail(kWaitTimeout);
    const DWORD step = static_cast<DWORD>(std::min<uint64_t>(deadline - now, kInstanceRecheckMs));
    ::WaitForSingleObject(record->releasedEvent(), step);
  }
  setLastError(kErrorSuccess);
  return true;
}

}  // namespace hlxpipe::platform
