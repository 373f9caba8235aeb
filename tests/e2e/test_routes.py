"""The route table through the real server: which request reaches which
handler, and what every other request is answered, over HTTP/1.1 and HTTP/2."""
import hashlib

import pytest

from api import NOT_ALLOWED, TEXT_PLAIN, UTF8, cases
from wire import H2Client, RawConnection, exchange, request_bytes

DIGEST = object()  # stands for the allowed digest, known once the child is built
EXPECTED = {
    "ping": (200, UTF8, DIGEST),
    "logs": (200, TEXT_PLAIN, b""),  # its own content type, no charset; nothing captured yet
    "stop": (200, UTF8, b""),        # nothing to stop, still 200 with an empty text
    "": (405, UTF8, NOT_ALLOWED),    # no route takes these: always 405, never 404
}
# The start route needs a body; its cases are the body filter's (test_start_body.py).
ROUTES = [(c["method"], c["target"], EXPECTED[c["route"]]) for c in cases("routes") if c["route"] != "start"]
NOT_ALLOWED_ANSWER = EXPECTED[""]


@pytest.fixture
def digest(test_child):
    return hashlib.sha256(test_child.read_bytes()).hexdigest().encode()


def ask_http1(method, target, headers=(), body=b""):
    response = exchange(request_bytes(method, target, headers, body), method)
    return response.status, response.header("content-type"), response.body


def ask_http2(method, target, headers=(), body=None):
    with H2Client() as client:
        response = client.request(method, target, headers, body)
    assert response.ended and response.reset is None
    return response.status, response.header("content-type"), response.body


ASK = {"http/1.1": ask_http1, "h2": ask_http2}


@pytest.mark.parametrize("protocol", ASK)
@pytest.mark.parametrize("method,target,expected", ROUTES, ids=[f"{m} {t}" for m, t, _ in ROUTES])
def test_route_table(service, digest, protocol, method, target, expected):
    status, content_type, body = expected
    if body is DIGEST:
        body = digest
    if method == "HEAD":
        body = b""  # the answer of a GET, without its body
    assert ASK[protocol](method, target) == (status, content_type, body)


@pytest.mark.parametrize("protocol", ASK)
def test_head_is_not_get(service, protocol):
    if protocol == "h2":
        with H2Client() as client:
            response = client.request("HEAD", "/ping")
        assert (response.status, response.header("content-type"), response.body) == NOT_ALLOWED_ANSWER[:2] + (b"",)
        assert response.header("content-length") in (None, "23")
        return
    # Without a body, as HEAD requires, but with the length the body would have;
    # the connection then goes on with the next request, so no stray body was sent.
    with RawConnection() as conn:
        conn.send(request_bytes("HEAD", "/ping") + request_bytes("GET", "/ping"))
        head = conn.read_response("HEAD")
        assert (head.status, head.header("content-type"), head.header("content-length")) == (405, UTF8, "23")
        follow_up = conn.read_response()
        assert follow_up.status == 200 and len(follow_up.body) == 64


@pytest.mark.parametrize("target,expected", [
    ("ping", (200, UTF8, DIGEST)),  # a path without its leading "/" starts at the segment
    ("http://127.0.0.1:47890/ping?x", (200, UTF8, DIGEST)),  # absolute form: its path counts
    ("http://127.0.0.1:47890/pingx", NOT_ALLOWED_ANSWER),
    ("*", NOT_ALLOWED_ANSWER),
])
def test_request_target_forms(service, digest, target, expected):
    status, content_type, body = expected
    assert ask_http1("GET", target) == (status, content_type, digest if body is DIGEST else body)


@pytest.mark.parametrize("protocol", ASK)
@pytest.mark.parametrize("target,headers,body,expected", [
    # the start route's body filter beats the 405 of every other route
    ("/start", [("content-type", "text/plain")], "{}", (415, UTF8, b"The request's content-type is not supported")),
    ("/start/more?q=1", [("content-type", "*/*")], "{}", (415, UTF8, b"The request's content-type is not supported")),
    ("/start", [], "",
     (400, UTF8, b"Request body deserialize error: EOF while parsing a value at line 1 column 0")),
    ("/start/", [("content-type", "application/json")], "[]",
     (400, UTF8, b"Request body deserialize error: invalid length 0, expected struct StartParams with 2 elements"
                 b" at line 1 column 2")),
    # other routes never look at the body nor its type
    ("/stop", [("content-type", "image/png")], "\x00\x01 not json", (200, UTF8, b"")),
    ("/ping", [("content-type", "text/plain")], "{}", NOT_ALLOWED_ANSWER),
], ids=["415 text", "415 any", "400 empty", "400 short array", "stop ignores body", "ping never reads a body"])
def test_rejection_preference(service, protocol, target, headers, body, expected):
    assert ASK[protocol]("POST", target, headers, body) == expected
