"""Calls between processes: a Python client and the C++ server program, a
Python client and a Python server, the command line and a Python server."""

import json
import re
import signal
import subprocess
import sys
import time

import pytest

import hlxpipe
from conftest import CPP_SERVER, SOURCE_DIR, run_cli


def test_version_is_the_headers():
    text = (SOURCE_DIR / "include" / "hlxpipe" / "version.h").read_text()
    parts = [re.search(r"#define HLXPIPE_VERSION_%s (\d+)" % p, text).group(1) for p in ("MAJOR", "MINOR", "PATCH")]
    assert hlxpipe.__version__ == ".".join(parts)
    assert hlxpipe.library_version() == hlxpipe.__version__


def test_client_of_the_cpp_server(cpp_client):
    assert cpp_client.call("test.ping") == {"REPL": "pong"}
    assert cpp_client.server_pid > 0
    with pytest.raises(hlxpipe.Error) as failed:
        cpp_client.call("test.nope")
    assert failed.value.code > 0
    assert "nope" in failed.value.message
    with pytest.raises(hlxpipe.Error) as failed:
        cpp_client.call("nosuch.thing")
    assert failed.value.code > 0
    assert cpp_client.call("test.ping") == {"REPL": "pong"}


def test_no_server(prefix):
    with pytest.raises(hlxpipe.Error) as failed:
        hlxpipe.Client(prefix, auto_start=False)
    assert failed.value.code == hlxpipe.Error.NO_SERVER
    with pytest.raises(hlxpipe.Error) as failed:
        hlxpipe.Client(prefix, server="/nonexistent/hlxpipe-server", timeout=3.0)
    assert failed.value.code == hlxpipe.Error.NO_SERVER


def test_closed_client(prefix):
    client = hlxpipe.Client(prefix, server=CPP_SERVER, timeout=10.0)
    client.close()
    assert client.closed
    with pytest.raises(hlxpipe.Error) as failed:
        client.call("test.ping")
    assert failed.value.code == hlxpipe.Error.CONNECTION_LOST
    with pytest.raises(hlxpipe.Error):
        client.notify("test.ping")
    client.close()  # a second close does nothing


def test_python_server_answers(py_client):
    assert py_client.call("math.add", {"A": 2, "B": 40}) == {"SUM": 42}
    values = {"S": "x;y", "N": -7, "L": ["a", ""], "D": {"K": {"J": ["z"]}}}
    assert py_client.call("test.echo", values) == values
    got = py_client.call("test.request", {"X": 1})
    assert got == {"NAME": "test.request", "PID": got["PID"], "AWAITS": 1}
    assert got["PID"] > 0


@pytest.mark.parametrize("code,message,answered", [
    (7, "nope", 7),
    (-9, "below zero", -9),
    (2 ** 31 - 1, "highest", 2 ** 31 - 1),
    (0, "zero is no failure code", hlxpipe.Error.FAILED),
    (2 ** 40, "past 32 bits", hlxpipe.Error.FAILED),
    (1, "", 1),
])
def test_handler_error_answers_its_code_and_message(py_client, code, message, answered):
    with pytest.raises(hlxpipe.Error) as failed:
        py_client.call("fail.code", {"CODE": str(code), "MSG": message})
    assert failed.value.code == answered
    if message:
        assert failed.value.message == message
    assert py_client.call("math.add", {"A": 1, "B": 1}) == {"SUM": 2}


@pytest.mark.parametrize("name,text", [
    ("fail.other", "ValueError: bad value 3"),
    ("fail.missing", "KeyError: 'NOT_THERE'"),
    ("fail.wide", "does not fit in 32 bits"),
    ("fail.notdict", "must be a dict (got int)"),
    ("math.add", "KeyError"),
])
def test_other_failures_answer_code_1_with_their_text(py_client, name, text):
    with pytest.raises(hlxpipe.Error) as failed:
        py_client.call(name, {"WHAT": "3"})
    assert failed.value.code == hlxpipe.Error.FAILED
    assert text in failed.value.message
    assert py_client.call("test.echo", {"AFTER": name}) == {"AFTER": name}


def test_time_out_and_the_late_answer_is_dropped(py_client):
    start = time.monotonic()
    with pytest.raises(hlxpipe.Error) as failed:
        py_client.call("slow.sleep", {"MS": 3000}, timeout=0.3)
    spent = time.monotonic() - start
    assert failed.value.code == hlxpipe.Error.TIMEOUT
    assert 0.25 <= spent < 2.0
    # The next call gets its own answer, not the late one.
    assert py_client.call("test.echo", {"MINE": 1}, timeout=10.0) == {"MINE": 1}


def test_client_default_time_out(py_server):
    with hlxpipe.Client(py_server.prefix, auto_start=False, timeout=0.3, connect_timeout=10.0) as client:
        with pytest.raises(hlxpipe.Error) as failed:
            client.call("slow.sleep", {"MS": 1500})
        assert failed.value.code == hlxpipe.Error.TIMEOUT
        assert client.call("slow.sleep", {"MS": 10}, timeout=10.0) == {"SLEPT": 10}


def test_notify_arrives_in_order_and_a_failing_one_is_no_answer(py_client):
    texts = ["line %d" % i for i in range(20)]
    for i, text in enumerate(texts):
        py_client.notify("log.line", {"TEXT": text})
        if i == 10:
            py_client.notify("log.line", {"FAIL": 1})
    assert py_client.call("log.lines") == {"LINES": texts}
    got = py_client.call("test.echo", {"AFTER": 1})
    assert got == {"AFTER": 1}


def test_cli_calls_a_python_server(py_server):
    p = py_server.prefix
    done = run_cli("call", "-p", p, "-n", "math.add", "A:i=2", "B:i=40", "--json")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["attributes"]["SUM"] == 42
    done = run_cli("call", "-p", p, "-n", "test.echo", "S=x;y", "N:i=-3", "L:l=a,b", 'D:d={"K":{"J":1}}', "--json")
    assert done.returncode == 0, done.stderr
    attributes = json.loads(done.stdout)["attributes"]
    assert {k: attributes[k] for k in "SNLD"} == {"S": "x;y", "N": -3, "L": ["a", "b"], "D": {"K": {"J": 1}}}
    done = run_cli("call", "-p", p, "-n", "fail.code", "CODE:i=7", "MSG=nope")
    assert done.returncode == 1
    assert "nope" in done.stderr
    done = run_cli("call", "-p", p, "-n", "fail.other", "WHAT=x")
    assert done.returncode == 1
    assert "ValueError: bad value x" in done.stderr
    done = run_cli("call", "-p", p, "-n", "-t", "500", "slow.sleep", "MS:i=3000")
    assert done.returncode == 4, done.stderr
    done = run_cli("send", "-p", p, "-n", "log.line", "TEXT=from the command line")
    assert done.returncode == 0, done.stderr
    done = run_cli("call", "-p", p, "-n", "log.lines", "--json", timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["attributes"]["LINES"] == ["from the command line"]


@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_ends_run_cleanly(py_server, how):
    # One call first, so the signal finds the server serving.
    with hlxpipe.Client(py_server.prefix, auto_start=False, timeout=10.0) as client:
        assert client.call("math.add", {"A": 1, "B": 2}) == {"SUM": 3}
    status, out, err = py_server.end(how)
    assert status == 0, err
    assert out.split() == ["ended"]
    listed = run_cli("list").stdout.split()
    assert py_server.prefix not in listed


def test_examples(prefix):
    examples = SOURCE_DIR / "examples" / "python"
    server = subprocess.Popen([sys.executable, str(examples / "server.py"), prefix],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout.readline() == "serving\n"
        client = subprocess.run([sys.executable, str(examples / "client.py"), prefix],
                                capture_output=True, text=True, timeout=30)
        assert client.returncode == 0, client.stderr
        assert client.stdout.splitlines() == ["{'SUM': 42}", "failed with code 1"]
        out, _ = server.communicate(timeout=30)  # ends 3 s after the client left
        assert server.returncode == 0
        assert out.splitlines() == ["log: hi"]
    finally:
        if server.poll() is None:
            server.kill()
            server.communicate()


PYTHON_SIGNALS_BACK = """
import os, signal, sys, threading, time, hlxpipe
seen = []
signal.signal(signal.SIGINT, lambda *a: seen.append("python"))
srv = hlxpipe.Server(sys.argv[1])
threading.Timer(0.2, srv.stop).start()
srv.run()
os.kill(os.getpid(), signal.SIGINT)
time.sleep(0.05)  # Python's handler runs between two bytecodes
start = time.monotonic()
srv.run_until_idle(0.3)
print(seen, time.monotonic() - start >= 0.25)
"""


def test_python_has_its_signal_handlers_back_after_run(prefix):
    # A signal after run() is Python's: it does not end the next run.
    done = subprocess.run([sys.executable, "-c", PYTHON_SIGNALS_BACK, prefix],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "['python'] True"
