// The version of hlxpipe: the macros give the version a program was compiled
// against, HLXPipeVersion() the version of the library it runs with, so a
// program can tell when it was handed another build of the shared library.
// The build reads its project version from the three numbers below.
#pragma once

#include <cstdint>

#include "hlxpipe/foundation/HLXExport.h"

#define HLXPIPE_VERSION_MAJOR 1
#define HLXPIPE_VERSION_MINOR 0
#define HLXPIPE_VERSION_PATCH 0

#define HLXPIPE_VERSION_TEXT_(x) #x
#define HLXPIPE_VERSION_TEXT(x) HLXPIPE_VERSION_TEXT_(x)
// "1.0.0"
#define HLXPIPE_VERSION_STRING                                         \
  HLXPIPE_VERSION_TEXT(HLXPIPE_VERSION_MAJOR)                          \
  "." HLXPIPE_VERSION_TEXT(HLXPIPE_VERSION_MINOR) "." HLXPIPE_VERSION_TEXT( \
      HLXPIPE_VERSION_PATCH)
// One number that grows with every release: 10000 for 1.0.0.
#define HLXPIPE_VERSION_NUMBER \
  (HLXPIPE_VERSION_MAJOR * 10000 + HLXPIPE_VERSION_MINOR * 100 + HLXPIPE_VERSION_PATCH)

// The version of the hlxpipe_std library loaded at run time, "1.0.0": a
// static string, never null.
HLXPIPE_API const char* HLXPipeVersion();
// The same as a number in the form of HLXPIPE_VERSION_NUMBER.
HLXPIPE_API int32_t HLXPipeVersionNumber();
