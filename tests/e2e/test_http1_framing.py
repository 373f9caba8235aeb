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


def chunked(data):
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data) if data else b"0\r\n\r\n"


@pytest.mark.parametrize("method,target,headers,body", [
    ("POST", "/stop", [("Transfer-Encoding", "gzip")], HIDDEN),
    ("POST", "/stop", [("Transfer-Encoding", "chunked, gzip")], chunked(HIDDEN)),
    ("POST", "/stop", [("Transfer-Encoding", "identity")], HIDDEN),
    ("POST", "/stop", [("Transfer-Encoding", "")], HIDDEN),
    ("POST", "/stop", [("Transfer-Encoding", "chunked, chunked")], chunked(chunked(HIDDEN))),
    ("POST", "/stop", [("Transfer-Encoding", "chunked"), ("Transfer-Encoding", "gzip")], chunked(HIDDEN)),
    ("POST", "/start", [JSON, ("Transfer-Encoding", "gzip")], START_BODY),
    ("GET", "/ping", [("Transfer-Encoding", "gzip")], HIDDEN),
    # Transfer-Encoding together with Content-Length, in either order
    ("POST", "/stop", [("Transfer-Encoding", "gzip"), ("Content-Length", str(len(HIDDEN)))], HIDDEN),
    ("POST", "/stop", [("Content-Length", "0"), ("Transfer-Encoding", "gzip")], HIDDEN),
    ("POST", "/stop", [("Transfer-Encoding", "chunked"), ("Content-Length", "0")], chunked(HIDDEN)),
    ("POST", "/stop", [("Content-Length", "0"), ("Transfer-Encoding", "chunked")], chunked(HIDDEN)),
    ("POST", "/start", [JSON, ("Transfer-Encoding", "chunked"), ("Content-Length", str(len(START_BODY)))],
     chunked(START_BODY)),
    # Content-Length values that disagree
    ("POST", "/stop", [("Content-Length", "0"), ("Content-Length", str(len(HIDDEN)))], HIDDEN),
    ("POST", "/stop", [("Content-Length", f"0, {len(HIDDEN)}")], HIDDEN),
], ids=["gzip alone", "chunked not last", "identity", "empty coding", "chunked twice", "chunked then a second field",
        "start with gzip", "get with gzip", "gzip and length", "length then gzip", "chunked and length",
        "length then chunked", "start with chunked and length", "two lengths", "length list"])
def test_ambiguous_framing_is_refused_and_closes(service, method, target, headers, body):
    with RawConnection() as conn:
        conn.send(request_bytes(method, target, headers, body) + HIDDEN)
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
