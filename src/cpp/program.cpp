// hx::run_main: the frame of a small program's main (its arguments checked
// against a synopsis, what the body throws printed as one line).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "hlxpipe/hlxpipe.hpp"

namespace hlxpipe {
namespace {

constexpr int32_t kUsageExit = 2;
constexpr int32_t kFailureExit = 1;

// How many arguments a synopsis takes: its words up to the first in
// brackets at least; all its words at most, or any number from a word
// ending in "..." on (unbounded is -1).
void argumentBounds(std::string_view synopsis, int32_t* least, int32_t* most) {
  *least = 0;
  *most = 0;
  bool optional = false;
  std::size_t at = 0;
  while (at < synopsis.size()) {
    if (synopsis[at] == ' ') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(synopsis.find(' ', at), synopsis.size());
    std::string_view word = synopsis.substr(at, end - at);
    at = end;
    if (word.front() == '[') optional = true;
    while (!word.empty() && word.back() == ']') word.remove_suffix(1);
    if (!optional) ++*least;
    if (*most >= 0) ++*most;
    if (word.size() >= 3 && word.substr(word.size() - 3) == "...") *most = -1;
  }
}

std::string programName(int32_t argc, char** argv) {
  return argc > 0 && argv != nullptr && argv[0] != nullptr ? std::string(argv[0]) : "program";
}

}  // namespace

int32_t run_main(int32_t argc, char** argv, std::string_view synopsis,
                 const std::function<int32_t()>& body) {
  const std::string program = programName(argc, argv);
  int32_t least = 0;
  int32_t most = 0;
  argumentBounds(synopsis, &least, &most);
  const int32_t given = argc > 0 ? argc - 1 : 0;
  if (given < least || (most >= 0 && given > most)) {
    std::fprintf(stderr, "usage: %s %.*s\n", program.c_str(), static_cast<int>(synopsis.size()),
                 synopsis.data());
    return kUsageExit;
  }
  try {
    return body();
  } catch (const Error& error) {
    std::fprintf(stderr, "%s: %s (code %d)\n", program.c_str(), error.what(), static_cast<int>(error.code()));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), error.what());
  } catch (...) {
    std::fprintf(stderr, "%s: failed with an exception that is not a std::exception\n", program.c_str());
  }
  return kFailureExit;
}

}  // namespace hlxpipe
