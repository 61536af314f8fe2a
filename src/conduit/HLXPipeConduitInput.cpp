// HLXPipeConduit input bounds: the maximum line size of the conduit's readers
// and the refusal of a peer that sent a longer line; the budget for the input
// its readers hold, and the limit on a peer that stops in the middle of a line.
#include <algorithm>
#include <vector>

#include "conduit/conduit_internal.h"
#include "foundation/util/pass_clock.h"
#include "packet/line_memory.h"

namespace {
// How often at most a poll looks for readers idle in the middle of a line
// (more often for a write time-out shorter than four times this).
constexpr uint64_t kIdleScanMs = 250;
}  // namespace

// Defined here as well, so that the library exports it (see HLXPipeFile.cpp).
constexpr int32_t HLXPipeConduit::kDefaultInputBudget;

void HLXPipeConduit::setMaxLineSize(int32_t bytes) {
  const int32_t limit = bytes < 1 ? 1 : bytes;
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  d_->limits.maxLineSize = limit;
  for (auto& entry : d_->readers) entry.second.setMaxLineSize(limit);
}

int32_t HLXPipeConduit::maxLineSize() { return d_->limits.maxLineSize.load(); }

bool HLXPipeConduit::refuseOverlongLine(int32_t key, HLXPipeReadEndpoint& reader) {
  // Draining first lets a line that passed the maximum in this pass be
  // refused now, not one pass later.
  (void)reader.canReadLine();
  if (reader.overlongLines() == 0) return false;
  const int32_t limit = reader.maxLineSize();
  const int32_t peer = hlxpipe::detail::readerPeer(reader);
  // A peer that breaks the framing this way is faulty or hostile; whatever
  // else it has sent cannot be trusted to line up, so the whole connection
  // goes, and one line says so however much more of the line arrives.
  logError(TStr("Refused a line longer than %1 bytes from reader %2 (peer process %3) of a %4 "
                "conduit; its connection is closed")
               .arg(limit)
               .arg(key)
               .arg(peer)
               .arg(isServer() ? "server" : "client"));
  d_->inputRefused = true;
  removeReader(key);
  return true;
}

void HLXPipeConduit::setInputBudget(int32_t bytes) {
  const int32_t limit = bytes < 0 ? 0 : bytes;
  d_->limits.inputBudget = limit;
  d_->inputBudget->setLimit(limit);
}

int32_t HLXPipeConduit::inputBudget() { return d_->limits.inputBudget; }

int64_t HLXPipeConduit::heldInput() { return d_->inputBudget->held(); }

void HLXPipeConduit::Private::dropHeldInput(HLXPipeConduit& self, int32_t key,
                                            HLXPipeReadEndpoint& reader, const TStr& why) {
  logError(TStr("Dropped reader %1 (peer process %2) of a %3 conduit: %4; its connection is closed")
               .arg(key)
               .arg(hlxpipe::detail::readerPeer(reader))
               .arg(self.isServer() ? "server" : "client")
               .arg(why));
  reader.dropHeldInput();
  inputRefused = true;
  self.removeReader(key);
}

void HLXPipeConduit::Private::enforceInputBounds(HLXPipeConduit& self) {
  hlxpipe::detail::InputBudget& budget = *inputBudget;
  const int32_t idleLimit = self.writeTimeout();
  bool scanIdle = false;
  if (idleLimit > 0) {
    const uint64_t now = hlxpipe::detail::passMs();
    uint64_t last = lastIdleScanMs.load(std::memory_order_relaxed);
    const uint64_t every = std::clamp<uint64_t>(static_cast<uint64_t>(idleLimit) / 4, 1, kIdleScanMs);
    scanIdle = now - last >= every && lastIdleScanMs.compare_exchange_strong(last, now);
  }
  // The usual pass: no scan due and room in the budget, two atomic loads.
  const bool full = budget.full();
  if (full) hlxpipe::detail::noteInputBudgetFull();
  if (!scanIdle && !full) return;
  struct Holder {
    int32_t key;
    int64_t held;
    int32_t partial;
    int64_t quiet;
  };
  std::vector<Holder> idle;
  Holder largest{0, -1, 0, 0};
  hlxpipe::detail::ObjectLockGuard hold(lock);
  for (auto& entry : readers) {
    const HLXPipeReadEndpoint& reader = entry.second;
    const int32_t partial = reader.partialLineBytes();
    if (partial == 0) continue;  // complete lines drain as they are served
    const Holder holder{entry.first, reader.heldBytes(), partial, reader.msSinceInput()};
    if (scanIdle && holder.quiet >= idleLimit) {
      idle.push_back(holder);
    } else if (holder.held > largest.held) {
      largest = holder;
    }
  }
  bool dropped = false;
  for (const Holder& holder : idle) {
    HLXPipeReadEndpoint* reader = readers.find(holder.key);
    if (reader == nullptr) continue;
    dropHeldInput(self, holder.key, *reader,
                  TStr("it sent nothing for %1 ms after %2 bytes of an unfinished line")
                      .arg(holder.quiet)
                      .arg(holder.partial));
    dropped = true;
  }
  // One a pass: what it held may be enough, and the others are served on.
  if (largest.held >= 0 && budget.full()) {
    HLXPipeReadEndpoint* reader = readers.find(largest.key);
    if (reader != nullptr) {
      dropHeldInput(self, largest.key, *reader,
                    TStr("it holds the most input (%1 bytes, %2 of them an unfinished line) and "
                         "the conduit's input budget of %3 bytes is reached")
                        .arg(largest.held)
                        .arg(largest.partial)
                        .arg(budget.limit()));
      dropped = true;
    }
  }
  if (dropped) hlxpipe::detail::noteDroppedInput();
}

hlxpipe::detail::ReadySet* HLXPipeConduit::readySet() {
  if (hlxpipe::detail::ReadySet* set = d_->readySet.load(std::memory_order_acquire)) return set;
  hlxpipe::detail::ObjectLockGuard hold(d_->lock);
  hlxpipe::detail::ReadySet* set = d_->readySet.load();
  if (set == nullptr) {
    set = hlxpipe::detail::ReadySet::make();
    d_->readySet.store(set, std::memory_order_release);
  }
  return set;
}
