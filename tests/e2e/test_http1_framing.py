"""HTTP/1 message framing: a request whose body length cannot be known for
certain is answered 400 and its connection closed, so nothing after it can be
read as a request of its own; unambiguous framings are served."""
import pytest

import api
from api import REFUSAL_PREFIX
from wire import RawConnection, request_bytes

START_BODY = api.START_BODY.encode()
JSON = ("Content-Type", "application/json")
# What a smuggler would hide in the body: a request of its own.
HIDDEN = request_bytes("GET", "/ping")
V10, V11 = "HTTP/1.0", "HTTP/1.1"


def chunked(data):
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data) if data else b"0\r\n\r\n"


@pytest.mark.parametrize("method,target,headers,body,version", [
    ("POST", "/stop", [("Transfer-Encoding", "gzip")], HIDDEN, V11),
    ("POST", "/stop", [("Transfer-Encoding", "chunked, gzip")], chunked(HIDDEN), V11),
    ("POST", "/stop", [("Transfer-Encoding", "identity")], HIDDEN, V11),
    ("POST", "/stop", [("Transfer-Encoding", "")], HIDDEN, V11),
    ("POST", "/stop", [("Transfer-Encoding", "chunked, chunked")], chunked(chunked(HIDDEN)), V11),
    ("POST", "/stop", [("Transfer-Encoding", "chunked"), ("Transfer-Encoding", "gzip")], chunked(HIDDEN), V11),
    ("POST", "/start", [JSON, ("Transfer-Encoding", "gzip")], START_BODY, V11),
    ("GET", "/ping", [("Transfer-Encoding", "gzip")], HIDDEN, V11),
    # Transfer-Encoding together with Content-Length, in either order
    ("POST", "/stop", [("Transfer-Encoding", "gzip"), ("Content-Length", str(len(HIDDEN)))], HIDDEN, V11),
    ("POST", "/stop", [("Content-Length", "0"), ("Transfer-Encoding", "gzip")], HIDDEN, V11),
    ("POST", "/stop", [("Transfer-Encoding", "chunked"), ("Content-Length", "0")], chunked(HIDDEN), V11),
    ("POST", "/stop", [("Content-Length", "0"), ("Transfer-Encoding", "chunked")], chunked(HIDDEN), V11),
    ("POST", "/start", [JSON, ("Transfer-Encoding", "chunked"), ("Content-Length", str(len(START_BODY)))],
     chunked(START_BODY), V11),
    # Content-Length values that disagree
    ("POST", "/stop", [("Content-Length", "0"), ("Content-Length", str(len(HIDDEN)))], HIDDEN, V11),
    ("POST", "/stop", [("Content-Length", f"0, {len(HIDDEN)}")], HIDDEN, V11),
    # HTTP/1.0 knows no Transfer-Encoding (RFC 9112 section 6.1): its framing is faulty
    ("POST", "/start", [JSON, ("Transfer-Encoding", "chunked")], chunked(START_BODY), V10),
    ("POST", "/stop", [("Transfer-Encoding", "chunked"), ("Connection", "keep-alive")], chunked(HIDDEN), V10),
    ("GET", "/ping", [("Transfer-Encoding", "chunked"), ("Connection", "keep-alive")], chunked(b""), V10),
], ids=["gzip alone", "chunked not last", "identity", "empty coding", "chunked twice", "chunked then a second field",
        "start with gzip", "get with gzip", "gzip and length", "length then gzip", "chunked and length",
        "length then chunked", "start with chunked and length", "two lengths", "length list",
        "1.0 start with chunked", "1.0 stop with chunked", "1.0 get with an empty chunked body"])
def test_ambiguous_framing_is_refused_and_closes(service, method, target, headers, body, version):
    with RawConnection() as conn:
        conn.send(request_bytes(method, target, headers, body, version) + HIDDEN)
        response = conn.read_response()
        assert (response.status, response.body, response.header("connection")) == (400, b"", "close")
        # Nothing more: neither the hidden request nor the one after it is answered.
        assert conn.closed_by_server()


@pytest.mark.parametrize("headers,body", [
    ([("Transfer-Encoding", "chunked")], chunked(START_BODY)),
    ([("Transfer-Encoding", "CHUNKED")], chunked(START_BODY)),
    ([("Transfer-Encoding", "gzip"), ("Transfer-Encoding", "chunked")], chunked(START_BODY)),
    ([("Content-Length", str(len(START_BODY)))], START_BODY),
    ([("Content-Length", str(len(START_BODY))), ("Content-Length", str(len(START_BODY)))], START_BODY),
], ids=["chunked", "chunked in capitals", "chunked last of two fields", "length", "the same length twice"])
def test_unambiguous_framing_is_served_and_the_connection_persists(service, headers, body):
    with RawConnection() as conn:
        conn.send(request_bytes("POST", "/start", [JSON] + headers, body) + request_bytes("GET", "/ping"))
        first = conn.read_response()
        # "gzip, chunked" frames the body; the bytes are then the start body as sent.
        assert first.status == 200 and first.body.startswith(REFUSAL_PREFIX)
        second = conn.read_response()
        assert second.status == 200 and len(second.body) == 64


# Trailers -------------------------------------------------------------------

HEAD_FIELDS = 100
TRAILER_FIELDS = 100
TRAILER_BYTES = 417792  # the head's budget: each field as "name: value" CRLF, and the empty line
UNPARSED_BYTES = 2 * TRAILER_BYTES  # what a connection buffers of a line or section not yet whole
CHUNKED = ("Transfer-Encoding", "chunked")


def with_trailers(data, trailers):
    return b"%x\r\n%s\r\n0\r\n" % (len(data), data) + b"".join(b"%s: %s\r\n" % t for t in trailers) + b"\r\n"


def fields(count, name=b"x-t"):
    return [(b"%s%d" % (name, i), b"v") for i in range(count)]


def padded(total):
    """One trailer field that makes a trailer section of `total` bytes."""
    return [(b"x-pad", b"p" * (total - len(b"x-pad: \r\n\r\n")))]


SERVED, CLOSED = "served", "closed"


# Head and trailers each have the head's limits, not one shared budget. The
# start route reads the body and says why it failed; on a route that skips
# the body the connection just closes after the answer.
@pytest.mark.parametrize("target,head,trailers,expected", [
    ("/start", fields(HEAD_FIELDS - 3, b"x-h"), fields(TRAILER_FIELDS), SERVED),
    ("/start", [], fields(TRAILER_FIELDS + 1), (400, b"Request body read error: too many trailer fields")),
    ("/start", [], padded(TRAILER_BYTES), SERVED),
    ("/start", [], padded(TRAILER_BYTES + 1), (400, b"Request body read error: trailer section too large")),
    ("/start", [("X-Big", "h" * 400000)], padded(TRAILER_BYTES), SERVED),
    ("/ping", fields(HEAD_FIELDS - 3, b"x-h"), fields(TRAILER_FIELDS), SERVED),
    ("/ping", [], fields(TRAILER_FIELDS + 1), CLOSED),
    ("/ping", [], padded(TRAILER_BYTES + 1), CLOSED),
], ids=["start, full head and 100 trailers", "start, 101 trailers", "start, trailers of the budget",
        "start, trailers past the budget", "start, large head and trailers of the budget",
        "ping, full head and 100 trailers", "ping, 101 trailers", "ping, trailers past the budget"])
def test_trailers_have_limits_of_their_own(service, target, head, trailers, expected):
    method = "POST" if target == "/start" else "GET"
    request = request_bytes(method, target, [JSON, CHUNKED] + head, with_trailers(START_BODY, trailers))
    with RawConnection() as conn:
        conn.send(request + request_bytes("GET", "/ping"))
        first = conn.read_response()
        if expected == CLOSED:
            assert first.status == 200 and conn.closed_by_server()
            return
        if expected != SERVED:
            assert (first.status, first.body, first.header("connection")) == (*expected, "close")
            assert conn.closed_by_server()
            return
        assert first.status == 200
        assert first.body.startswith(REFUSAL_PREFIX) if target == "/start" else len(first.body) == 64
        assert conn.read_response().status == 200


# A chunk line or trailer section that never ends is not buffered without
# end: the request fails once the connection holds more than any whole one.
@pytest.mark.parametrize("endless", [
    b"0\r\nx-endless: " + b"e" * UNPARSED_BYTES,
    b"1;ext=" + b"e" * UNPARSED_BYTES,
    b"0\r\n" + b"x-t: v\r\n" + b" " * UNPARSED_BYTES,
], ids=["trailer field", "chunk extension", "white space in the trailers"])
def test_a_line_that_never_ends_is_refused(service, endless):
    with RawConnection() as conn:
        conn.send(request_bytes("POST", "/start", [JSON, CHUNKED]) + endless)
        response = conn.read_response()
        assert (response.status, response.body) == (400, b"Request body read error: buffer overflow")
        assert conn.closed_by_server()
