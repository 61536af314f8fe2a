// _hlxpipe: the compiled half of the Python package hlxpipe, a thin layer
// over the C++ layer (hlxpipe.hpp). The package's __init__.py adds the
// Python-only parts (the Error and Request classes, the decorator form of
// handle(), signal handling around the serving loops) on top of the classes
// here.
//
// The GIL: every call into the library is made with the GIL released, so
// that other Python threads run while one waits for an answer or serves;
// handlers take it back to run their Python code. Holding the GIL while
// waiting for a library lock could deadlock against a serving thread that
// holds the lock and waits for the GIL, hence no exception to this rule.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "hlxpipe/conduit/HLXPipeConduit.h"
#include "hlxpipe/foundation/HLXDictionary.h"
#include "hlxpipe/foundation/HLXWait.h"
#include "hlxpipe/hlxpipe.hpp"
#include "hlxpipe/version.h"

namespace py = pybind11;
namespace hx = hlxpipe;

namespace {

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// ---- the package's Python classes, handed over by __init__.py

// Leaked on purpose: a static py::object would be released after the
// interpreter has ended.
py::object* gErrorType = new py::object();    // hlxpipe.Error
py::object* gRequestType = new py::object();  // hlxpipe.Request

void setTypes(py::object error, py::object request) {
  *gErrorType = std::move(error);
  *gRequestType = std::move(request);
}

// ---- text: UTF-8 both ways, with the bytes that are not UTF-8 kept as
// lone surrogates (Python's "surrogateescape"), so a value from a peer that
// is not UTF-8 reads as a str and goes back unchanged.

py::str toPyText(const std::string& text) {
  PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (str == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(str);
}

// A str or bytes as its bytes; false for anything else.
bool textOf(py::handle obj, std::string* text) {
  if (PyUnicode_Check(obj.ptr())) {
    PyObject* bytes = PyUnicode_AsEncodedString(obj.ptr(), "utf-8", "surrogateescape");
    if (bytes == nullptr) throw py::error_already_set();
    text->assign(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return true;
  }
  if (PyBytes_Check(obj.ptr())) {
    text->assign(PyBytes_AS_STRING(obj.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(obj.ptr())));
    return true;
  }
  return false;
}

std::string typeNameOf(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

// ---- values

// A dictionary value may hold at most this many levels of dictionaries,
// which is also what stops a dictionary that holds itself.
constexpr int32_t kMaxNesting = HLXDictionary::kMaxNesting;

hx::Dict toDict(py::handle obj, const std::string& where, int32_t depth);

[[noreturn]] void notAValue(const std::string& name, py::handle value) {
  throw py::type_error(name + ": " + typeNameOf(value) + " is not a value type (str, int, list of str, dict)");
}

hx::Value toValue(py::handle value, const std::string& name, int32_t depth) {
  std::string text;
  if (PyBool_Check(value.ptr())) {
    // bool is an int to Python, but True sent as 1 would come back as 1.
    throw py::type_error(name + ": a bool is not a value; send 0 or 1");
  }
  if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    if (overflow != 0 || number < std::numeric_limits<int32_t>::min() ||
        number > std::numeric_limits<int32_t>::max()) {
      PyErr_SetString(PyExc_OverflowError,
                      (name + ": " + std::string(py::str(value)) + " does not fit in 32 bits").c_str());
      throw py::error_already_set();
    }
    return hx::Value(static_cast<int32_t>(number));
  }
  if (textOf(value, &text)) return hx::Value(std::move(text));
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    hx::StringList list;
    for (py::handle item : value) {
      std::string entry;
      if (!textOf(item, &entry)) {
        throw py::type_error(name + ": a list holds str only (got " + typeNameOf(item) + ")");
      }
      list.push_back(std::move(entry));
    }
    return hx::Value(std::move(list));
  }
  if (PyDict_Check(value.ptr())) {
    if (depth >= kMaxNesting) {
      throw py::value_error(name + ": dictionaries nest more than " + std::to_string(kMaxNesting) +
                            " levels deep (or hold themselves)");
    }
    return hx::Value(toDict(value, name + ".", depth + 1));
  }
  notAValue(name, value);
}

// where: the names above this one, for messages ("OUTER.INNER.").
hx::Dict toDict(py::handle obj, const std::string& where, int32_t depth) {
  hx::Dict dict;
  if (obj.is_none()) return dict;
  if (!PyDict_Check(obj.ptr())) {
    throw py::type_error("the values must be a dict (got " + typeNameOf(obj) + ")");
  }
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(obj)) {
    std::string name;
    if (!PyUnicode_Check(key.ptr()) || !textOf(key, &name)) {
      const std::string inside = where.empty() ? std::string() : where.substr(0, where.size() - 1) + ": ";
      throw py::type_error(inside + "names must be str (got " + typeNameOf(key) + ")");
    }
    dict.set(name, toValue(value, where + name, depth));
  }
  return dict;
}

py::dict toPy(const hx::Dict& dict) {
  py::dict result;
  for (const auto& [name, value] : dict) {
    py::str key = toPyText(name);
    switch (value.type()) {
      case hx::Value::Type::kString: result[key] = toPyText(value.as<std::string>()); break;
      case hx::Value::Type::kInteger: result[key] = py::int_(value.as<int32_t>()); break;
      case hx::Value::Type::kList: {
        py::list list;
        for (const std::string& item : value.as<hx::StringList>()) list.append(toPyText(item));
        result[key] = std::move(list);
        break;
      }
      case hx::Value::Type::kDict: result[key] = toPy(value.as<hx::Dict>()); break;
    }
  }
  return result;
}

// ---- time-outs, in seconds as Python counts them

// A time-out in milliseconds: 0 for math.inf (no bound), at least 1 ms for
// any positive time (0 would mean no bound to the layer), at most what the
// layer takes. ValueError for NaN, zero and negative times.
std::chrono::milliseconds toMs(py::handle seconds, const char* what) {
  if (PyBool_Check(seconds.ptr()) || !(PyFloat_Check(seconds.ptr()) || PyLong_Check(seconds.ptr()))) {
    throw py::type_error(std::string(what) + " is a number of seconds (got " + typeNameOf(seconds) + ")");
  }
  const double value = seconds.cast<double>();
  if (std::isnan(value) || value <= 0) {
    throw py::value_error(std::string(what) + " must be above 0 (math.inf waits without bound), not " +
                          std::string(py::str(seconds)));
  }
  if (std::isinf(value)) return std::chrono::milliseconds(0);
  const double ms = std::ceil(value * 1000.0);
  if (ms >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::chrono::milliseconds(std::numeric_limits<int32_t>::max());
  }
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// ---- errors

// Raises hlxpipe.Error(code, message) for an hx::Error thrown by the layer.
void raiseError(const hx::Error& error) {
  if (!*gErrorType) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
    return;
  }
  py::object instance = (*gErrorType)(error.code(), toPyText(error.what()));
  PyErr_SetObject(gErrorType->ptr(), instance.ptr());
}

// ---- handlers

// A handler's Python function, released with the GIL wherever the last
// reference goes (the library may drop it on a serving thread).
struct PythonFunction {
  explicit PythonFunction(py::function f) : fn(std::move(f)) {}
  PythonFunction(const PythonFunction&) = delete;
  PythonFunction& operator=(const PythonFunction&) = delete;
  ~PythonFunction() {
    py::gil_scoped_acquire gil;
    fn = py::function();
  }
  py::function fn;
};

// The code and message that answer for the Python exception being handled.
void describeFailure(py::error_already_set& failure, int32_t* code, std::string* message) {
  *code = hx::Error::kFailed;
  py::object value = failure.value();
  if (*gErrorType && failure.matches(*gErrorType)) {
    // hlxpipe.Error: its own message, and its own code where it is one (0
    // and a code past 32 bits answer 1). An Error subclass that broke its
    // attributes is answered as any other exception.
    bool read = false;
    try {
      read = textOf(value.attr("message"), message) || textOf(py::str(value), message);
    } catch (py::error_already_set&) {
    }
    try {
      const long long wanted = value.attr("code").cast<long long>();
      if (wanted != 0 && wanted >= std::numeric_limits<int32_t>::min() &&
          wanted <= std::numeric_limits<int32_t>::max()) {
        *code = static_cast<int32_t>(wanted);
      }
    } catch (py::error_already_set&) {
    } catch (const py::cast_error&) {
    }
    if (read) return;
  }
  std::string text;
  try {
    (void)textOf(py::str(value), &text);
  } catch (py::error_already_set&) {
    text = "(its text cannot be read)";
  }
  const std::string type = typeNameOf(value);
  *message = text.empty() ? type : type + ": " + text;
}

hx::Handler handlerFor(std::shared_ptr<PythonFunction> function) {
  return [function = std::move(function)](const hx::Request& request) -> hx::Reply {
    // What the layer gives is read before the GIL is taken.
    hx::Dict values = request.values();
    const std::string name = request.name();
    const int32_t pid = request.sender_pid();
    const bool awaits = request.awaits_answer();
    py::gil_scoped_acquire gil;
    int32_t code = hx::Error::kFailed;
    std::string message;
    try {
      py::object req = *gRequestType ? (*gRequestType)(toPy(values), toPyText(name), pid, awaits)
                                      : py::object(toPy(values));
      py::object result = function->fn(req);
      return hx::Reply(toDict(result, "", 0));
    } catch (py::error_already_set& failure) {
      describeFailure(failure, &code, &message);
    } catch (const hx::Error& failure) {
      code = failure.code() != 0 ? failure.code() : hx::Error::kFailed;
      message = failure.what();
    } catch (const std::exception& failure) {  // a value the line cannot carry, among others
      message = failure.what();
    }
    // Thrown here rather than inside the catch: the Python exception is
    // gone, and the layer answers the caller with the code and message.
    throw hx::Error(code, message);
  };
}

// ---- the classes

// Takes the object out of holder under mutex and lets it go without the GIL
// (its end may wait for a thread that takes the GIL), or with it while the
// interpreter is finalizing, when no GIL can be given up.
template <typename T>
void dropWithoutGil(std::mutex& mutex, std::shared_ptr<T>& holder) {
  std::shared_ptr<T> object;
  {
    std::lock_guard<std::mutex> hold(mutex);
    object.swap(holder);
  }
  if (object == nullptr) return;
  if (finalizing()) {
    object.reset();
  } else {
    py::gil_scoped_release nogil;
    object.reset();
  }
}

class PyServer {
 public:
  PyServer(const std::string& prefix, bool allowMonitor) {
    py::gil_scoped_release nogil;
    hx::ServerOptions options;
    options.allow_monitor = allowMonitor;
    server_ = std::make_shared<hx::Server>(prefix, options);
  }
  PyServer(const PyServer&) = delete;
  PyServer& operator=(const PyServer&) = delete;
  ~PyServer() {
    // Destroying the server takes its handlers back, which takes the GIL.
    dropWithoutGil(mutex_, server_);
  }

  void handle(const std::string& name, py::function fn) {
    auto function = std::make_shared<PythonFunction>(std::move(fn));
    py::gil_scoped_release nogil;
    hx::Handler handler = handlerFor(std::move(function));
    get()->handle(name, std::move(handler));
  }

  // The serving loop of run() and run_until_idle(): until stop(), a stop
  // signal (when catchSignals, which only the main thread may ask for), the
  // end of the served conduit, or idle without work. A stop() that came
  // before the loop ends it at once; each loop takes the stop it ended on,
  // so the server can be run again.
  void serve(std::optional<std::chrono::milliseconds> idle, bool catchSignals) {
    py::gil_scoped_release nogil;
    const std::shared_ptr<hx::Server> server = get();
    if (catchSignals) (void)HLXCatchStopRequests();
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastBusy = Clock::now();
    for (;;) {
      if (stopping_.load() || (catchSignals && HLXStopRequested())) break;
      HLXPipeConduit* conduit = server->conduit();
      if (conduit != nullptr && conduit->hasTerminated()) break;
      std::chrono::milliseconds pass = kLongestPass;
      if (idle.has_value()) {
        const auto left = *idle - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastBusy);
        if (left.count() <= 0) break;
        pass = std::min(left, pass);
      }
      if (server->poll_once(pass)) lastBusy = Clock::now();
    }
    stopping_.store(false);
  }

  bool pollOnce(std::chrono::milliseconds timeout) {
    py::gil_scoped_release nogil;
    return get()->poll_once(timeout);
  }

  void stop() {
    stopping_.store(true);
    HLXAlertProcess();  // ends the loop's sleep now
  }

  void close() {
    stop();
    py::gil_scoped_release nogil;
    std::shared_ptr<hx::Server> server;
    std::lock_guard<std::mutex> hold(mutex_);
    server.swap(server_);
  }

  bool closed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return server_ == nullptr;
  }

 private:
  // A serving loop looks at its stop flag at least this often.
  static constexpr std::chrono::milliseconds kLongestPass{1000};

  std::shared_ptr<hx::Server> get() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (server_ == nullptr) throw hx::Error(hx::Error::kCannotServe, "the server is closed");
    return server_;
  }

  std::mutex mutex_;
  std::shared_ptr<hx::Server> server_;  // guarded by mutex_; copies keep it for a loop
  std::atomic<bool> stopping_{false};
};

class PyClient {
 public:
  PyClient(const std::string& prefix, bool autoStart, std::optional<std::string> server,
           py::handle timeout, py::handle connectTimeout) {
    hx::ClientOptions options;
    options.auto_start = autoStart;
    if (server.has_value()) options.server_program = *server;
    options.reply_timeout = timeout.is_none() ? std::chrono::milliseconds(0) : toMs(timeout, "timeout");
    // The connect has the calls' bound unless told otherwise; it always
    // has one (the layer's longest for math.inf).
    const py::handle connect = connectTimeout.is_none() ? timeout : connectTimeout;
    options.connect_timeout = connect.is_none() ? std::chrono::milliseconds(0) : toMs(connect, "connect_timeout");
    if (options.connect_timeout.count() == 0) {
      options.connect_timeout = std::chrono::milliseconds(std::numeric_limits<int32_t>::max());
    }
    py::gil_scoped_release nogil;
    client_ = std::make_shared<hx::Client>(prefix, std::move(options));
  }
  PyClient(const PyClient&) = delete;
  PyClient& operator=(const PyClient&) = delete;
  ~PyClient() {
    // The goodbye waits for its answer (bounded by the layer): not with the GIL.
    dropWithoutGil(mutex_, client_);
  }

  py::dict call(const std::string& name, py::handle args, py::handle timeout) {
    const hx::Dict values = toDict(args, "", 0);
    const std::optional<std::chrono::milliseconds> ms =
        timeout.is_none() ? std::nullopt : std::optional(toMs(timeout, "timeout"));
    hx::Reply reply;
    {
      py::gil_scoped_release nogil;
      // Our own reference for the call: a close() meanwhile on another
      // thread leaves the client alive until the call has ended.
      const std::shared_ptr<hx::Client> client = get();
      reply = ms.has_value() ? client->call(name, values, *ms) : client->call(name, values);
    }
    return toPy(reply);
  }

  void notify(const std::string& name, py::handle args) {
    const hx::Dict values = toDict(args, "", 0);
    py::gil_scoped_release nogil;
    const std::shared_ptr<hx::Client> client = get();
    client->notify(name, values);
  }

  void close() {
    py::gil_scoped_release nogil;
    std::shared_ptr<hx::Client> client;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      client.swap(client_);
    }
    client.reset();  // says goodbye once the calls still running have ended
  }

  bool closed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return client_ == nullptr;
  }

  int32_t serverPid() {
    std::lock_guard<std::mutex> hold(mutex_);
    return client_ != nullptr ? client_->server_pid() : 0;
  }

 private:
  std::shared_ptr<hx::Client> get() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (client_ == nullptr) throw hx::Error(hx::Error::kConnectionLost, "the client is closed");
    return client_;
  }

  std::mutex mutex_;
  std::shared_ptr<hx::Client> client_;  // guarded by mutex_; each call holds a copy
};

}  // namespace

PYBIND11_MODULE(_hlxpipe, m) {
  m.doc() = "The compiled part of hlxpipe; use the package hlxpipe.";
  m.attr("__version__") = HLXPIPE_VERSION_STRING;
  m.def("library_version", [] { return std::string(HLXPipeVersion()); },
        "The version of the hlxpipe library loaded at run time.");
  m.def("_set_types", &setTypes);
  m.attr("MAX_NESTING") = kMaxNesting;

  py::dict codes;
  codes["FAILED"] = hx::Error::kFailed;
  codes["TIMEOUT"] = hx::Error::kTimeout;
  codes["NO_SERVER"] = hx::Error::kNoServer;
  codes["CONNECTION_LOST"] = hx::Error::kConnectionLost;
  codes["BAD_ARGUMENT"] = hx::Error::kBadArgument;
  codes["CANNOT_SERVE"] = hx::Error::kCannotServe;
  m.attr("ERROR_CODES") = codes;

  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const hx::Error& error) {
      raiseError(error);
    }
  });

  py::class_<PyServer>(m, "_Server")
      .def(py::init<const std::string&, bool>(), py::arg("prefix"), py::arg("allow_monitor") = false)
      .def("_handle", &PyServer::handle, py::arg("name"), py::arg("fn"))
      .def("_serve",
           [](PyServer& self, py::handle idle, bool catchSignals) {
             std::optional<std::chrono::milliseconds> ms;
             if (!idle.is_none()) ms = toMs(idle, "idle");
             if (ms.has_value() && ms->count() == 0) ms.reset();  // math.inf: until stopped
             self.serve(ms, catchSignals);
           })
      .def(
          "poll_once",
          [](PyServer& self, py::handle timeout) {
            // 0 here is a pass that does not wait, as the layer's.
            if ((PyLong_Check(timeout.ptr()) || PyFloat_Check(timeout.ptr())) && !PyBool_Check(timeout.ptr()) &&
                timeout.cast<double>() == 0) {
              return self.pollOnce(std::chrono::milliseconds(0));
            }
            return self.pollOnce(toMs(timeout, "timeout"));
          },
          py::arg("timeout") = 0,
          "One pass: serves what has arrived, then, when nothing did, waits for work up to\n"
          "timeout seconds (0: not at all). True when the pass did or saw work.")
      .def("stop", &PyServer::stop, "Ends run() and run_until_idle() soon; safe from any thread.")
      .def("_close", &PyServer::close)
      .def_property_readonly("closed", &PyServer::closed);

  py::class_<PyClient>(m, "_Client")
      .def(py::init<const std::string&, bool, std::optional<std::string>, py::handle, py::handle>(),
           py::arg("prefix"), py::kw_only(), py::arg("auto_start") = true, py::arg("server") = py::none(),
           py::arg("timeout") = 5.0, py::arg("connect_timeout") = py::none())
      .def("call", &PyClient::call, py::arg("name"), py::arg("args") = py::none(),
           py::arg("timeout") = py::none(),
           "Sends the request name (\"facility.code\") with args and returns the answer's values;\n"
           "hlxpipe.Error with the answer's RSCD and EMSG when it failed, Error.TIMEOUT when none\n"
           "came within timeout seconds (default: the client's), Error.CONNECTION_LOST when the\n"
           "server went.")
      .def("notify", &PyClient::notify, py::arg("name"), py::arg("args") = py::none(),
           "Sends a one-way request: no answer, no wait.")
      .def("close", &PyClient::close, "Says goodbye to the server; later calls raise Error.")
      .def_property_readonly("closed", &PyClient::closed)
      .def_property_readonly("server_pid", &PyClient::serverPid);
}
