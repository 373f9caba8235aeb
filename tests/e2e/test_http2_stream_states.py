"""HTTP/2 stream states as the service sees them, with no memory kept per
closed stream: each state meets each kind of frame, written by hand where a
well-behaved client would never send it, and the answer is one of: the
connection goes on, or it ends with a GOAWAY carrying an error code.

Frames on a stream the service itself reset are ignored (the client may have
sent them before it saw the reset); WINDOW_UPDATE, PRIORITY and RST_STREAM on
closed streams are ignored too, even after the client's own reset."""
import socket
import struct

import h2.exceptions
import hpack
import h2.settings
import pytest

from api import BODY_LIMIT, TOO_LARGE
from wire import HOST, PORT, PREFACE, H2Client

JSON = ("content-type", "application/json")
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, GOAWAY, WINDOW_UPDATE = 0x0, 0x1, 0x2, 0x3, 0x4, 0x7, 0x8
INITIAL_WINDOW_SIZE = 0x4
END_STREAM, END_HEADERS = 0x1, 0x4
PROTOCOL_ERROR, STREAM_CLOSED, CANCEL, REFUSED_STREAM = 0x1, 0x5, 0x8, 0x7
OPEN_STREAMS = 256

ALIVE = ("alive",)


def goaway(code):
    return ("goaway", code)


def reset(code):
    return ("reset", code)


def frame(frame_type, flags, stream_id, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([frame_type, flags]) + struct.pack(">I", stream_id) + payload


def send_raw(client, data):
    client._flush()
    client.sock.sendall(data)


# The frames, each sent on `stream_id` as bytes past python3-h2's own checks.
def data_frame(client, stream_id):
    return frame(DATA, 0, stream_id, b"late body")


def headers_frame(client, stream_id):
    block = client.conn.encoder.encode([(":method", "GET"), (":path", "/ping"), (":scheme", "http"),
                                        (":authority", "127.0.0.1:47890")])
    return frame(HEADERS, END_HEADERS | END_STREAM, stream_id, block)


def trailers_frame(client, stream_id):
    return frame(HEADERS, END_HEADERS | END_STREAM, stream_id, client.conn.encoder.encode([("x-late", "1")]))


def window_update_frame(client, stream_id):
    return frame(WINDOW_UPDATE, 0, stream_id, struct.pack(">I", 1000))


def priority_frame(client, stream_id):
    return frame(PRIORITY, 0, stream_id, struct.pack(">IB", 0, 15))


def rst_stream_frame(client, stream_id):
    return frame(RST_STREAM, 0, stream_id, struct.pack(">I", CANCEL))


# The states, each set up on a fresh connection; the stream id to send on.
def idle(client):
    client.send_headers("GET", "/ping")  # 1
    client.wait(1)
    return 3


def open_start(client):
    return client.send_headers("POST", "/start", [JSON], end_stream=False)


def half_closed_remote(client):
    # The answer waits for a window that the client never opens.
    client.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    client._flush()
    stream_id = client.send_headers("GET", "/ping")
    while not client.responses[stream_id].headers:
        client.pump()
    assert not client.responses[stream_id].ended
    return stream_id


def half_closed_local(client):
    # Answered 413 while the body still comes; the client has not ended it.
    stream_id = client.send_headers("POST", "/start", [JSON], end_stream=False)
    client.send_body(stream_id, b" " * (BODY_LIMIT + 100000), end_stream=False)
    response = client.wait(stream_id)
    assert (response.status, response.body) == (413, TOO_LARGE)
    return stream_id


def closed_after_end_stream(client):
    stream_id = client.send_headers("GET", "/ping")
    assert client.wait(stream_id).status == 200
    return stream_id


def closed_by_client_reset(client):
    stream_id = client.send_headers("POST", "/start", [JSON], end_stream=False)
    client.conn.reset_stream(stream_id, CANCEL)
    client._flush()
    client.ping()
    return stream_id


def closed_by_service_reset(client):
    # The stream cap refuses a further stream whose body the client is
    # already sending: its DATA is in flight when the reset arrives.
    for _ in range(OPEN_STREAMS):
        client.send_headers("POST", "/start", [JSON], end_stream=False)
    refused = client.send_headers("POST", "/start", [JSON], end_stream=False)
    send_raw(client, data_frame(client, refused))
    client.ping()
    assert client.responses[refused].reset == REFUSED_STREAM
    return refused


def lower_unused(client):
    client.send_headers("GET", "/ping")  # 1
    client.conn.send_headers(5, [(":method", "GET"), (":path", "/ping"), (":scheme", "http"),
                                 (":authority", "127.0.0.1:47890")], end_stream=True)
    client.responses[5] = type(client.responses[1])()
    client._flush()
    client.wait(5)
    return 3


def lower_used(client):
    for _ in range(2):
        client.wait(client.send_headers("GET", "/ping"))  # 1, 3
    return 1


CASES = [
    (idle, data_frame, goaway(PROTOCOL_ERROR)),  # HEADERS there open a stream: every request does
    (open_start, data_frame, ALIVE),
    (open_start, trailers_frame, ALIVE),
    (half_closed_remote, data_frame, reset(STREAM_CLOSED)),
    (half_closed_remote, headers_frame, reset(STREAM_CLOSED)),
    (half_closed_remote, window_update_frame, ALIVE),
    (half_closed_remote, priority_frame, ALIVE),
    (half_closed_remote, rst_stream_frame, ALIVE),
    (half_closed_local, data_frame, ALIVE),
    (half_closed_local, window_update_frame, ALIVE),
    (closed_after_end_stream, data_frame, goaway(STREAM_CLOSED)),
    (closed_after_end_stream, headers_frame, goaway(STREAM_CLOSED)),
    (closed_after_end_stream, window_update_frame, ALIVE),
    (closed_after_end_stream, priority_frame, ALIVE),
    (closed_after_end_stream, rst_stream_frame, ALIVE),
    (closed_by_client_reset, data_frame, goaway(STREAM_CLOSED)),
    (closed_by_client_reset, headers_frame, goaway(STREAM_CLOSED)),
    (closed_by_client_reset, priority_frame, ALIVE),
    (closed_by_client_reset, window_update_frame, ALIVE),  # leniency: told apart from a normal close by nothing
    (closed_by_client_reset, rst_stream_frame, ALIVE),
    (closed_by_service_reset, data_frame, ALIVE),
    (closed_by_service_reset, headers_frame, ALIVE),
    (closed_by_service_reset, window_update_frame, ALIVE),
    (lower_unused, headers_frame, goaway(PROTOCOL_ERROR)),
    (lower_unused, data_frame, goaway(STREAM_CLOSED)),
    (lower_used, headers_frame, goaway(STREAM_CLOSED)),
]


def reset_of(client, stream_id):
    response = client.responses.get(stream_id)
    return None if response is None or response.reset is None else int(response.reset)


def answer(client, stream_id, reset_before):
    """The GOAWAY, if one came; else the stream's reset, if one came since
    `reset_before` was seen; else ALIVE (a PING round trip completed)."""
    try:
        client.ping()
    except (EOFError, ConnectionResetError, h2.exceptions.ProtocolError):
        pass
    if client.terminated is not None:
        return goaway(int(client.terminated.error_code))
    if reset_of(client, stream_id) != reset_before:
        return reset(reset_of(client, stream_id))
    return ALIVE


@pytest.mark.parametrize("state,send,expected", CASES,
                         ids=[f"{s.__name__}-{f.__name__}" for s, f, _ in CASES])
def test_each_state_answers_each_frame(service, state, send, expected):
    with H2Client() as client:
        client.wait_for_settings()
        stream_id = state(client)
        before = reset_of(client, stream_id)
        send_raw(client, send(client, stream_id))
        assert answer(client, stream_id, before) == expected
        if expected[0] == "goaway":
            return
        if expected[0] == "reset":
            # The stream is now one the service reset: what else the client
            # had sent on it is ignored.
            before = reset_of(client, stream_id)
            send_raw(client, send(client, stream_id))
            assert answer(client, stream_id, before) == ALIVE
        if state not in (half_closed_remote, closed_by_service_reset):
            # The connection still serves (where no zero window or full
            # stream cap holds new answers back).
            assert client.request("GET", "/ping").status == 200


@pytest.fixture
def small_send_buffers():
    """TCP send buffers of at most 16 KiB in the suite's own network
    namespace, so that a client that does not read blocks the service's
    writes soon."""
    path = "/proc/sys/net/ipv4/tcp_wmem"
    with open(path) as f:
        saved = f.read()
    with open(path, "w") as f:
        f.write("4096 16384 16384")
    yield
    with open(path, "w") as f:
        f.write(saved)


def test_resets_gathered_for_a_client_that_does_not_read_are_bounded(small_send_buffers, service):
    # Answers held back by a zero window, each stream then reset by the DATA
    # that follows its end, on a connection whose client reads nothing: what
    # is produced while the service's writes wait is bounded, and past the
    # bound the connection ends.
    encoder = hpack.Encoder()
    request = [(":method", "GET"), (":path", "/ping"), (":scheme", "http"), (":authority", "127.0.0.1:47890")]
    with socket.socket() as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(60)
        sock.connect((HOST, PORT))
        sock.sendall(PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", INITIAL_WINDOW_SIZE, 0)))
        streams = 50000
        try:
            for first in range(1, 2 * streams, 2 * 500):
                sock.sendall(b"".join(frame(HEADERS, END_HEADERS | END_STREAM, s, encoder.encode(request)) +
                                      frame(DATA, 0, s, b"x") for s in range(first, first + 2 * 500, 2)))
        except (BrokenPipeError, ConnectionResetError):
            pass
        received = bytearray()
        sock.settimeout(5)
        try:  # everything, up to the close or a silence: the answer is complete either way
            while chunk := sock.recv(1 << 20):
                received += chunk
        except TimeoutError:
            pass
    frames = []
    while len(received) >= 9:
        length = int.from_bytes(received[:3], "big")
        frames.append((received[3], struct.unpack(">I", received[5:9])[0] & 0x7FFFFFFF, bytes(received[9:9 + length])))
        del received[:9 + length]
    resets = [f for f in frames if f[0] == RST_STREAM]
    assert resets and all(int.from_bytes(p, "big") == STREAM_CLOSED for _, _, p in resets)
    assert frames[-1][0] == GOAWAY and int.from_bytes(frames[-1][2][4:8], "big") == STREAM_CLOSED
    assert len(resets) < streams
