// hlxpipe.hpp: the C++ layer that programs write against. A server with one
// function and a client that calls it:
//
//   #include <hlxpipe/hlxpipe.hpp>
//   namespace hx = hlxpipe;
//
//   hx::Server server("demo");
//   server.handle("math.add", [](const hx::Request& r) {
//     return hx::Reply{{"SUM", r.get<int32_t>("A") + r.get<int32_t>("B")}};
//   });
//   server.run_until_idle(5s);
//
//   hx::Client client("demo");
//   int32_t sum = client.call("math.add", {{"A", 2}, {"B", 40}}, 500ms).get<int32_t>("SUM");
//
// Everything here is built on the classes of the other headers (conduits,
// sessions, facilities, packets), which stay available as the layer
// underneath: Client::conduit() and Server::conduit() hand them out.
//
// Failures are thrown as hx::Error; nothing thrown by a handler ever reaches
// the library's code (the handler's caller gets it as an error answer).
#pragma once

#include "hlxpipe/foundation/HLXLanguage.h"

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "hlxpipe/foundation/HLXExport.h"
#include "hlxpipe/version.h"

class HLXPipeConduit;
class HLXPipePacket;

namespace hlxpipe {

// ---- errors

// What every operation of this layer throws. code() is the RSCD of an error
// answer (a handler's hx::Error code, or the library's code for a request
// it could not serve, 1 for "no such code"), or one of the negative codes
// below for what happened on this side; what() is the answer's EMSG or the
// reason found here.
class Error : public std::runtime_error {
 public:
  // A handler failed with something other than an hx::Error (its what() is
  // the message), or threw an hx::Error with code 0.
  static constexpr int32_t kFailed = 1;
  static constexpr int32_t kTimeout = -1;         // no answer within the time-out
  static constexpr int32_t kNoServer = -2;        // no server could be reached or started
  static constexpr int32_t kConnectionLost = -3;  // the partner went away, or the client was closed
  static constexpr int32_t kMissing = -4;         // a value that is not there
  static constexpr int32_t kWrongType = -5;       // a value of another type
  static constexpr int32_t kBadArgument = -6;     // a name or value the line cannot carry
  static constexpr int32_t kCannotServe = -7;     // a server could not be set up

  Error(int32_t code, const std::string& message) : std::runtime_error(message), code_(code) {}
  [[nodiscard]] int32_t code() const noexcept { return code_; }

 private:
  int32_t code_;
};

// ---- values

class Dict;
using StringList = std::vector<std::string>;

// One value: a string (any bytes, ";" and "\n" included), a 32-bit integer,
// a list of strings, or a nested Dict. Other integer types do not convert:
// a 64-bit value would not fit the line, so it must be narrowed by hand.
class HLXPIPE_API Value {
 public:
  enum class Type : int32_t { kString = 0, kInteger = 1, kList = 2, kDict = 3 };

  Value(std::string text);
  Value(std::string_view text);
  Value(const char* text);
  Value(int32_t number);
  Value(StringList list);
  Value(const Dict& dict);
  Value(Dict&& dict);
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, int32_t>)
  Value(T) = delete;  // int64_t, size_t, bool, char, ...: say int32_t

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  [[nodiscard]] Type type() const noexcept { return static_cast<Type>(v_.index()); }
  // The value as T (std::string, int32_t, StringList or Dict); hx::Error
  // kWrongType for another type.
  template <typename T>
  [[nodiscard]] const T& as() const;
  template <typename T>
  [[nodiscard]] bool is() const noexcept;

  bool operator==(const Value& other) const;

  // "string", "integer", "list" or "dictionary".
  static const char* typeName(Type type) noexcept;

 private:
  [[noreturn]] void wrongType(Type wanted) const;
  std::variant<std::string, int32_t, StringList, std::unique_ptr<Dict>> v_;
};

// Named values, the form of every request's and answer's attributes. Names
// are sorted; two dictionaries are equal when they hold the same names with
// equal values.
class HLXPIPE_API Dict {
 public:
  using Entries = std::map<std::string, Value, std::less<>>;
  using const_iterator = Entries::const_iterator;

  Dict() = default;
  Dict(std::initializer_list<std::pair<const std::string, Value>> entries);

  [[nodiscard]] bool has(std::string_view name) const;
  // The value of name as T; hx::Error kMissing when absent, kWrongType when
  // of another type.
  template <typename T>
  [[nodiscard]] T get(std::string_view name) const {
    return at(name).as<T>();
  }
  // The value of name, or fallback when absent; hx::Error kWrongType when
  // it holds another type.
  template <typename T>
  [[nodiscard]] T get_or(std::string_view name, T fallback) const {
    const Value* value = find(name);
    return value != nullptr ? value->as<T>() : fallback;
  }
  [[nodiscard]] std::string get_or(std::string_view name, const char* fallback) const {
    return get_or<std::string>(name, std::string(fallback));
  }
  [[nodiscard]] const Value& at(std::string_view name) const;
  [[nodiscard]] const Value* find(std::string_view name) const;
  // Sets (or replaces) the value of name; returns *this for chaining.
  Dict& set(std::string_view name, Value value);
  bool erase(std::string_view name);

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return entries_.end(); }
  [[nodiscard]] std::vector<std::string> names() const;

  bool operator==(const Dict& other) const { return entries_ == other.entries_; }

 private:
  Entries entries_;
};

template <typename T>
const T& Value::as() const {
  if constexpr (std::is_same_v<T, Dict>) {
    if (v_.index() != 3) wrongType(Type::kDict);
    return *std::get<3>(v_);
  } else {
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, int32_t> ||
                      std::is_same_v<T, StringList>,
                  "a value is a std::string, an int32_t, a StringList or an hx::Dict");
    const T* value = std::get_if<T>(&v_);
    if (value == nullptr) {
      wrongType(std::is_same_v<T, std::string> ? Type::kString
                : std::is_same_v<T, int32_t>   ? Type::kInteger
                                               : Type::kList);
    }
    return *value;
  }
}

template <typename T>
bool Value::is() const noexcept {
  if constexpr (std::is_same_v<T, Dict>) {
    return v_.index() == 3;
  } else {
    return std::holds_alternative<T>(v_);
  }
}

// What a handler answers, and what a call gets back: the answer's values
// (the transport's own attributes, RSCD, RCOD, EMSG and CPID, taken out).
class Reply : public Dict {
 public:
  using Dict::Dict;
  Reply() = default;
  Reply(Dict values) : Dict(std::move(values)) {}
};

// A dictionary's values on one line, for people to read (not to be read
// back): NAME=VALUE by name, separated by spaces; a list's items separated
// by ","; a dictionary as {NAME=VALUE ...}; a control character in a text
// as \n, \r, \t or \xNN. For instance "N=42 L=a,b D={S=text}".
HLXPIPE_API std::string to_string(const Dict& dict);
HLXPIPE_API std::ostream& operator<<(std::ostream& out, const Dict& dict);

// ---- the serving side

// One request, as a handler sees it; valid for the length of the handler.
// Its values are read straight from the packet that came.
class HLXPIPE_API Request {
 public:
  explicit Request(const HLXPipePacket& packet);

  // "facility.code", as the caller addressed it.
  [[nodiscard]] std::string name() const;
  [[nodiscard]] bool has(std::string_view name) const;
  // As Dict::get: hx::Error kMissing or kWrongType.
  template <typename T>
  [[nodiscard]] T get(std::string_view name) const {
    if constexpr (std::is_same_v<T, std::string>) {
      return getString(name);
    } else if constexpr (std::is_same_v<T, int32_t>) {
      return getInteger(name);
    } else if constexpr (std::is_same_v<T, StringList>) {
      return getList(name);
    } else {
      static_assert(std::is_same_v<T, Dict>,
                    "a value is a std::string, an int32_t, a StringList or an hx::Dict");
      return getDict(name);
    }
  }
  template <typename T>
  [[nodiscard]] T get_or(std::string_view name, T fallback) const {
    return has(name) ? get<T>(name) : fallback;
  }
  [[nodiscard]] std::string get_or(std::string_view name, const char* fallback) const {
    return has(name) ? get<std::string>(name) : std::string(fallback);
  }
  // The caller's value names, sorted (the transport's CPID left out).
  [[nodiscard]] std::vector<std::string> names() const;
  // All of the caller's values at once.
  [[nodiscard]] Dict values() const;
  // The calling process, as the transport reports it; 0 when unknown.
  [[nodiscard]] int32_t sender_pid() const;
  // Whether the caller waits for the answer (false for notify).
  [[nodiscard]] bool awaits_answer() const;
  [[nodiscard]] const HLXPipePacket& packet() const noexcept { return *packet_; }

 private:
  std::string getString(std::string_view name) const;
  int32_t getInteger(std::string_view name) const;
  StringList getList(std::string_view name) const;
  Dict getDict(std::string_view name) const;

  const HLXPipePacket* packet_;
};

using Handler = std::function<Reply(const Request&)>;

struct ServerOptions {
  // Give up the standard input and output (to the null device) as a server
  // that a client starts must: the client's reader would otherwise wait
  // for this server's end.
  bool detach_standard_streams = false;
  // Let `hlxpipe monitor PREFIX` watch the traffic (clients of this user).
  bool allow_monitor = false;
};

// A serving program's object: a conduit to serve (the named pipes of a
// prefix, the program's standard streams, or only the in-process conduit)
// plus the in-process conduit, and the handlers it runs.
//
// Handlers run on the thread that runs the server (run, run_until_idle or
// poll_once), one at a time, and for in-process clients also on a thread
// that waits in a call. The handlers' names are process-wide, as the
// facilities underneath are: "math.add" serves the facility "math" for
// every conduit of the process; two servers of one process share them.
// Move-only; the destructor ends the conduits and takes its handlers back.
class HLXPIPE_API Server {
 public:
  // Serves the named pipes of prefix; hx::Error kCannotServe when it cannot
  // (a refused prefix, or another server runs on it).
  explicit Server(std::string_view prefix, ServerOptions options = {});
  // Serves the parent that started this program (Client::child) on the
  // standard input and output, which then carry nothing else.
  [[nodiscard]] static Server on_standard_streams();
  // Serves only the in-process conduit (Client::in_process).
  [[nodiscard]] static Server in_process();

  Server(Server&& other) noexcept;
  Server& operator=(Server&& other) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Runs fn for the requests to name ("facility.code"), in place of what
  // ran for it before. fn takes a const Request& and returns a Reply (or a
  // Dict, or nothing: an empty answer). An hx::Error it throws answers with
  // its code (0 becomes kFailed) and what(); any other exception with
  // kFailed and what(). hx::Error kBadArgument for a name without a
  // facility and a code. May be called at any time, also while serving.
  template <typename Fn>
  Server& handle(std::string_view name, Fn&& fn) {
    using Result = std::invoke_result_t<Fn&, const Request&>;
    if constexpr (std::is_void_v<Result>) {
      add(name, Handler([f = std::forward<Fn>(fn)](const Request& r) mutable {
            f(r);
            return Reply();
          }));
    } else {
      static_assert(std::is_convertible_v<Result, Reply>,
                    "a handler returns an hx::Reply, an hx::Dict or nothing");
      add(name, Handler(std::forward<Fn>(fn)));
    }
    return *this;
  }

  // Serves until stop() is called (from any thread or a handler) or the
  // program is asked to stop (SIGTERM, SIGINT; caught from then on).
  void run();
  // Serves until nothing has happened and no client has been connected for
  // idle, or as run() ends. A child served on its standard streams ends
  // when its parent closes them.
  void run_until_idle(std::chrono::milliseconds idle);
  // One pass: serves what has arrived, then, when nothing did, waits for
  // work up to timeout. True when the pass did or saw work.
  bool poll_once(std::chrono::milliseconds timeout);
  // Ends run() and run_until_idle() soon; safe from any thread.
  void stop();

  // The layer underneath: the served conduit (null for in_process()).
  [[nodiscard]] HLXPipeConduit* conduit() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  void add(std::string_view name, Handler handler);
  std::unique_ptr<Impl> d_;
};

// ---- the calling side

// Every member has a default initializer, so that options named in part
// (hx::ClientOptions{.auto_start = false}) build without a warning and
// leave the rest as they are.
struct ClientOptions {
  // The program to start when no server runs on the prefix (with the
  // prefix as its one argument). Empty: the hlxpipe-server installed
  // beside the library. A bare name is looked up on PATH.
  std::string server_program{};
  // false: never start one; no server running throws hx::Error kNoServer.
  bool auto_start = true;
  // Bounds the connect as a whole, starting the server included.
  std::chrono::milliseconds connect_timeout{2000};
  // The time-out of a call that names none; 0 waits without bound.
  std::chrono::milliseconds reply_timeout{5000};
};

// A conversation with a server. One Client may be used from many threads
// at once; every call gets its own answer. Move-only: the destructor says
// goodbye to the server (after the calls still running have ended).
class HLXPIPE_API Client {
 public:
  // Connects to the server of prefix, starting one when none runs (see
  // ClientOptions); hx::Error kNoServer when none can be reached.
  explicit Client(std::string_view prefix, ClientOptions options = {});
  // Calls the handlers of this process through the in-process conduit: a
  // Server::in_process() (or any Server) of this process serves them; a
  // call with no server thread runs the handler on the calling thread.
  [[nodiscard]] static Client in_process(ClientOptions options = {});
  // Starts program with its standard input and output on pipes and talks
  // to it there (the child serves with Server::on_standard_streams()). The
  // destructor closes the pipes, which ends the child.
  [[nodiscard]] static Client child(std::string_view program, ClientOptions options = {});

  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends the request name ("facility.code") with args and waits for the
  // answer: its values, or hx::Error with the answer's RSCD and EMSG when
  // it reports a failure, kTimeout when none came within timeout (an
  // answer that comes later is dropped; it never reaches another call),
  // kConnectionLost when the server went.
  Reply call(std::string_view name, const Dict& args = {});
  Reply call(std::string_view name, const Dict& args, std::chrono::milliseconds timeout);
  // The same on a thread of its own; the future holds the answer or the
  // error. The Client stays usable (and alive) until the call ends.
  [[nodiscard]] std::future<Reply> call_async(std::string_view name, Dict args = {});
  [[nodiscard]] std::future<Reply> call_async(std::string_view name, Dict args,
                                              std::chrono::milliseconds timeout);
  // Sends a one-way request: no answer, no wait. hx::Error when it could
  // not be handed to the connection.
  void notify(std::string_view name, const Dict& args = {});

  // The layer underneath, for what this one does not offer.
  [[nodiscard]] HLXPipeConduit* conduit() const;
  // The serving process (0 when not known, as for in_process()).
  [[nodiscard]] int32_t server_pid() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> d_;
};

}  // namespace hlxpipe

// run_main and the other helpers of small programs.
#include "hlxpipe/cpp/program.hpp"
