"""Values through the C++ server's test.echo, which answers with a copy of
what it got, types kept: what goes in must come back as it was, and what
the line cannot carry must be refused before anything is sent."""

import math

import pytest

import hlxpipe

DEEPEST = hlxpipe._hlxpipe.MAX_NESTING


def nested(levels):
    value = {"LEAF": 1}
    for _ in range(levels - 1):
        value = {"IN": value}
    return value


ROUND_TRIPS = [
    ("plain", "text"),
    ("empty", ""),
    ("line bytes", "a;b\nc=d:e\\f"),
    ("unicode", "Grüße, 世界 \U0001F600"),
    ("int zero", 0),
    ("int lowest", -2 ** 31),
    ("int highest", 2 ** 31 - 1),
    ("empty list", []),
    ("list", ["a", "", "b;c\nd", "ü"]),
    ("empty dict", {}),
    ("nested", {"S": "x", "N": -3, "L": ["p", "q"], "D": {"E": {}}}),
    ("deepest", nested(DEEPEST)),
]


@pytest.mark.parametrize("value", [v for _, v in ROUND_TRIPS], ids=[n for n, _ in ROUND_TRIPS])
def test_value_round_trips(cpp_client, value):
    assert cpp_client.call("test.echo", {"V": value}) == {"V": value}


def test_many_values_at_once(cpp_client):
    values = {name.upper().replace(" ", "_"): value for name, value in ROUND_TRIPS}
    assert cpp_client.call("test.echo", values) == values


def test_tuple_goes_as_list_and_bytes_as_string(cpp_client):
    assert cpp_client.call("test.echo", {"T": ("a", b"b"), "B": b"raw"}) == {"T": ["a", "b"], "B": "raw"}


def test_bytes_that_are_not_utf8_come_back_unchanged(cpp_client):
    # Read as lone surrogates, which go back as the same bytes.
    got = cpp_client.call("test.echo", {"B": b"\xff\xfe;x", "L": [b"\x80"]})
    assert got == {"B": "\udcff\udcfe;x", "L": ["\udc80"]}
    assert cpp_client.call("test.echo", got) == got
    assert got["B"].encode("utf-8", "surrogateescape") == b"\xff\xfe;x"


def self_holding():
    d = {}
    d["ME"] = d
    return d


REFUSED = [
    ("int above 32 bits", {"V": 2 ** 31}, OverflowError),
    ("int below 32 bits", {"V": -2 ** 31 - 1}, OverflowError),
    ("int far above", {"V": 2 ** 100}, OverflowError),
    ("int in a dict", {"D": {"N": 2 ** 32}}, OverflowError),
    ("bool", {"V": True}, TypeError),
    ("float", {"V": 1.5}, TypeError),
    ("None", {"V": None}, TypeError),
    ("int in a list", {"V": ["a", 1]}, TypeError),
    ("set", {"V": {"a"}}, TypeError),
    ("name not a str", {1: "x"}, TypeError),
    ("nested name not a str", {"D": {b"K": "x"}}, TypeError),
    ("too deep", {"V": nested(DEEPEST + 1)}, ValueError),
    ("holds itself", self_holding(), ValueError),
]


@pytest.mark.parametrize("args,error", [(a, e) for _, a, e in REFUSED], ids=[n for n, _, _ in REFUSED])
def test_values_the_line_cannot_carry_are_refused(cpp_client, args, error):
    with pytest.raises(error):
        cpp_client.call("test.echo", args)
    with pytest.raises(error):
        cpp_client.notify("test.echo", args)
    # Nothing half-sent: the conversation goes on.
    assert cpp_client.call("test.ping") == {"REPL": "pong"}


def test_args_must_be_a_dict(cpp_client):
    with pytest.raises(TypeError):
        cpp_client.call("test.echo", [("A", 1)])
    assert cpp_client.call("test.echo", None) == {}


def test_message_names_the_value(cpp_client):
    with pytest.raises(OverflowError, match=r"OUTER\.INNER"):
        cpp_client.call("test.echo", {"OUTER": {"INNER": 2 ** 33}})


@pytest.mark.parametrize("timeout,error", [
    (0, ValueError), (-1.0, ValueError), (math.nan, ValueError), ("1", TypeError), (True, TypeError)])
def test_bad_time_outs_are_refused(cpp_client, prefix, timeout, error):
    with pytest.raises(error):
        cpp_client.call("test.ping", {}, timeout=timeout)
    with pytest.raises(error):
        hlxpipe.Client(prefix + "x", auto_start=False, timeout=timeout)


def test_time_outs_that_are_taken(cpp_client):
    for timeout in (1e-9 + 5, 5, math.inf, 10 ** 12):
        assert cpp_client.call("test.ping", {}, timeout=timeout) == {"REPL": "pong"}
