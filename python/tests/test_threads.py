"""Threads: one Client shared by many threads, the GIL given up while a call
waits and while a server runs, and a client closed while others call."""

import threading
import time

import pytest

import hlxpipe
from conftest import fresh_prefix


def run_threads(count, target):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # reported by the test's thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
        assert not t.is_alive()
    if errors:
        raise errors[0]


def test_one_client_many_threads_each_gets_its_own_answer(cpp_client):
    def calls(i):
        for n in range(25):
            values = {"T": i, "N": n, "S": "thread %d call %d" % (i, n)}
            assert cpp_client.call("test.echo", values) == values

    run_threads(8, calls)


def test_python_threads_run_while_a_call_waits(py_client):
    stamps = []
    done = threading.Event()

    def count():
        last = 0.0
        while not done.is_set():
            now = time.monotonic()
            if now - last >= 0.01:
                stamps.append(now)
                last = now

    counter = threading.Thread(target=count)
    counter.start()
    try:
        begun = time.monotonic()
        py_client.call("slow.sleep", {"MS": 600})
        ended = time.monotonic()
    finally:
        done.set()
        counter.join()
    # A call that kept the GIL would leave the counter no moment inside it.
    assert any(begun + 0.15 < t < ended - 0.15 for t in stamps)


@pytest.fixture
def local_server():
    """A Python server of this process, run by a thread of its own."""
    prefix = fresh_prefix()
    server = hlxpipe.Server(prefix)
    yield prefix, server
    server.close()


def test_handler_of_this_process_answers_a_call_of_this_process(local_server):
    prefix, server = local_server
    gate = threading.Event()

    @server.handle("gate.wait")
    def wait(req):
        # Set by a third thread while this handler and the caller both wait.
        return {"OPENED": int(gate.wait(10)), "THREAD": threading.current_thread().name}

    runner = threading.Thread(target=server.run, name="serving")
    runner.start()
    try:
        opener = threading.Timer(0.2, gate.set)
        opener.start()
        with hlxpipe.Client(prefix, auto_start=False, timeout=10.0) as client:
            assert client.call("gate.wait") == {"OPENED": 1, "THREAD": "serving"}
        opener.join()
    finally:
        server.stop()
        runner.join(10)
    assert not runner.is_alive()


def test_stop_before_run_and_run_again(local_server):
    prefix, server = local_server
    server.handle("t.n", lambda req: {"N": req["N"] + 1})
    server.stop()
    start = time.monotonic()
    server.run()  # the stop that came first ends it at once
    assert time.monotonic() - start < 1.0
    for round_ in range(2):
        runner = threading.Thread(target=server.run)
        runner.start()
        with hlxpipe.Client(prefix, auto_start=False, timeout=10.0) as client:
            assert client.call("t.n", {"N": round_}) == {"N": round_ + 1}
        server.stop()
        runner.join(10)
        assert not runner.is_alive()


def test_run_until_idle_ends_when_nothing_happens(local_server):
    _, server = local_server
    start = time.monotonic()
    server.run_until_idle(0.3)
    assert 0.25 <= time.monotonic() - start < 5.0


def test_poll_once(local_server):
    prefix, server = local_server
    server.handle("t.ping", lambda req: {"OK": 1})
    assert server.poll_once(0) in (True, False)
    results = []
    caller = threading.Thread(target=lambda: results.append(
        hlxpipe.Client(prefix, auto_start=False, timeout=10.0).call("t.ping")))
    caller.start()
    deadline = time.monotonic() + 20
    while caller.is_alive() and time.monotonic() < deadline:
        server.poll_once(0.05)
    caller.join(1)
    assert results == [{"OK": 1}]


def test_close_while_other_threads_call(prefix):
    from conftest import CPP_SERVER
    client = hlxpipe.Client(prefix, server=CPP_SERVER, timeout=10.0)
    outcomes = []
    started = threading.Barrier(5)

    def calls(i):
        started.wait()
        for n in range(200):
            try:
                assert client.call("test.echo", {"N": n}) == {"N": n}
                outcomes.append("answer")
            except hlxpipe.Error as e:
                # Closed meanwhile: a clean error, never a crash.
                assert e.code in (hlxpipe.Error.CONNECTION_LOST,), e
                outcomes.append("closed")
                return

    threads = [threading.Thread(target=calls, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    started.wait()
    time.sleep(0.05)
    client.close()
    for t in threads:
        t.join(60)
        assert not t.is_alive()
    assert "closed" in outcomes or len(outcomes) == 800


def test_handler_errors_in_process(local_server):
    prefix, server = local_server
    server.handle("e.mine", lambda req: (_ for _ in ()).throw(hlxpipe.Error(7, "nope")))
    with pytest.raises(hlxpipe.Error) as failed:
        server.handle("nodot", lambda req: None)
    assert failed.value.code == hlxpipe.Error.BAD_ARGUMENT
    with pytest.raises(hlxpipe.Error) as failed:
        hlxpipe.Server(prefix)  # served already
    assert failed.value.code == hlxpipe.Error.CANNOT_SERVE
    runner = threading.Thread(target=server.run)
    runner.start()
    try:
        with hlxpipe.Client(prefix, auto_start=False, timeout=10.0) as client:
            with pytest.raises(hlxpipe.Error) as failed:
                client.call("e.mine")
            assert (failed.value.code, failed.value.message) == (7, "nope")
            # A handler replaced while the server runs.
            server.handle("e.mine", lambda req: {"NOW": "fine"})
            assert client.call("e.mine") == {"NOW": "fine"}
    finally:
        server.stop()
        runner.join(10)
