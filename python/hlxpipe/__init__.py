"""hlxpipe for Python: servers and clients that exchange packets over the
named pipes of a prefix, as the C++ layer's (hlxpipe/hlxpipe.hpp).

    import hlxpipe
    srv = hlxpipe.Server("demo")

    @srv.handle("math.add")
    def add(req):                 # req: a dict of the request's values
        return {"SUM": req["A"] + req["B"]}

    srv.run_until_idle(3.0)       # or run() until stop() or SIGTERM/SIGINT

    with hlxpipe.Client("demo", timeout=2.0) as c:
        print(c.call("math.add", {"A": 2, "B": 40}))     # {'SUM': 42}
        c.notify("log.line", {"TEXT": "hi"})

Values are str, int (32-bit), list of str and dict (nested, str names).
Every failure of the library is an hlxpipe.Error with a .code.
"""

import contextlib
import signal
import threading

from . import _hlxpipe

__all__ = ["Client", "Error", "Request", "Server", "__version__", "library_version"]

__version__ = _hlxpipe.__version__
library_version = _hlxpipe.library_version


class Error(Exception):
    """A call that failed, or what a handler raises to answer a failure.

    code is the answer's RSCD (a handler's own code; 1 when a handler failed
    otherwise) or one of the negative codes of this side: TIMEOUT, NO_SERVER,
    CONNECTION_LOST, BAD_ARGUMENT, CANNOT_SERVE. message is the answer's EMSG
    or the reason found here.
    """

    FAILED = _hlxpipe.ERROR_CODES["FAILED"]
    TIMEOUT = _hlxpipe.ERROR_CODES["TIMEOUT"]
    NO_SERVER = _hlxpipe.ERROR_CODES["NO_SERVER"]
    CONNECTION_LOST = _hlxpipe.ERROR_CODES["CONNECTION_LOST"]
    BAD_ARGUMENT = _hlxpipe.ERROR_CODES["BAD_ARGUMENT"]
    CANNOT_SERVE = _hlxpipe.ERROR_CODES["CANNOT_SERVE"]

    def __init__(self, code, message=""):
        super().__init__(code, message)
        self.code = int(code)
        self.message = str(message)

    def __str__(self):
        return self.message if self.message else "error %d" % self.code


class Request(dict):
    """One request as a handler sees it: a dict of the caller's values, with
    name ("facility.code"), sender_pid (0 when unknown) and awaits_answer
    (False for a notify)."""

    def __init__(self, values, name, sender_pid, awaits_answer):
        super().__init__(values)
        self.name = name
        self.sender_pid = sender_pid
        self.awaits_answer = awaits_answer


_hlxpipe._set_types(Error, Request)

_STOP_SIGNALS = tuple(s for s in (getattr(signal, "SIGINT", None), getattr(signal, "SIGTERM", None)) if s)


@contextlib.contextmanager
def _stop_signals_caught():
    """On the main thread, lets SIGINT and SIGTERM end a serving loop (the
    library catches them, so the server's pipes are removed) and gives
    Python its own handlers back afterwards. Elsewhere signals are left to
    Python's main thread."""
    if threading.current_thread() is not threading.main_thread():
        yield False
        return
    saved = [(s, signal.getsignal(s)) for s in _STOP_SIGNALS]
    try:
        yield True
    finally:
        for number, handler in saved:
            if handler is not None:
                signal.signal(number, handler)


class Server(_hlxpipe._Server):
    """Serves the named pipes of prefix; Error(CANNOT_SERVE) when it cannot
    (a refused prefix, or another server runs on it).

    Handlers run on the thread that runs the server (run, run_until_idle,
    poll_once), one at a time. A handler takes a Request and returns a dict
    (or None: an empty answer). An Error it raises answers with its code and
    message; any other exception answers code 1 with the exception's type
    and text. The server goes on either way. Handler names are process-wide.
    """

    def __init__(self, prefix, *, allow_monitor=False):
        super().__init__(prefix, allow_monitor)

    def handle(self, name, fn=None):
        """Runs fn for the requests to name ("facility.code"), in place of
        what ran before. Without fn, a decorator."""
        if fn is None:
            def register(f):
                self._handle(name, f)
                return f
            return register
        self._handle(name, fn)
        return fn

    def run(self):
        """Serves until stop() is called (from any thread or a handler) or,
        on the main thread, SIGTERM or SIGINT comes."""
        with _stop_signals_caught() as catch:
            self._serve(None, catch)

    def run_until_idle(self, idle):
        """Serves until nothing has happened and no client has been
        connected for idle seconds, or as run() ends."""
        with _stop_signals_caught() as catch:
            self._serve(idle, catch)

    def close(self):
        """Stops serving and removes the server's pipes and its handlers."""
        self._close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Client(_hlxpipe._Client):
    """A conversation with the server of prefix, started from server (a path
    or a bare name on PATH; default: the hlxpipe-server installed beside the
    library) when none runs and auto_start is true; Error(NO_SERVER) when
    none can be reached.

    timeout is the default of calls in seconds (math.inf or None: no bound);
    connect_timeout bounds the connect, starting the server included (default:
    timeout). One Client may be used from several threads at once.
    """

    def __init__(self, prefix, *, auto_start=True, server=None, timeout=5.0, connect_timeout=None):
        super().__init__(prefix, auto_start=auto_start, server=server, timeout=timeout,
                         connect_timeout=connect_timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
