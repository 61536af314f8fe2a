// Small helpers shared by the command-line programs: reading options and
// their numbers, and reporting bad usage.
#pragma once

#include <cstdio>
#include <cstring>

#include "hlxpipe/foundation/TStr.h"
#include "hlxpipe/version.h"

namespace hlxtool {

// Exit statuses of the programs.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the work failed (no server, no answer, ...)
constexpr int kExitUsage = 2;    // the command line was wrong

// Prints "<program>: <message>" and a hint to standard error; kExitUsage.
inline int usageError(const char* program, const char* message, const char* detail = nullptr) {
  if (detail != nullptr) {
    std::fprintf(stderr, "%s: %s: %s\n", program, message, detail);
  } else {
    std::fprintf(stderr, "%s: %s\n", program, message);
  }
  std::fprintf(stderr, "Try '%s --help' for more information.\n", program);
  return kExitUsage;
}

// The value of option argv[*index] (the next argument), advancing *index;
// null when there is none.
inline const char* optionValue(int argc, char** argv, int* index) {
  if (*index + 1 >= argc) return nullptr;
  ++*index;
  return argv[*index];
}

// A whole decimal number within [low, high]; false for anything else.
inline bool readNumber(const char* text, int32_t low, int32_t high, int32_t* value) {
  bool ok = false;
  const int32_t number = TStr(text).toLong(&ok, 10);
  if (!ok || number < low || number > high) return false;
  *value = number;
  return true;
}

inline bool isOption(const char* argument, const char* name) {
  return std::strcmp(argument, name) == 0;
}

// What --version prints: the program and the version of the library it
// runs with; kExitOk.
inline int printVersion(const char* program) {
  std::printf("%s %s\n", program, HLXPipeVersion());
  return kExitOk;
}

}  // namespace hlxtool
