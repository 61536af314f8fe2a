// The whole contract between the library and the operating system.
//
// These are the primitives that a backend must implement (src/platform/posix
// and src/platform/win32). Only portable types appear here: handles are
// opaque void* values and errors are the Windows error numbers that the
// library tests for, so the portable code reads the same on every backend.
//
// A promise stated plainly holds on every system. Where the systems differ
// in a way a caller can see, the comment says what each one does ("On
// POSIX", "On Windows"); portable code relies only on what both give, and
// nothing here pretends one system is the other.
#pragma once

// The contract is kept in a few headers by concern; users include this one.
#include "platform/platform_handles.h"
#include "platform/platform_io.h"
#include "platform/platform_named.h"
#include "platform/platform_process.h"
#include "platform/platform_threads.h"
#include "platform/platform_watch.h"
