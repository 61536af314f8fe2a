// hx::Client: a conversation with a server over the named pipes of a
// prefix, with a child on its standard streams, or in process; calls are
// synchronous sends of the layer underneath, with their time-out.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cpp/layer_internal.h"
#include "foundation/base/held.h"
#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/conduit/HLXPipeInternalConduit.h"
#include "hlxpipe/foundation/HLXWait.h"
#include "hlxpipe/hlxpipe.hpp"
#include "hlxpipe/session/HLXPipeSession.h"
#include "hlxpipe/transport/HLXPipeAnonymousConduit.h"
#include "hlxpipe/transport/HLXPipeNamedConduit.h"
#include "platform/platform.h"

namespace hlxpipe {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
constexpr const char* kServerProgram = "hlxpipe-server.exe";
constexpr char kPathListSeparator = ';';
#else
constexpr const char* kServerProgram = "hlxpipe-server";
constexpr char kPathListSeparator = ':';
#endif

int32_t clampMs(std::chrono::milliseconds ms) {
  if (ms.count() <= 0) return 0;
  return static_cast<int32_t>(std::min<std::chrono::milliseconds::rep>(ms.count(), INT32_MAX));
}

// Paths are UTF-8 bytes on every system.
std::filesystem::path pathOf(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
std::string textOf(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool isFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// A bare program name looked up on PATH (the library starts programs by
// path only); a name with a directory, or one found nowhere, as it is.
std::string onSearchPath(const std::string& program) {
  if (program.empty() || program.find_first_of("/\\") != std::string::npos) return program;
  const char* searchPath = std::getenv("PATH");
  std::string_view rest = searchPath != nullptr ? searchPath : "";
  while (!rest.empty()) {
    const std::size_t end = rest.find(kPathListSeparator);
    const std::string dir(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (dir.empty()) continue;
    const std::filesystem::path candidate = pathOf(dir) / pathOf(program);
    if (isFile(candidate)) return textOf(candidate);
#ifdef _WIN32
    std::filesystem::path withExe = candidate;
    withExe += ".exe";
    if (isFile(withExe)) return textOf(withExe);
#endif
  }
  return program;
}

// Lets the layer ask whether a server runs on a prefix without starting one.
struct ServerProbe : HLXPipeNamedConduit {
  using HLXPipeNamedConduit::isServerRunning;
};

// The conduit's reply time-out bounds every wait on it; calls with the
// same time-out share it at once, a call with another one waits its turn
// (within its own time-out). A call that finds the time-out it needs set
// enters with one atomic step and no lock; only a call that must wait, or
// must change the time-out, takes the lock.
class TimeoutGate {
 public:
  // False when no turn came before deadline.
  bool enter(HLXPipeConduit* conduit, int32_t ms, Clock::time_point deadline, bool bounded) {
    switch (tryEnter(conduit, ms)) {
      case Entry::kEntered: return true;
      case Entry::kChanged:
        // Calls that wait for this time-out may come in now.
        if (waiters_.load() > 0) wake();
        return true;
      case Entry::kBlocked: break;
    }
    std::unique_lock<std::mutex> hold(mutex_);
    waiters_.fetch_add(1);
    // Runs under the lock: a change of the time-out wakes the others here.
    const auto entered = [&] {
      const Entry entry = tryEnter(conduit, ms);
      if (entry == Entry::kChanged) turn_.notify_all();
      return entry != Entry::kBlocked;
    };
    bool in = true;
    if (bounded) {
      in = turn_.wait_until(hold, deadline, entered);
    } else {
      turn_.wait(hold, entered);
    }
    waiters_.fetch_sub(1);
    return in;
  }
  void leave() {
    // A waiter counts itself before it looks at the state, and the state
    // changes here before the count is read: either it sees this call gone,
    // or it is counted here and woken.
    const uint64_t before = state_.fetch_sub(1);
    if (static_cast<uint32_t>(before) == 1 && waiters_.load() > 0) wake();
  }

 private:
  enum class Entry { kEntered, kChanged, kBlocked };
  // The state: the time-out set on the conduit (high half; below are two
  // values no time-out takes) and the calls in flight (low half).
  static constexpr uint32_t kNoneSet = 0xFFFFFFFFu;
  static constexpr uint32_t kChanging = 0xFFFFFFFEu;  // one call sets it, alone
  static constexpr uint64_t pack(uint32_t ms, uint32_t calls) {
    return (static_cast<uint64_t>(ms) << 32) | calls;
  }

  Entry tryEnter(HLXPipeConduit* conduit, int32_t ms) {
    const uint32_t wanted = static_cast<uint32_t>(ms);
    uint64_t state = state_.load();
    for (;;) {
      if (static_cast<uint32_t>(state >> 32) == wanted) {
        if (state_.compare_exchange_weak(state, state + 1)) return Entry::kEntered;
        continue;
      }
      if (static_cast<uint32_t>(state) != 0) return Entry::kBlocked;  // others' time-out in use
      if (state_.compare_exchange_weak(state, pack(kChanging, 1))) {
        conduit->setReplyTimeout(ms);
        state_.store(pack(wanted, 1));
        return Entry::kChanged;
      }
    }
  }

  void wake() {
    { std::lock_guard<std::mutex> hold(mutex_); }
    turn_.notify_all();
  }

  std::atomic<uint64_t> state_{pack(kNoneSet, 0)};
  std::atomic<int32_t> waiters_{0};
  std::mutex mutex_;  // only for waiting: the state is the atomic above
  std::condition_variable turn_;
};

// The in-process conduit is one for the process: so is its gate.
std::shared_ptr<TimeoutGate> inProcessGate() {
  static auto* gate = new std::shared_ptr<TimeoutGate>(std::make_shared<TimeoutGate>());
  return *gate;
}

}  // namespace

struct Client::Impl {
  enum class Kind { kNamed, kInProcess, kChild };
  Kind kind = Kind::kNamed;
  detail::Held<HLXPipeConduit> conduit;
  detail::Held<HLXPipeSession> session;  // in process and child: the session sent on
  ClientOptions options;
  std::string where;  // for messages
  int32_t serverPid = 0;
  std::shared_ptr<TimeoutGate> gate = std::make_shared<TimeoutGate>();

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (session) {
      (void)session->close(false);
      session.reset();
    }
    if (!conduit) return;
    if (kind == Kind::kNamed) {
      // The goodbye (system.cndTerm) waits for its answer: bounded.
      conduit->setReplyTimeout(std::min(clampMs(options.reply_timeout) == 0 ? 2000 : clampMs(options.reply_timeout), 2000));
      (void)conduit->close(true, true, true);
    } else if (kind == Kind::kChild) {
      // Closing our ends ends the child's input: it ends, and its output.
      (void)conduit->close(false, true, true);
      const Clock::time_point end = Clock::now() + std::chrono::milliseconds(1000);
      while (!conduit->inputHasEnded() && Clock::now() < end) {
        (void)conduit->poll();
        HLXSleep(10, true);
      }
    }
  }

  int32_t send(HLXPipePacket& request, HLXPipePacket* reply) {
    if (session) return reply != nullptr ? session->send(&request, reply) : session->send(&request);
    return reply != nullptr ? conduit->send(request, *reply, 0) : conduit->send(request, 0);
  }

  bool ended() {
    return conduit->hasTerminated() || conduit->inputHasEnded() || conduit->writerHasEnded(0);
  }

  Reply call(std::string_view name, const Dict& args, std::chrono::milliseconds timeout) {
    std::string_view facility;
    std::string_view code;
    detail::splitName(name, &facility, &code);
    HLXPipePacket request(TStr(facility), TStr(code), nullptr, HLXPipe::Synchronous);
    detail::storeValues(args, request);
    HLXPipePacket reply(HLXPipe::Unspecified);
    const int32_t ms = clampMs(timeout);
    const Clock::time_point start = Clock::now();
    if (!gate->enter(conduit.get(), ms, start + std::chrono::milliseconds(ms), ms > 0)) {
      throw Error(Error::kTimeout, "no answer to " + std::string(name) + " within " + std::to_string(ms) + " ms");
    }
    int32_t sent = 1;
    try {
      sent = send(request, &reply);
    } catch (...) {
      gate->leave();
      throw;
    }
    gate->leave();
    if (sent != 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (ended()) {
        throw Error(Error::kConnectionLost, "no answer to " + std::string(name) + ": the connection to " + where + " has ended");
      }
      if (ms > 0 && spent.count() + 5 >= ms) {
        throw Error(Error::kTimeout, "no answer to " + std::string(name) + " within " + std::to_string(ms) + " ms");
      }
      throw Error(Error::kConnectionLost, "no answer to " + std::string(name) + " from " + where);
    }
    // An RSCD that is missing, or not an integer, reads as 0: success.
    const int32_t status = reply.attributeAsInt("RSCD");
    if (status != 0) {
      std::string message(reply.attributeAsString("EMSG").view());
      if (message.empty()) message = std::string(name) + " failed with code " + std::to_string(status);
      throw Error(status, message);
    }
    return Reply(detail::valuesOf(reply));
  }

  void notify(std::string_view name, const Dict& args) {
    std::string_view facility;
    std::string_view code;
    detail::splitName(name, &facility, &code);
    HLXPipePacket request(TStr(facility), TStr(code), nullptr, HLXPipe::Asynchronous);
    detail::storeValues(args, request);
    if (send(request, nullptr) != 0) {
      throw Error(Error::kConnectionLost, std::string(name) + " could not be sent to " + where);
    }
  }
};

std::string default_server_program() {
  const uint32_t length = hlxpipe::platform::modulePathOf(
      reinterpret_cast<const void*>(&default_server_program), nullptr, 0);
  if (length > 0) {
    std::string path(length + 1, '\0');
    if (hlxpipe::platform::modulePathOf(reinterpret_cast<const void*>(&default_server_program),
                                        path.data(), length + 1) == length) {
      path.resize(length);
      // The loader's path may climb ("<python>/hlxpipe/../../../lib..."
      // through a relative run path): the folders above it are those of
      // the resolved path, not of the text.
      std::error_code error;
      std::filesystem::path library = std::filesystem::weakly_canonical(pathOf(path), error);
      if (error) library = pathOf(path).lexically_normal();
      const std::filesystem::path folder = library.parent_path();
      // Installed: lib/ and bin/ side by side (on Windows both are bin/);
      // in a build tree, the programs' folder beside the libraries'.
      for (const std::filesystem::path& candidate :
           {folder / kServerProgram, folder.parent_path() / "bin" / kServerProgram,
            folder.parent_path() / "tools" / kServerProgram}) {
        if (isFile(candidate)) return textOf(candidate);
      }
    }
  }
  return onSearchPath(kServerProgram);
}

std::string program_beside(std::string_view self, std::string_view program) {
  const std::string found = onSearchPath(std::string(self));
  if (found.find_first_of("/\\") == std::string::npos) return std::string(program);
  return textOf(pathOf(found).parent_path() / pathOf(std::string(program)));
}

int32_t process_id() { return HLXPipeNamedConduit::clientPID(); }

Client::Client(std::shared_ptr<Impl> impl) : d_(std::move(impl)) {}

Client::Client(std::string_view prefix, ClientOptions options) : d_(std::make_shared<Impl>()) {
  Impl& d = *d_;
  d.options = std::move(options);
  d.where = "the server of \"" + std::string(prefix) + "\"";
  const TStr name(prefix);
  if (prefix.empty() || !HLXPipeNamedConduit::acceptsPrefix(name)) {
    throw Error(Error::kNoServer, "\"" + std::string(prefix) + "\" is not a prefix that can be served");
  }
  std::string program;
  if (d.options.auto_start) {
    program = d.options.server_program.empty() ? default_server_program()
                                               : onSearchPath(d.options.server_program);
  } else if (!ServerProbe::isServerRunning(name)) {
    throw Error(Error::kNoServer, "no server runs on \"" + std::string(prefix) + "\"");
  }
  // With auto_start false the program is empty, which cannot be started:
  // a server that ends meanwhile is not replaced.
  HLXPipeNamedConduit* conduit = HLXPipeNamedConduit::connect(
      TStr(program), name, std::max(clampMs(d.options.connect_timeout), 1));
  if (conduit == nullptr) {
    TStr reason;
    (void)HLXPipeNamedConduit::lastConnectFailure(&reason);
    throw Error(Error::kNoServer, "cannot reach a server on \"" + std::string(prefix) + "\"" +
                                      (reason.isEmpty() ? std::string() : ": " + std::string(reason.view())));
  }
  d.conduit.reset(conduit);
  if (!conduit->handshakeAnswered()) {
    throw Error(Error::kNoServer, "the server on \"" + std::string(prefix) + "\" did not answer in time");
  }
  d.serverPid = conduit->writerPeer(0);
  if (d.serverPid == 0) d.serverPid = conduit->serverProcess().pid();
}

Client Client::in_process(ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->kind = Impl::Kind::kInProcess;
  impl->options = std::move(options);
  impl->where = "this process";
  impl->gate = inProcessGate();
  impl->session.reset(HLXPipeInternalConduit::connect());
  impl->conduit = detail::Held<HLXPipeConduit>::retain(impl->session ? impl->session->conduit() : nullptr);
  if (!impl->conduit) throw Error(Error::kNoServer, "the in-process conduit is closed");
  impl->serverPid = 0;
  return Client(std::move(impl));
}

Client Client::child(std::string_view program, ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->kind = Impl::Kind::kChild;
  impl->options = std::move(options);
  impl->where = "the child \"" + std::string(program) + "\"";
  HLXPipeAnonymousConduit* conduit = HLXPipeAnonymousConduit::spawn(TStr(onSearchPath(std::string(program))));
  if (conduit == nullptr) throw Error(Error::kNoServer, "cannot start \"" + std::string(program) + "\"");
  impl->conduit.reset(conduit);
  impl->session.reset(conduit->newSession());
  TProcess* process = conduit->childProcess();
  impl->serverPid = process != nullptr ? process->pid() : 0;
  return Client(std::move(impl));
}

Client::Client(Client&& other) noexcept = default;
Client& Client::operator=(Client&& other) noexcept = default;
Client::~Client() = default;

namespace {
Client::Impl& use(const std::shared_ptr<Client::Impl>& d) {
  if (d == nullptr) throw Error(Error::kConnectionLost, "a client that was moved from");
  return *d;
}
}  // namespace

Reply Client::call(std::string_view name, const Dict& args) {
  Impl& d = use(d_);
  return d.call(name, args, d.options.reply_timeout);
}

Reply Client::call(std::string_view name, const Dict& args, std::chrono::milliseconds timeout) {
  return use(d_).call(name, args, timeout);
}

std::future<Reply> Client::call_async(std::string_view name, Dict args) {
  Impl& d = use(d_);
  return call_async(name, std::move(args), d.options.reply_timeout);
}

std::future<Reply> Client::call_async(std::string_view name, Dict args,
                                      std::chrono::milliseconds timeout) {
  std::shared_ptr<Impl> d = d_;
  (void)use(d);
  return std::async(std::launch::async,
                    [d = std::move(d), what = std::string(name), values = std::move(args), timeout] {
                      return d->call(what, values, timeout);
                    });
}

void Client::notify(std::string_view name, const Dict& args) { use(d_).notify(name, args); }

HLXPipeConduit* Client::conduit() const { return d_ != nullptr ? d_->conduit.get() : nullptr; }

int32_t Client::server_pid() const { return d_ != nullptr ? d_->serverPid : 0; }

}  // namespace hlxpipe
