"""A Python server for the tests, on the prefix named by its one argument.
Prints "ready" once it serves and "ended" when run() has returned."""

import sys
import time

import hlxpipe

srv = hlxpipe.Server(sys.argv[1])
lines = []


@srv.handle("test.echo")
def echo(req):
    return dict(req)


@srv.handle("math.add")
def add(req):
    return {"SUM": req["A"] + req["B"]}


@srv.handle("test.request")
def describe_request(req):
    return {"NAME": req.name, "PID": req.sender_pid, "AWAITS": int(req.awaits_answer)}


@srv.handle("fail.code")
def fail_code(req):
    raise hlxpipe.Error(int(req["CODE"]), req["MSG"])  # a str for codes past 32 bits


@srv.handle("fail.other")
def fail_other(req):
    raise ValueError("bad value %s" % req.get("WHAT", ""))


@srv.handle("fail.missing")
def fail_missing(req):
    return {"X": req["NOT_THERE"]}


@srv.handle("fail.wide")
def fail_wide(req):
    return {"WIDE": 2 ** 40}


@srv.handle("fail.notdict")
def fail_notdict(req):
    return 42


@srv.handle("slow.sleep")
def slow(req):
    time.sleep(req["MS"] / 1000.0)
    return {"SLEPT": req["MS"]}


@srv.handle("log.line")
def log_line(req):
    if req.get("FAIL"):
        raise RuntimeError("a one-way request that fails")
    lines.append(req["TEXT"])


@srv.handle("log.lines")
def log_lines(req):
    return {"LINES": lines}


print("ready", flush=True)
srv.run()
srv.close()
print("ended", flush=True)
