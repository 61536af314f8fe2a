// The standard input and output as handles, as both backends share them:
// the handle of a stream reads and writes a private copy of the process's
// stream (so closing it can wake a reader that uses the copy), and closing
// it or detaching the streams points the stream at the null device instead
// of giving its number or system handle back for another object to take.
// What a copy, the null device and "pointing the stream" are is the
// backend's; it supplies the three calls below, and the portable calls of
// platform.h (standardInput, standardOutput, detachStandardStreams) live in
// standard_streams.cpp.
// Nothing outside src/platform includes this header.
#pragma once

#include "platform/platform.h"

namespace hlxpipe::platform::common {

// Stream numbers: 0 the standard input, 1 the standard output, 2 the
// standard error (only ever pointed at the null device).

// A handle on a private copy of stream 0 or 1, reading (0) or writing (1);
// null when the process has no such stream or it cannot be copied.
Handle copyStandardStream(int number);

// A handle on the null device for stream 0 or 1 (reads see the end, writes
// vanish); null on failure.
Handle openNullStream(int number);

// Points stream 0, 1 or 2 of the process at the null device, letting go of
// what it held, and keeps the number (or standard handle) taken. True on
// success; false with lastError() set.
bool pointStreamAtNull(int number);

}  // namespace hlxpipe::platform::common
