"""What the tests share: the programs of the build (HLXPIPE_TOOLS_DIR, set by
CTest), prefixes of their own, and a Python server in a child process."""

import itertools
import os
import pathlib
import subprocess
import sys

import pytest

import hlxpipe

HERE = pathlib.Path(__file__).resolve().parent
SOURCE_DIR = HERE.parent.parent

_tools = os.environ.get("HLXPIPE_TOOLS_DIR")
if not _tools:
    raise RuntimeError("HLXPIPE_TOOLS_DIR must name the build's tools folder (ctest sets it)")
TOOLS = pathlib.Path(_tools)
CPP_SERVER = str(TOOLS / "hlxpipe-server")
CLI = str(TOOLS / "hlxpipe")

_numbers = itertools.count()


def fresh_prefix():
    """A prefix no other test, run or build uses."""
    return "hlxpy/%d-%d" % (os.getpid(), next(_numbers))


@pytest.fixture
def prefix():
    return fresh_prefix()


@pytest.fixture
def cpp_client(prefix):
    """A client of the C++ server program, which it starts on its prefix."""
    with hlxpipe.Client(prefix, server=CPP_SERVER, timeout=10.0) as client:
        yield client


class PythonServer:
    """serve.py in a child process, serving a prefix of its own."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.process = subprocess.Popen(
            [sys.executable, str(HERE / "serve.py"), prefix],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if line.strip() != "ready":
            self.process.kill()
            _, err = self.process.communicate(timeout=10)
            raise RuntimeError("serve.py did not start: %r %s" % (line, err))

    def end(self, how):
        """Ends the child with a signal (or None: waits); its exit status,
        standard output and standard error."""
        if how is not None:
            self.process.send_signal(how)
        out, err = self.process.communicate(timeout=20)
        return self.process.returncode, out, err


@pytest.fixture
def py_server(prefix):
    server = PythonServer(prefix)
    yield server
    if server.process.poll() is None:
        server.process.kill()
        server.process.communicate(timeout=10)


@pytest.fixture
def py_client(py_server):
    """A client of the Python server; it never starts one of its own."""
    with hlxpipe.Client(py_server.prefix, auto_start=False, timeout=10.0) as client:
        yield client


def run_cli(*args, timeout=30):
    return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=timeout)
