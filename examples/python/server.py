"""A Python server with one function, math.add, on the prefix "demo" (or the
one given). It ends after 3 seconds without a client, or on Ctrl-C."""

import sys

import hlxpipe

srv = hlxpipe.Server(sys.argv[1] if len(sys.argv) > 1 else "demo")


@srv.handle("math.add")
def add(req):  # req: a dict of the request's values
    return {"SUM": req["A"] + req["B"]}


@srv.handle("log.line")
def log_line(req):
    print("log:", req["TEXT"], flush=True)


print("serving", flush=True)
srv.run_until_idle(3.0)
