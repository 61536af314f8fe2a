// The handle table that every backend shares: handle values that are never
// handed out twice, and entries kept alive by reference counts so that a
// handle closed while another thread uses its object never frees what that
// thread holds. What an entry does (read, write, wait) is the backend's.
// Nothing outside src/platform includes this header.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace hlxpipe::platform::common {

// The part of every handle's object that the table needs. The table holds
// one reference while the handle is open; acquire adds one per use.
class TableEntry {
 public:
  TableEntry() = default;
  TableEntry(const TableEntry&) = delete;
  TableEntry& operator=(const TableEntry&) = delete;
  virtual ~TableEntry() = default;

  std::atomic<int32_t> refs{1};
  uint64_t value = 0;  // the handle value; set once by insertEntry
};

// Enters e, taking over its first reference, and returns its handle.
// A handle value is (epoch << 32) | low, with low counting up from 1 and
// skipping values still open, and the epoch growing each time low wraps:
// the low 32 bits are unique among open handles (and a positive int32),
// a full value is never handed out twice, and no value is null, all bits
// set, or a small number that could be mistaken for a descriptor.
// Null with kErrorGeneric when no value is left; e is then deleted.
Handle insertEntry(TableEntry* e);

// The entry a handle names, with one more reference; null with
// kErrorInvalidHandle when the handle is not open.
TableEntry* acquireEntry(Handle h);

// Drops one reference; the last one deletes the entry.
void releaseEntry(TableEntry* e);

// Takes the entry out of the table, so no later acquire finds it; the
// caller then owns the table's reference. Null (lastError untouched) when
// the handle is not open.
TableEntry* removeEntry(Handle h);

}  // namespace hlxpipe::platform::common
