// Measuring a process's resident memory in a sanitizer build: the address
// sanitizer keeps freed memory aside to catch late uses (256 MB by
// default), which would count as resident and hide whether a server stays
// bounded. The tests that measure it give the programs they start a small
// quarantine instead.
#pragma once

#include <cstdlib>
#include <string>

namespace hlxtest {

// Asks for a small quarantine in the environment that children inherit,
// keeping whatever options were given already; a no-op without the address
// sanitizer. True when the environment holds what it should.
inline bool keepSanitizerQuarantineSmall() {
#if defined(__SANITIZE_ADDRESS__)
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string options = given == nullptr ? std::string() : std::string(given) + ":";
  options += "quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
  return setenv("ASAN_OPTIONS", options.c_str(), 1) == 0;
#else
  return true;
#endif
}

}  // namespace hlxtest
