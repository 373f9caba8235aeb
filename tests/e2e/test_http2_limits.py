"""What one HTTP/2 connection may hold: open streams up to a bound (more are
refused and can be retried), start bodies up to a budget (bytes beyond it are
not acknowledged until held bodies are answered, a body past the 1 MiB bound
still gets its 413, and bodies that would otherwise lock the connection are
refused), dropped bytes acknowledged at once, header lists up to the head
bound (a longer one gets 431 on its stream alone), header blocks of at most
nine frames (a longer one ends the connection), and a GOAWAY before the
close on every connection error."""
import itertools
import re
import socket
import struct
import subprocess

import pytest

from api import BODY_LIMIT, REFUSAL_PREFIX, START_BODY, TOO_LARGE
from wire import HOST, LOCAL_AUTHORITY, PORT, PREFACE, H2Client, exchange, read_frame, request_bytes
import h2.exceptions

JSON = ("content-type", "application/json")
OPEN_STREAMS = 256
HELD_BODIES = 2 * BODY_LIMIT      # acknowledged as they come
CONNECTION_WINDOW = 1024 * 1024
REFUSED_STREAM, COMPRESSION_ERROR, ENHANCE_YOUR_CALM = 0x7, 0x9, 0xB
HEADERS, RST_STREAM, GOAWAY, CONTINUATION = 0x1, 0x3, 0x7, 0x9
END_STREAM, END_HEADERS = 0x1, 0x4


def start_body(size):
    """A start body of `size` bytes (a refused program, then blanks)."""
    return (START_BODY + " " * (size - len(START_BODY))).encode()


def send_now(client, stream_id, data):
    """Sends as much of `data` as the windows allow right now; the rest."""
    while data:
        window = min(client.conn.local_flow_control_window(stream_id), client.conn.max_outbound_frame_size)
        if window == 0:
            break
        client.conn.send_data(stream_id, data[:window])
        data = data[window:]
    client._flush()
    return data


def push(client, stream_id, data):
    """Sends all of `data` on the stream whatever the server has answered,
    waiting for the windows to open."""
    while data:
        data = send_now(client, stream_id, data)
        if data:
            client.pump()


def end(client, stream_id):
    client.conn.end_stream(stream_id)
    client._flush()


def test_streams_beyond_the_bound_are_refused_and_served_when_retried(service):
    with H2Client() as client:
        client.wait_for_settings()
        streams = [client.send_headers("POST", "/start", [JSON], end_stream=False) for _ in range(OPEN_STREAMS + 40)]
        client.ping()
        held, refused = streams[:OPEN_STREAMS], streams[OPEN_STREAMS:]
        assert [client.responses[s].reset for s in refused] == [REFUSED_STREAM] * len(refused)
        assert all(client.responses[s].reset is None and not client.responses[s].headers for s in held)
        # Another connection is not affected.
        assert exchange(request_bytes("GET", "/ping")).status == 200
        # An open stream that ends makes room: the refused request, sent again, is served.
        client.send_body(held[0], START_BODY)
        assert client.wait(held[0]).status == 200
        retried = client.request("POST", "/start", [JSON], START_BODY)
        assert retried.status == 200 and retried.body.startswith(REFUSAL_PREFIX)
        # The streams that were held all along still take their bodies.
        for stream_id in held[1:]:
            client.send_body(stream_id, START_BODY)
        assert all(client.wait(s).status == 200 for s in held[1:])


def test_held_bodies_are_bounded_and_the_rest_acknowledged_as_they_are_answered(service):
    count, size = 120, 40000
    with H2Client() as client:
        client.wait_for_settings()
        streams = [client.send_headers("POST", "/start", [JSON], end_stream=False) for _ in range(count)]
        left = {s: start_body(size) for s in streams}

        def kept():
            return [s for s in streams if client.responses[s].reset is None]

        # Everything the server lets through while no body is complete, one
        # stream after the other.
        while True:
            before = sum(len(left[s]) for s in kept())
            for s in kept():
                left[s] = send_now(client, s, left[s])
            client.ping()
            if sum(len(left[s]) for s in kept()) == before:
                break
        held = sum(size - len(left[s]) for s in kept())
        assert HELD_BODIES <= held <= HELD_BODIES + BODY_LIMIT + CONNECTION_WINDOW < count * size
        assert all(client.responses[s].reset == REFUSED_STREAM for s in streams if s not in kept())
        # Each body ended in turn is answered (or refused, to be sent again),
        # and the room it leaves lets the bytes that waited through.
        for s in streams:
            if client.responses[s].reset is None:
                client.send_body(s, left[s])
                response = client.wait(s)
            if client.responses[s].reset is not None:
                response = client.request("POST", "/start", [JSON], start_body(size))
            assert response.status == 200 and response.body.startswith(REFUSAL_PREFIX)


@pytest.mark.parametrize("holders,size", [(30, 60000), (1, 100)], ids=["held near the budget", "one small body"])
def test_a_body_past_the_bound_gets_its_413_while_other_streams_hold_bodies(service, holders, size):
    with H2Client() as client:
        client.wait_for_settings()
        held = [client.send_headers("POST", "/start", [JSON], end_stream=False) for _ in range(holders)]
        for s in held:
            push(client, s, start_body(size))
        big = client.send_headers("POST", "/start", [JSON], end_stream=False)
        client.send_body(big, start_body(BODY_LIMIT + BODY_LIMIT // 2))
        response = client.wait(big)
        assert (response.status, response.body) == (413, TOO_LARGE)
        assert client.request("GET", "/ping").status == 200
        for s in held:
            end(client, s)
        assert all(client.wait(s).status == 200 for s in held)


def test_bodies_sent_side_by_side_never_lock_the_connection(service):
    count, size = 100, 60000
    with H2Client() as client:
        client.wait_for_settings()
        streams = [client.send_headers("POST", "/start", [JSON], end_stream=False) for _ in range(count)]
        left = {s: start_body(size) for s in streams}

        def sending(s):
            response = client.responses[s]
            return left[s] and response.reset is None and not response.ended

        # A frame of each in turn, round and round, as a client that shares
        # its sending fairly between streams does; when the window is shut,
        # the next stream waits for it. Each body ends with its last byte.
        turn = itertools.cycle(streams)
        while any(map(sending, streams)):
            s = next(turn)
            if not sending(s):
                continue
            n = min(client.conn.local_flow_control_window(s), client.conn.max_outbound_frame_size, len(left[s]))
            while n == 0:
                client._flush()
                client.pump()  # the server's next frames; a locked connection times out here
                if not sending(s):
                    break
                n = min(client.conn.local_flow_control_window(s), client.conn.max_outbound_frame_size, len(left[s]))
            if n:
                client.conn.send_data(s, left[s][:n], end_stream=n == len(left[s]))
                left[s] = left[s][n:]
        client._flush()
        results = {s: client.wait(s) for s in streams}
        answered = [r for r in results.values() if r.reset is None]
        refused = [s for s, r in results.items() if r.reset is not None]
        assert answered and all(r.status == 200 and r.body.startswith(REFUSAL_PREFIX) for r in answered)
        assert all(results[s].reset == REFUSED_STREAM for s in refused)
        # A refused request was not processed: sent again, it is served.
        for _ in refused:
            again = client.request("POST", "/start", [JSON], start_body(size))
            assert again.status == 200 and again.body.startswith(REFUSAL_PREFIX)


def test_h2load_sending_many_bodies_at_once_finishes(service, tmp_path):
    # 100 bodies of 60,000 bytes side by side on one connection: more than it holds.
    body = tmp_path / "body"
    body.write_bytes(start_body(60000))
    result = subprocess.run(["h2load", "-n", "200", "-c", "1", "-m", "100", "-d", str(body),
                             "-H", "content-type: application/json", f"http://{HOST}:{PORT}/start"],
                            capture_output=True, text=True, timeout=120)
    done = re.search(r"requests: 200 total, 200 started, 200 done, (\d+) succeeded, (\d+) failed, (\d+) errored",
                     result.stdout)
    assert done, result.stdout
    succeeded, failed, errored = map(int, done.groups())
    # Requests fail only as refused streams (which h2load does not send
    # again), never with a wrong answer.
    assert succeeded > 0 and failed == errored
    assert f"status codes: {succeeded} 2xx, 0 3xx, 0 4xx, 0 5xx" in result.stdout


def ignored_body(client):
    stream_id = client.send_headers("POST", "/stop", end_stream=False)
    assert client.wait(stream_id).status == 200
    push(client, stream_id, b"i" * (3 * BODY_LIMIT))
    end(client, stream_id)


def reset_bodies(client):
    for _ in range(4):
        stream_id = client.send_headers("POST", "/start", [JSON], end_stream=False)
        push(client, stream_id, start_body(900000))
        client.conn.reset_stream(stream_id)
        client._flush()


def bodies_past_the_bound(client):
    for _ in range(3):
        stream_id = client.send_headers("POST", "/start", [JSON], end_stream=False)
        try:
            push(client, stream_id, start_body(BODY_LIMIT + 300000))
            end(client, stream_id)
        except h2.exceptions.StreamClosedError:
            pass
        assert client.wait(stream_id).status == 413


@pytest.mark.parametrize("drop", [ignored_body, reset_bodies, bodies_past_the_bound])
def test_dropped_body_bytes_leave_the_windows_open(service, drop):
    with H2Client() as client:
        client.wait_for_settings()
        drop(client)
        # Full bodies still get through on this connection, one after the other and side by side.
        for _ in range(2):
            response = client.request("POST", "/start", [JSON], start_body(BODY_LIMIT))
            assert response.status == 200 and response.body.startswith(REFUSAL_PREFIX)
        pair = [client.send_headers("POST", "/start", [JSON], end_stream=False) for _ in range(2)]
        for s in pair:
            push(client, s, start_body(BODY_LIMIT))
            end(client, s)
        assert [client.wait(s).status for s in pair] == [200, 200]


# Header lists ------------------------------------------------------------------

HEAD_BOUND = 417792  # the HTTP/1 head bound, applied to header lists as HTTP/2 sizes them
FIELD_OVERHEAD = 32  # what HTTP/2 adds to each field's name and value
# Goes into the header table once, then costs the client one octet a time.
FILL = ("x-fill", "f" * 4000)


def fields_totalling(method, path, extra, size):
    """`extra` plus filler fields, making the request's header list exactly
    `size` octets as HTTP/2 counts one (name + value + 32 for each field)."""
    fields = [(":method", method), (":path", path), (":scheme", "http"), (":authority", LOCAL_AUTHORITY)] + extra
    cost = lambda field: len(field[0]) + len(field[1]) + FIELD_OVERHEAD  # noqa: E731
    left = size - sum(map(cost, fields)) - cost(("x-last", ""))
    count, rest = divmod(left, cost(FILL))
    return extra + [FILL] * count + [("x-last", "l" * rest)]


@pytest.mark.parametrize("size,status", [(HEAD_BOUND, 200), (HEAD_BOUND + 1, 431)])
def test_a_header_list_past_the_head_bound_is_answered_431_on_its_stream_alone(service, size, status):
    with H2Client() as client:
        open_across = client.send_headers("POST", "/start", [JSON], end_stream=False)
        response = client.request("GET", "/ping", fields_totalling("GET", "/ping", [], size))
        assert response.status == status
        if status == 431:
            assert (response.body, response.header("content-length"), response.header("content-type")) == \
                (b"", "0", None)
        # The connection and its other streams go on.
        client.send_body(open_across, START_BODY)
        assert client.wait(open_across).body.startswith(REFUSAL_PREFIX)
        assert client.request("GET", "/ping").status == 200
        assert client.terminated is None


def test_a_body_sent_after_its_431_is_dropped_and_its_window_given_back(service):
    with H2Client() as client:
        client.wait_for_settings()
        stream_id = client.send_headers("POST", "/start", fields_totalling("POST", "/start", [JSON], HEAD_BOUND + 1),
                                        end_stream=False)
        assert client.wait(stream_id).status == 431
        # The stream is half closed on the server's side: what the client
        # still sends on it is legal, and more than the connection window of
        # it gets through only if each byte is acknowledged.
        push(client, stream_id, b"b" * (3 * CONNECTION_WINDOW))
        end(client, stream_id)
        response = client.request("POST", "/start", [JSON], start_body(BODY_LIMIT))
        assert response.status == 200 and response.body.startswith(REFUSAL_PREFIX)
        assert client.terminated is None


# Connection errors, with frames made by hand ---------------------------------

def frame(frame_type, flags, stream_id, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([frame_type, flags]) + struct.pack(">I", stream_id) + payload


def hpack_integer(value, prefix_bits):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([value])
    out = [limit]
    value -= limit
    while value >= 128:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    return bytes(out + [value])


def literal(name, value):
    """A header field as a literal without indexing, new name, no Huffman coding."""
    return b"\x00" + hpack_integer(len(name), 7) + name + hpack_integer(len(value), 7) + value


REQUEST = literal(b":method", b"GET") + literal(b":path", b"/ping") + literal(b":scheme", b"http") + \
    literal(b":authority", b"127.0.0.1")


def header_block(block, stream_id=1, size=16384):
    """HEADERS then CONTINUATION frames carrying `block`, END_HEADERS on the last."""
    pieces = [block[i:i + size] for i in range(0, len(block), size)] or [b""]
    frames = b""
    for i, piece in enumerate(pieces):
        flags = END_HEADERS if i == len(pieces) - 1 else 0
        frames += frame(HEADERS if i == 0 else CONTINUATION, flags | (END_STREAM if i == 0 else 0), stream_id, piece)
    return frames


def send_and_read_to_the_end(data):
    """Sends the preface, SETTINGS and `data`, then 256 KiB of idle frames as
    a client that has not noticed the error would, closes its side, and reads
    every frame the server sends until it closes too: [(type, flags, stream id, payload)]."""
    with socket.create_connection((HOST, PORT), timeout=30) as sock:
        try:
            sock.sendall(PREFACE + frame(0x4, 0, 0) + data)
            sock.sendall(frame(0x0, 0, 1, b"\0" * 16384) * 16)
            sock.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        received = b""
        try:
            while chunk := sock.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
    frames = []
    while len(received) >= 9:
        length = int.from_bytes(received[:3], "big")
        stream_id = struct.unpack(">I", received[5:9])[0] & 0x7FFFFFFF
        frames.append((received[3], received[4], stream_id, received[9:9 + length]))
        received = received[9 + length:]
    return frames


@pytest.mark.parametrize("data,code", [
    # More CONTINUATION frames than the library accepts for one header block.
    (frame(HEADERS, END_STREAM, 1, REQUEST) + frame(CONTINUATION, 0, 1, literal(b"x-a", b"b")) * 40 +
     frame(CONTINUATION, END_HEADERS, 1, literal(b"x-a", b"b")), ENHANCE_YOUR_CALM),
    # One header field over 64 KiB.
    (header_block(REQUEST + literal(b"x-big", b"v" * 70000)), COMPRESSION_ERROR),
], ids=["continuation flood", "header field over 64 KiB"])
def test_a_connection_error_sends_a_goaway_before_the_close(service, data, code):
    frames = send_and_read_to_the_end(data)
    goaways = [payload for frame_type, _, _, payload in frames if frame_type == GOAWAY]
    assert len(goaways) == 1, frames
    assert frames[-1][0] == GOAWAY
    assert int.from_bytes(goaways[0][4:8], "big") == code
    assert exchange(request_bytes("GET", "/ping")).status == 200


# The bound that holds on a header block ------------------------------------------

MAX_BLOCK_FRAMES = 9  # HEADERS and the CONTINUATION frames nghttp2 accepts after it


def block_of_frames(count, size=16384):
    """The request's fields and distinct 4,000-octet fields, none of which the
    header table can shorten, padded to fill exactly `count` full frames."""
    block, i = REQUEST, 0
    while len(block) < count * size - 4100:
        block += literal(b"x-f%d" % i, b"v" * 4000)
        i += 1
    name, value = b"x-last", count * size - len(block) - 10
    while len(block + literal(name, b"v" * value)) > count * size:
        value -= 1
    block += literal(name, b"v" * value)
    assert len(block) == count * size
    return block


def first_answer(data):
    """The first HEADERS or GOAWAY frame the server sends after `data`."""
    with socket.create_connection((HOST, PORT), timeout=30) as sock:
        sock.sendall(PREFACE + frame(0x4, 0, 0) + data)
        frames = sock.makefile("rb")
        while True:
            frame_type, _, stream_id, payload = read_frame(frames)
            if frame_type in (HEADERS, GOAWAY):
                return frame_type, stream_id, payload


@pytest.mark.parametrize("count", [MAX_BLOCK_FRAMES, MAX_BLOCK_FRAMES + 1])
def test_a_header_block_of_more_than_nine_full_frames_ends_the_connection(service, count):
    answer = first_answer(header_block(block_of_frames(count)))
    if count <= MAX_BLOCK_FRAMES:
        assert answer[:2] == (HEADERS, 1)
        assert answer[2][:1] == b"\x88"  # :status 200, from the static table
    else:
        assert answer[0] == GOAWAY
        assert int.from_bytes(answer[2][4:8], "big") == ENHANCE_YOUR_CALM
    assert exchange(request_bytes("GET", "/ping")).status == 200


def test_distinct_fields_far_below_the_head_bound_are_served_over_http1_only(service):
    # 75 fields of 4,000 octets: some 300 KB, within the 417,792-octet bound,
    # which HTTP/2 cannot send in nine frames once the header table cannot
    # shorten them.
    fields = [(f"x-f{i}", "v" * 4000) for i in range(75)]
    assert exchange(request_bytes("GET", "/ping", fields)).status == 200
    block = REQUEST + b"".join(literal(n.encode(), v.encode()) for n, v in fields)
    answer = first_answer(header_block(block))
    assert answer[0] == GOAWAY and int.from_bytes(answer[2][4:8], "big") == ENHANCE_YOUR_CALM
