"""Capture of the child's standard error into the 100-entry log, as the logs
request shows it: each line one entry ending in a line feed, entries joined
by one more line feed."""
import pytest

from conftest import child_actions, holds_descriptor, wait_until


def captured(service, records=1):
    """Waits until `records` test children have recorded themselves and the
    service has let go of each one's standard-error pipe (its reader has taken
    in everything), then returns the logs body."""
    for record in service.wait_for_record(records).values():
        pipe = record["fds"]["2"]
        assert wait_until(lambda: not holds_descriptor(service.proc.pid, pipe), 20), "reader never finished"
    status, headers, body = service.request("GET", "/logs")
    assert (status, headers["content-type"]) == (200, "text/plain")
    return body


def joined(*lines):
    return b"\n".join(line + b"\n" for line in lines)


OUTPUTS = [
    # (what the child writes to standard error before it exits, the logs body)
    ("nothing", b"", b""),
    ("two lines", b"a\nb\n", b"a\n\nb\n"),
    ("crlf", b"a\r\nb\r\n", b"a\n\nb\n"),
    ("lone cr stays", b"a\rb\n", b"a\rb\n"),
    ("only the cr before the lf goes", b"a\r\r\n", b"a\r\n"),
    ("final line without lf", b"x", b"x\n"),
    ("final cr without lf stays", b"x\r", b"x\r\n"),
    ("lone lf", b"\n", b"\n"),
    ("lone crlf", b"\r\n", b"\n"),
    ("empty lines", b"\n\n", b"\n\n\n"),
    ("utf-8 text", "é € 😀\n".encode(), "é € 😀\n".encode()),
    ("20000-byte line", b"y" * 19999 + b"\n", b"y" * 19999 + b"\n"),
    ("20000 bytes without lf", b"y" * 20000, b"y" * 20000 + b"\n"),
    ("crlf across the read buffer", b"z" * 8191 + b"\r\nnext\n", joined(b"z" * 8191, b"next")),
    ("character across the read buffer", b"a" * 8191 + "é\n".encode(), b"a" * 8191 + "é\n".encode()),
    ("0xff ends capture", b"good\nbad \xff\nlater\n", b"good\n"),
    ("0xff first", b"\xff\nlater\n", b""),
    ("overlong form ends capture", b"ok\n\xc0\xaf\nlater\n", b"ok\n"),
    ("surrogate ends capture", b"ok\n\xed\xa0\x80\nlater\n", b"ok\n"),
    ("truncated character at the end", b"ok\nabc\xe2\x82", b"ok\n"),
]


@pytest.mark.parametrize("name,output,expected", OUTPUTS, ids=[o[0] for o in OUTPUTS])
def test_child_output_becomes_log_entries(service, test_child, name, output, expected):
    assert service.start(test_child, child_actions(("write", output)))[2] == b""
    assert captured(service) == expected


@pytest.mark.parametrize("count", [100, 101, 250])
def test_log_keeps_the_last_100_lines(service, test_child, count):
    assert service.start(test_child, child_actions(("lines", count, b"line-")))[2] == b""
    kept = range(max(0, count - 100), count)
    assert captured(service) == joined(*(b"line-%d" % i for i in kept))


def test_log_survives_stop_and_next_start_and_a_later_child_adds_to_it(service, test_child):
    assert service.start(test_child, child_actions(("write", b"first\n"), "sleep"))[2] == b""
    assert wait_until(lambda: service.logs() == b"first\n")
    assert service.request("POST", "/stop")[2] == b""
    assert service.logs() == b"first\n"
    assert service.start(test_child, child_actions(("write", b"second\n")))[2] == b""
    assert captured(service, records=2) == b"first\n\nsecond\n"


def test_after_invalid_utf8_the_child_writes_on_unharmed_and_nothing_more_is_stored(service, test_child, tmp_path):
    go, tally = tmp_path / "go", tmp_path / "tally"
    actions = child_actions(("write", b"before\n\xff\n"), ("await", str(go).encode()), ("lines", 3, b"after-"),
                            ("fill", 1 << 20, b"more\n"),  # far more than a pipe holds
                            ("tally", str(tally).encode()))
    assert service.start(test_child, actions)[2] == b""
    assert wait_until(lambda: service.logs() == b"before\n")
    go.touch()
    # Every write succeeded: the pipe kept its reader, which drained it.
    assert wait_until(lambda: tally.exists(), 30), "the child never got past its writes"
    writes, failed = tally.read_text().split()[1::2]
    assert int(writes) >= 1 + 3 + 16 and failed == "0"
    assert captured(service) == b"before\n"


X = b"x" * 65536
LONG_LINES = [
    # (the child's actions, the entries stored)
    ("exactly 64 KiB", [("repeat", 65536, b"x"), ("write", b"\n")], [X]),
    ("exactly 64 KiB before CRLF", [("repeat", 65536, b"x"), ("write", b"\r\n")], [X]),
    ("CR and LF in separate writes", [("repeat", 65536, b"x"), ("write", b"\r"), ("write", b"\nnext\n")],
     [X, b"next"]),
    ("one byte more", [("repeat", 65537, b"x"), ("write", b"\n")], [X, b"x"]),
    ("200000 bytes, no line feed", [("fill", 200000, b"z")], [b"z" * 65536] * 3 + [b"z" * 3392]),
    ("character across the cut", [("repeat", 65535, b"a"), ("write", "é\n".encode())],
     [b"a" * 65535, "é".encode()]),
    ("four-byte characters", [("repeat", 16385, "😀".encode()), ("write", b"\n")],
     ["😀".encode() * 16384, "😀".encode()]),
]


@pytest.mark.parametrize("name,actions,entries", LONG_LINES, ids=[c[0] for c in LONG_LINES])
def test_a_line_longer_than_64_kib_is_stored_as_consecutive_entries(service, test_child, name, actions, entries):
    assert service.start(test_child, child_actions(*actions))[2] == b""
    assert captured(service) == joined(*entries)


def test_the_log_keeps_100_entries_of_64_kib_whole(service, test_child):
    # 6.5 MiB in one line: the last 100 entries of it, every byte of them.
    size = 101 * 65536 + 10
    assert service.start(test_child, child_actions(("fill", size, b"0123456789abcdef"), ("write", b"\n")))[2] == b""
    body = captured(service)
    line = (b"0123456789abcdef" * (size // 16 + 1))[:size]
    kept = [line[i:i + 65536] for i in range(0, size, 65536)][-100:]
    assert body == joined(*kept)


def test_lines_of_an_earlier_childs_output_interleave_with_the_next_child(service, test_child, tmp_path):
    go = tmp_path / "go"
    gate = ("await", str(go).encode())
    # The first child's forked copy keeps writing to the first pipe after the
    # first child itself has been replaced.
    assert service.start(test_child, child_actions("fork", gate, ("lines", 50, b"A-")))[2] == b""
    assert wait_until(lambda: len(service.records()) == 2)
    assert service.start(test_child, child_actions(gate, ("lines", 50, b"B-")))[2] == b""
    service.wait_for_record(3)
    go.touch()
    body = captured(service, records=3)

    entries = body[:-1].split(b"\n\n")
    a_lines = [b"A-%d" % i for i in range(50)]
    b_lines = [b"B-%d" % i for i in range(50)]
    # Both readers' lines, each whole, each reader's in order.
    assert sorted(entries) == sorted(a_lines + b_lines)
    assert [e for e in entries if e.startswith(b"A-")] == a_lines
    assert [e for e in entries if e.startswith(b"B-")] == b_lines
