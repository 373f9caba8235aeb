"""Faults: clients that go away at every stage of a request, children that
flood, fork, write what capture refuses or exit at once, and a Stop (SIGTERM)
in the middle of all of it."""
import json
import os
import random
import signal
import socket
import struct
import threading
import time

import pytest

from rawh2 import CONTINUATION, DATA, END_HEADERS, END_STREAM, HEADERS, RawH2, frame, request_headers
from watch import (ChildWatch, Loops, check_bound, e2e, live_children, quiet, scaled, settled,
                   siblings_seen_at_launch)
from wire import PREFACE, H2Client, RawConnection, request_bytes

child_actions = e2e.child_actions
wait_until = e2e.wait_until


def entries(body):
    """The entries of a logs body, each without its line feed."""
    if body == b"":
        return []
    assert body.endswith(b"\n"), body[-100:]
    return body[:-1].split(b"\n\n")


def joined(lines):
    """The logs body of these lines."""
    return b"\n".join(line + b"\n" for line in lines)


def reader_done(service, record):
    """True once the service has let go of the child's standard-error pipe."""
    return not e2e.holds_descriptor(service.proc.pid, record["fds"]["2"])


def direct_children_of(service, records):
    return {pid: r for pid, r in records.items() if r["ppid"] == service.proc.pid}


# --- clients that go away --------------------------------------------------------

BIG_LINE = b"x" * 8000  # 100 lines make a logs response of about 800 kB


def abort(sock):
    """Closes with a TCP reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def leave(conn, rst):
    """Ends a RawConnection or RawH2: closed, or reset when `rst`."""
    abort(conn.sock) if rst else conn.close()


def gone_mid_head(rst):
    conn = RawConnection()
    conn.send(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Partial: ab")
    leave(conn, rst)


def gone_mid_body(rst):
    conn = RawConnection()
    conn.send(request_bytes("POST", "/start", [("Content-Type", "application/json"), ("Content-Length", "1000")])
              + b'{"path": "/nonexistent", "arg": "')
    leave(conn, rst)


def gone_mid_chunked_body(rst):
    conn = RawConnection()
    conn.send(request_bytes("POST", "/start", [("Transfer-Encoding", "chunked")]) + b"100\r\n{\"path\"")
    leave(conn, rst)


def gone_after_continue(rst):
    conn = RawConnection()
    conn.send(request_bytes("POST", "/start", [("Content-Length", "100"), ("Expect", "100-continue")]))
    assert conn.read_head().status == 100
    leave(conn, rst)


def gone_mid_response(rst):
    conn = RawConnection()
    conn.send(request_bytes("GET", "/logs"))
    assert conn.sock.recv(100)
    leave(conn, rst)


def gone_with_pipelined_responses_unread(rst):
    # 16 MB of responses, more than the socket buffers take: the service is
    # in the middle of writing when the client goes.
    conn = RawConnection()
    conn.send(request_bytes("GET", "/logs") * 20 + request_bytes("GET", "/ping") * 200)
    leave(conn, rst)


def h2_gone_mid_header_block(rst):
    conn = RawH2()
    block = conn.encode(request_headers("GET", "/ping", [("x-pad", "p" * 300)]))
    conn.send(frame(HEADERS, 0, 1, block[:50]), frame(CONTINUATION, 0, 1, block[50:100]))
    leave(conn, rst)


def h2_gone_mid_body(rst):
    conn = RawH2()
    for stream_id in range(1, 11, 2):
        conn.send(frame(HEADERS, END_HEADERS, stream_id, conn.encode(request_headers("POST", "/start"))),
                  frame(DATA, 0, stream_id, b'{"path": "/nonexistent", "arg": "'))
    leave(conn, rst)


def h2_gone_mid_response(rst):
    conn = RawH2()  # the default window of 65,535 bytes holds each logs response back
    for stream_id in range(1, 21, 2):
        conn.send(frame(HEADERS, END_HEADERS | END_STREAM, stream_id, conn.encode(request_headers("GET", "/logs"))))
    # (a service that has gone meanwhile ends the wait too)
    assert wait_until(lambda: any(t == DATA for t, *_ in conn.poll(0.1)) or conn.closed, 30)
    leave(conn, rst)


DISCONNECTS = [gone_mid_head, gone_mid_body, gone_mid_chunked_body, gone_after_continue, gone_mid_response,
               gone_with_pipelined_responses_unread, h2_gone_mid_header_block, h2_gone_mid_body,
               h2_gone_mid_response]


def disconnect_round(rounds):
    """Every way of going away, `rounds` times each (half closed, half reset),
    from four clients at once."""
    work = [(kind, n % 2 == 1) for kind in DISCONNECTS for n in range(rounds)]
    random.Random(rounds).shuffle(work)
    errors = []

    def client(share):
        try:
            for kind, rst in share:
                kind(rst)
        except Exception as error:  # handed to the test thread
            errors.append(error)
    threads = [threading.Thread(target=client, args=(work[i::4],)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(300)
    if errors:
        raise errors[0]


def test_clients_that_go_away_at_every_stage(service, test_child, report):
    pid = service.proc.pid
    lines = [BIG_LINE + b"%d" % i for i in range(100)]
    assert service.start(test_child, child_actions(("lines", 100, BIG_LINE), "sleep"))[2] == b""
    assert wait_until(lambda: service.logs() == joined(lines), 30)
    rounds = scaled(10, 100)
    disconnect_round(rounds)  # warm-up
    baseline = quiet(pid)
    for number in range(1, scaled(1, 3) + 1):
        disconnect_round(rounds)
        after = settled(pid, baseline)
        report(f"round {number}: {len(DISCONNECTS)} kinds x {rounds}, 4 clients at once: baseline {baseline}; "
               f"afterwards {after}")
        assert (after.fds, after.threads) == (baseline.fds, baseline.threads), f"baseline {baseline}, now {after}"
        check_bound(after.rss_kib <= baseline.rss_kib + 16 * 1024,
                    f"VmRSS {after.rss_kib} KiB, more than 16 MiB over {baseline.rss_kib} KiB")
    # Nothing was disturbed: the same child, the same 100 lines.
    assert service.logs() == joined(lines)
    assert len(live_children(pid)) == 1 and len(service.records()) == 1
    with H2Client() as client:
        assert client.request("GET", "/ping").status == 200


def test_connection_gone_while_the_protocol_is_undecided(service):
    pid = service.proc.pid
    baseline = quiet(pid)
    opened = []
    for sent in (PREFACE[:1], PREFACE[:3], PREFACE[:12]):
        for rst in (False, True):
            conn = RawConnection(timeout=5)
            conn.send(sent)
            opened.append((conn, rst))
    time.sleep(0.3)  # the service has read the octets and waits for the rest
    for conn, rst in opened:
        if rst:
            abort(conn.sock)
        else:
            conn.sock.shutdown(socket.SHUT_WR)
            assert conn.closed_by_server()  # nothing to answer: the service just closes
            conn.close()
    after = settled(pid, baseline, 5)
    assert after.fds == baseline.fds, f"baseline {baseline}, now {after}"


@pytest.mark.parametrize("protocol", ["HTTP/1.1", "HTTP/2"])
def test_start_whose_client_is_gone_before_the_answer_still_launches(service, test_child, protocol):
    body = json.dumps({"path": str(test_child), "arg": "orphaned request"})
    if protocol == "HTTP/1.1":
        conn = RawConnection()
        conn.send(request_bytes("POST", "/start", [], body))
        conn.close()
    else:
        conn = RawH2()
        conn.send(frame(HEADERS, END_HEADERS, 1, conn.encode(request_headers("POST", "/start"))),
                  frame(DATA, END_STREAM, 1, body.encode()))
        conn.close()
    (record,) = service.wait_for_record(timeout=30).values()
    assert record["argv"][1] == "orphaned request"
    assert e2e.pid_alive(record["pid"])
    assert service.request("GET", "/ping")[0] == 200


# --- children that flood standard error ---------------------------------------------

FLOODS = [
    ("short lines", b"flood-", scaled(20000, 200000)),
    ("lines longer than the read buffer", b"L" * 12000 + b"-", scaled(400, 4000)),
    ("multi-byte characters", "é€😀-".encode(), scaled(20000, 200000)),
]


def check_snapshot(body, prefix):
    """A logs body taken during a flood: at most 100 whole lines of the child,
    consecutive, with no gap and nothing torn. Returns the last index seen."""
    found = entries(body)
    assert len(found) <= 100
    indexes = []
    for entry in found:
        assert entry.startswith(prefix) and entry[len(prefix):].isdigit(), entry[:80] + b"..." + entry[-80:]
        indexes.append(int(entry[len(prefix):]))
    if indexes:
        assert indexes == list(range(indexes[0], indexes[0] + len(indexes))), indexes
        assert len(indexes) == min(100, indexes[-1] + 1)
        return indexes[-1]
    return -1


@pytest.mark.parametrize("name,prefix,count", FLOODS, ids=[f[0] for f in FLOODS])
def test_flood_while_logs_are_polled(service, test_child, report, name, prefix, count):
    assert service.start(test_child, child_actions(("lines", count, prefix)))[2] == b""
    polls = {"HTTP/1.1": 0, "HTTP/2": 0}
    done = threading.Event()

    def poll_http1():
        status, headers, body = service.request("GET", "/logs")
        assert (status, headers["content-type"]) == (200, "text/plain")
        polls["HTTP/1.1"] += 1
        if check_snapshot(body, prefix) == count - 1:
            done.set()

    h2 = H2Client()

    def poll_http2():
        response = h2.request("GET", "/logs")
        assert response.status == 200
        polls["HTTP/2"] += 1
        if check_snapshot(response.body, prefix) == count - 1:
            done.set()

    with h2, Loops(http1=poll_http1, http2=poll_http2) as loops:
        done.wait(120)
        loops.counts()
    assert done.is_set(), "the last line never showed"
    assert service.logs() == joined([prefix + b"%d" % i for i in range(count - 100, count)])
    report(f"{name}: {count} lines of {len(prefix) + 3}+ bytes; {polls['HTTP/1.1']} polls over HTTP/1.1 and "
           f"{polls['HTTP/2']} over HTTP/2, every one whole and in order")


def test_child_goes_on_after_capture_ends_on_invalid_utf8(service, test_child):
    # After the refused line the child writes four times what a pipe holds,
    # then forks: the second record shows that every write went through.
    arg = child_actions(("lines", 3, b"before-"), ("write", b"bad \xff\n"),
                        ("repeat", 4096, b"y" * 63 + b"\n"), "fork", "sleep")
    assert service.start(test_child, arg)[2] == b""
    service.wait_for_record(timeout=30)
    assert wait_until(lambda: len(service.records()) == 2, 5), "the child's writes did not all go through"
    (child,) = [r for r in service.records().values() if r["ppid"] == service.proc.pid]
    assert e2e.pid_alive(child["pid"])
    assert service.logs() == joined([b"before-0", b"before-1", b"before-2"])


LONG_LINE_PIECE = 64 * 1024
LONG_LINES = [
    # (what the child writes before "next\n", the entries expected before the one for "next")
    ("exactly 64 KiB", [("repeat", 65536, b"a"), ("write", b"\n")], [b"a" * 65536]),
    ("exactly 64 KiB before CRLF", [("repeat", 65536, b"a"), ("write", b"\r\n")], [b"a" * 65536]),
    ("CRLF right after 64 KiB - 1", [("repeat", 65535, b"a"), ("write", b"\r\n")], [b"a" * 65535]),
    ("one byte over", [("repeat", 65537, b"a"), ("write", b"\n")], [b"a" * 65536, b"a"]),
    ("three-byte characters", [("repeat", 30000, "€".encode()), ("write", b"\n")],
     ["€".encode() * 21845, "€".encode() * 8155]),
    ("four-byte characters", [("write", b"a"), ("repeat", 20000, "😀".encode()), ("write", b"\n")],
     [b"a" + "😀".encode() * 16383, "😀".encode() * 3617]),
    # No line feed: "next" goes on the same line, and ends up in its last piece.
    ("200000 bytes, no line feed", [("repeat", 200000, b"z")], [b"z" * 65536] * 3 + [b"z" * 3392 + b"next"]),
]


@pytest.mark.parametrize("name,actions,expected", [pytest.param(*case, id=case[0]) for case in LONG_LINES])
def test_long_lines_are_stored_in_pieces_of_64_kib(service, test_child, name, actions, expected):
    assert service.start(test_child, child_actions(*actions, ("write", b"next\n")))[2] == b""
    (record,) = service.wait_for_record(timeout=30).values()
    assert wait_until(lambda: reader_done(service, record), 30)
    found = entries(service.logs())
    if not expected[-1].endswith(b"next"):
        expected = expected + [b"next"]
    assert [len(e) for e in found] == [len(e) for e in expected]
    assert found == expected
    assert all(len(e) <= LONG_LINE_PIECE for e in found)


# --- children that fork, and children that exit at once ------------------------------

def baseline_after_a_run(service, test_child, pid):
    """The service's vitals once the test program has run and been stopped:
    the service keeps one descriptor on the last program that ran in place
    (its path stays in the kernel's cache), held from the first start on."""
    assert service.start(test_child, child_actions(("exit", 0)))[2] == b""
    assert service.request("POST", "/stop")[::2] == (200, b"")
    return quiet(pid)


def test_grandchild_holding_the_pipe(service, test_child, tmp_path, report):
    pid = service.proc.pid
    baseline = baseline_after_a_run(service, test_child, pid)
    go = tmp_path / "go"
    arg = child_actions("fork", ("await", str(go).encode()), ("lines", 3, b"grandchild-"), "sleep")
    assert service.start(test_child, arg)[2] == b""
    assert wait_until(lambda: len(service.records()) == 2, 30)
    records = service.records()
    (child,) = direct_children_of(service, records).values()
    (grandchild,) = (r for r in records.values() if r["ppid"] == child["pid"])

    # Stop ends the child at once although the grandchild holds its pipe.
    assert service.request("POST", "/stop")[::2] == (200, b"")
    assert not e2e.process_exists(child["pid"])
    assert e2e.pid_alive(grandchild["pid"]) and live_children(pid) == []

    # The pipe is still read: what the grandchild writes now is captured.
    go.touch()
    expected = [b"grandchild-0", b"grandchild-1", b"grandchild-2"]
    assert wait_until(lambda: entries(service.logs()) == expected, 30)

    # A new child runs alongside; its lines join the same log.
    assert service.start(test_child, child_actions(("write", b"second\n"), "sleep"))[2] == b""
    assert wait_until(lambda: entries(service.logs()) == expected + [b"second"], 30)
    assert len(live_children(pid)) == 1
    assert siblings_seen_at_launch(service) == {}
    assert service.request("POST", "/stop")[::2] == (200, b"")

    # Once the grandchild is gone too, the last reader ends.
    os.kill(grandchild["pid"], signal.SIGKILL)
    after = settled(pid, baseline)
    report(f"before {baseline}; after the grandchild ended {after}")
    assert (after.fds, after.threads) == (baseline.fds, baseline.threads)
    assert service.logs() == joined(expected + [b"second"])


def test_children_that_exit_at_once(service, test_child, report):
    pid = service.proc.pid
    baseline = baseline_after_a_run(service, test_child, pid)
    kinds = [child_actions(("exit", 0)), child_actions(("write", b"bye\n"), ("exit", 3)),
             child_actions(("write", b"no line feed")), child_actions()]
    starts = scaled(60, 600)

    def poll_logs():
        status, headers, body = service.request("GET", "/logs")
        assert status == 200
        assert set(entries(body)) <= {b"bye", b"no line feed"}

    with ChildWatch(pid) as watch, Loops(logs=poll_logs) as loops:
        for n in range(starts):
            assert service.start(test_child, kinds[n % len(kinds)])[::2] == (200, b"")
            if n % 7 == 0:
                assert service.request("POST", "/stop")[::2] == (200, b"")
        polls = loops.counts()["logs"]
    assert service.request("POST", "/stop")[::2] == (200, b"")
    # Each child was reaped by the next start or stop: never two at once, no
    # zombie left at the end.
    assert watch.max_present <= 1, f"{watch.max_present} direct children at once"
    assert e2e.processes_with_parent(pid) == {}
    after = settled(pid, baseline)
    report(f"{starts} children, {polls} logs polls, at most {watch.max_present} child present "
           f"in {watch.samples} samples; before {baseline}, after {after}")
    assert (after.fds, after.threads) == (baseline.fds, baseline.threads)


# --- Stop in the middle of everything ----------------------------------------------

def test_sigterm_in_the_middle_of_everything(start_service, test_child, report):
    service = start_service()
    pid = service.proc.pid
    # A grandchild that floods the log through the pipe it inherited.
    flood = child_actions("fork", ("lines", scaled(200000, 2000000), b"flood-"), "sleep")
    assert service.start(test_child, flood)[2] == b""
    assert wait_until(lambda: len(service.records()) == 2, 30)
    plain = child_actions(("lines", 5, b"plain-"), "sleep")

    def start_and_sometimes_stop():
        status, _, body = service.start(test_child, plain)
        assert (status, body) == (200, b"")
        time.sleep(0.2)  # long enough for the child to record itself, mostly
        if random.random() < 0.3:
            service.request("POST", "/stop")

    def poll_logs():
        service.request("GET", "/logs")

    def go_away():
        random.choice(DISCONNECTS)(random.random() < 0.5)

    def h2_streams():
        with H2Client() as client:
            for path in ("/ping", "/logs"):
                client.request("GET", path)

    loops = Loops(starts=start_and_sometimes_stop, logs=poll_logs, disconnects=go_away, http2=h2_streams)
    with ChildWatch(pid) as watch, loops:
        assert wait_until(lambda: loops.loops["starts"].count >= scaled(5, 50), 120)
        service.proc.send_signal(signal.SIGTERM)
        status = service.proc.wait(60)
    # What the clients ran into once the service had gone does not matter.
    rounds = {name: loop.count for name, loop in loops.loops.items()}
    assert status == 0
    time.sleep(1)  # a child launched at the last moment would have recorded itself by now
    records = service.records()
    children = set(direct_children_of(service, records)) | watch.seen
    left = [p for p in children if e2e.pid_alive(p)]
    assert left == [], f"direct children still alive after the service ended: {left}"
    grandchildren = [p for p, r in records.items() if r["ppid"] != pid]
    outlived = [p for p in grandchildren if e2e.pid_alive(p)]
    for grandchild in outlived:  # by design; ended here
        os.kill(grandchild, signal.SIGKILL)
    report(f"rounds at the signal {rounds}; {len(children)} direct children seen, none left; "
           f"{len(outlived)} of {len(grandchildren)} grandchildren outlived the service")
