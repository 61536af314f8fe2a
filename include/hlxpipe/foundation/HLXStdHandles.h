// The handles of a program's own standard input and output, as the library
// takes them: a child served over its standard streams passes them to
// HLXPipeFileFromFD, to HLXPipeReadEndpoint::fromFD or to the server's
// handle constructor.
#pragma once

#include "hlxpipe/foundation/HLXExport.h"

// The same value on every call; never null (a stream that is not open gives
// the invalid handle, all bits set). Closing the handle closes the stream;
// its descriptor number stays taken, on the null device.
HLX_UTIL_API void* HLXStandardInputHandle();
HLX_UTIL_API void* HLXStandardOutputHandle();

// Gives up the standard input and output (and, with alsoError, the standard
// error) as a daemon does: each is pointed at the null device, so a starter
// waiting for them to close sees them go, while their descriptor numbers are
// never handed out for a pipe or socket. Handles already taken on them read
// the end of data and discard writes. True on success.
HLX_UTIL_API bool HLXDetachStandardStreams(bool alsoError);
