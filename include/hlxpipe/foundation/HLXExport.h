// Symbol export macros, one per shared library. Every symbol is hidden by
// default; exported classes and functions carry the macro of their library so
// that the same sources build as ELF shared objects and as Windows DLLs.
#pragma once

#include "hlxpipe/foundation/HLXLanguage.h"

#if defined(_WIN32)
#define HLX_EXPORT_ __declspec(dllexport)
#define HLX_IMPORT_ __declspec(dllimport)
#else
#define HLX_EXPORT_ __attribute__((visibility("default")))
#define HLX_IMPORT_ __attribute__((visibility("default")))
#endif

#if defined(HLX_BUILDING_VORKUTIL)
#define HLX_UTIL_API HLX_EXPORT_
#else
#define HLX_UTIL_API HLX_IMPORT_
#endif

#if defined(HLX_BUILDING_HLXBASE)
#define HLX_BASE_API HLX_EXPORT_
#else
#define HLX_BASE_API HLX_IMPORT_
#endif

#if defined(HLX_BUILDING_HLXPIPE)
#define HLXPIPE_API HLX_EXPORT_
#else
#define HLXPIPE_API HLX_IMPORT_
#endif
