// HLXPipeConduitLimits: the bounds that a conduit sets on its peers' input,
// on the output its peers leave unread, and on its own waits for replies,
// as one value (HLXPipeConduit::limits and setLimits).
#pragma once

#include <cstdint>

#include "hlxpipe/device/HLXPipeEndpoint.h"

// Each field is what the conduit's setter of that name takes (see
// HLXPipeConduit): values below the least allowed are taken as it.
// Default-constructed, it holds the limits of a new conduit.
struct HLXPipeConduitLimits {
  // The longest line a reader takes, in bytes, its "\n" not counted; at
  // least 1 (setMaxLineSize).
  int32_t maxLineSize = HLXPipeReadEndpoint::kDefaultMaxLineSize;
  // How long, in milliseconds, a writer's peer may take none of its queued
  // output, and a reader's peer may stop in the middle of a line; 0: no
  // time bound (setWriteTimeout).
  int32_t writeTimeoutMs = 5000;
  // The most bytes a writer may queue for a peer that does not read; 0: no
  // limit (setMaxQueuedOutput).
  int32_t maxQueuedOutput = 64 * 1024 * 1024;
  // A bound on every synchronous wait, in milliseconds; 0: none
  // (setReplyTimeout).
  int32_t replyTimeoutMs = 0;
  // The most bytes of the peers' input that all readers together hold; 0:
  // no bound (setInputBudget).
  int32_t inputBudget = 256 * 1024 * 1024;
};
