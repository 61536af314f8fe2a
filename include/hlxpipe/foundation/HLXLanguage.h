// The language the public headers are written in: C++20 (constrained
// templates, designated initializers). An older language mode stops here,
// with this one message, before the first line that would not compile.
#pragma once

#if defined(_MSVC_LANG)
#define HLXPIPE_CPLUSPLUS_ _MSVC_LANG
#else
#define HLXPIPE_CPLUSPLUS_ __cplusplus
#endif

#if HLXPIPE_CPLUSPLUS_ < 202002L
#error "hlxpipe needs C++20: compile with -std=c++20 (MSVC: /std:c++20)"
// The error above does not stop every compiler; a header that cannot be
// found does, so that no further message hides it.
#include <hlxpipe-needs-cxx20-stop-here>
#endif
