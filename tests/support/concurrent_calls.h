// Many threads calling through one conduit at once, each checking that the
// answer it got is its own: every request carries a token of its caller,
// and an echoing facility copies it into the answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/packet/HLXPipePacket.h"
#include "hlxpipe/session/HLXPipeSession.h"

namespace hlxtest {

struct CallTally {
  int32_t wrong = 0;   // returned 0 with an answer that another call was given
  int32_t failed = 0;  // returned without an answer
  std::string firstWrong;
};

// A count from the environment variable name, else fallback.
inline int32_t countFromEnv(const char* name, int32_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  const long parsed = std::strtol(value, nullptr, 10);
  return parsed > 0 && parsed <= 1000000 ? static_cast<int32_t>(parsed) : fallback;
}

// threads threads, calls calls each, all through session's send, or, with
// a null session, conduit's send on its default session (session id 0 in
// the request). address names an echo function.
inline CallTally callConcurrently(HLXPipeConduit* conduit, HLXPipeSession* session,
                                  const char* address, int32_t threads, int32_t calls) {
  std::atomic<int32_t> wrong{0};
  std::atomic<int32_t> failed{0};
  std::atomic<bool> noted{false};
  std::string firstWrong;
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  callers.reserve(static_cast<size_t>(threads));
  for (int32_t t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int32_t i = 0; i < calls; ++i) {
        const std::string token = std::to_string(t) + "/" + std::to_string(i);
        HLXPipePacket request(TStr(address), nullptr, HLXPipe::Synchronous);
        request.setAttribute(TStr("TOK"), TStr(token.c_str()));
        HLXPipePacket answer(HLXPipe::Unspecified);
        const int32_t result = session != nullptr ? session->send(&request, &answer)
                                                  : conduit->send(&request, &answer, 0);
        if (result != 0) {
          failed.fetch_add(1);
          continue;
        }
        const TStr got = answer.attributeAsString(TStr("TOK"));
        if (std::string(got.data(), static_cast<size_t>(got.length())) != token) {
          if (wrong.fetch_add(1) == 0 && !noted.exchange(true)) {
            firstWrong = token + " got \"" + std::string(got.data(), static_cast<size_t>(got.length())) +
                         "\" (" + std::string(answer.facilityAndCode().data()) + ")";
          }
        }
      }
    });
  }
  go = true;
  for (std::thread& caller : callers) caller.join();
  CallTally tally;
  tally.wrong = wrong.load();
  tally.failed = failed.load();
  tally.firstWrong = firstWrong;
  return tally;
}

}  // namespace hlxtest
