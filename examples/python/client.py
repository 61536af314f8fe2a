"""Calls the server of server.py: start that first, on the same prefix."""

import sys

import hlxpipe

prefix = sys.argv[1] if len(sys.argv) > 1 else "demo"
with hlxpipe.Client(prefix, auto_start=False, timeout=2.0) as c:
    print(c.call("math.add", {"A": 2, "B": 40}, timeout=1.0))  # {'SUM': 42}
    c.notify("log.line", {"TEXT": "hi"})
    try:
        c.call("math.add", {"A": 2})
    except hlxpipe.Error as e:
        print("failed with code", e.code)
