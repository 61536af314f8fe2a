// The handles of a program's own standard input and output, as the library
// takes them: a child served over its standard streams passes them to
// HLXPipeFileFromFD, to HLXPipeReadEndpoint::fromFD or to the server's
// handle constructor.
#pragma once

#include "hlxpipe/foundation/HLXExport.h"

// The same value on every call; never null (a stream that is not open gives
// the invalid handle, all bits set). Closing the handle closes the stream.
HLX_UTIL_API void* HLXStandardInputHandle();
HLX_UTIL_API void* HLXStandardOutputHandle();
