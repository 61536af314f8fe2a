// The shared handle table: values that are never reused, entries found by
// the low 32 bits of their value, and reference counts that outlive a close.
#include "platform/common/handle_table.h"

#include <mutex>
#include <unordered_map>

namespace hlxpipe::platform {

namespace common {
namespace {

constexpr uint32_t kLowLimit = 0x7FFFFFFFu;  // low bits stay a positive int32

struct Table {
  std::mutex mutex;
  std::unordered_map<uint32_t, TableEntry*> byLow;  // guarded by mutex
  uint32_t nextLow = 1;                             // guarded by mutex
  uint64_t epoch = 1;                               // guarded by mutex
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles may be used during exit
  return *t;
}

uint32_t lowBits(Handle h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }

// The entry of h under t.mutex, or end() when h is not open (a value of an
// earlier epoch with the same low bits is not open).
std::unordered_map<uint32_t, TableEntry*>::iterator find(Table& t, Handle h) {
  auto it = t.byLow.find(lowBits(h));
  if (it != t.byLow.end() && it->second->value != reinterpret_cast<uintptr_t>(h)) {
    return t.byLow.end();
  }
  return it;
}

}  // namespace

Handle insertEntry(TableEntry* e) {
  Table& t = table();
  {
    std::lock_guard<std::mutex> guard(t.mutex);
    for (uint32_t tries = 0; tries < kLowLimit; ++tries) {
      const uint32_t low = t.nextLow;
      if (++t.nextLow > kLowLimit) {
        t.nextLow = 1;
        ++t.epoch;
      }
      if (t.byLow.count(low) != 0) continue;
      e->value = (t.epoch << 32) | low;
      t.byLow.emplace(low, e);
      return reinterpret_cast<Handle>(static_cast<uintptr_t>(e->value));
    }
  }
  delete e;  // outside the lock: a destructor may close other handles
  setLastError(kErrorGeneric);
  return nullptr;
}

TableEntry* acquireEntry(Handle h) {
  if (!isUsable(h)) {
    setLastError(kErrorInvalidHandle);
    return nullptr;
  }
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = find(t, h);
  if (it == t.byLow.end()) {
    setLastError(kErrorInvalidHandle);
    return nullptr;
  }
  it->second->refs.fetch_add(1, std::memory_order_relaxed);
  return it->second;
}

void releaseEntry(TableEntry* e) {
  if (e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete e;
}

TableEntry* removeEntry(Handle h) {
  if (!isUsable(h)) return nullptr;
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = find(t, h);
  if (it == t.byLow.end()) return nullptr;
  TableEntry* e = it->second;
  t.byLow.erase(it);
  return e;
}

}  // namespace common

static_assert(sizeof(uintptr_t) == 8, "handle values need 64 bits");

Handle invalidHandle() { return reinterpret_cast<Handle>(~uintptr_t{0}); }

}  // namespace hlxpipe::platform
