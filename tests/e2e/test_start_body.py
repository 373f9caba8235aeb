"""The start route's body filter through the real server: media type, reading
the body (lengths, chunks, the size bound) and decoding it as StartParams."""
import json

import pytest

from wire import RawConnection, exchange, request_bytes

from api import BODY_LIMIT as LIMIT, REFUSAL_PREFIX, START_BODY, TOO_LARGE, UNSUPPORTED, UTF8, cases


def post_start(body=START_BODY, headers=(("Content-Type", "application/json"),)):
    response = exchange(request_bytes("POST", "/start", list(headers), body), "POST")
    return response.status, response.header("content-type"), response.body


def padded(size):
    """A valid body for a missing program, padded with white space to `size` bytes."""
    return START_BODY + " " * (size - len(START_BODY))


MEDIA_TYPES = [(None, True)] + [(c["value"], c["is_json"]) for c in cases("media_types")]


@pytest.mark.parametrize("content_type,accepted", MEDIA_TYPES, ids=[repr(t) for t, _ in MEDIA_TYPES])
def test_media_types(service, content_type, accepted):
    headers = [] if content_type is None else [("Content-Type", content_type)]
    status, response_type, body = post_start(headers=headers)
    assert response_type == UTF8
    if accepted:
        assert status == 200 and body.startswith(REFUSAL_PREFIX)
    else:
        assert (status, body) == (415, UNSUPPORTED)


DECODE_ERRORS = [(c["body"], c["error"]) for c in cases("decode_errors")]


@pytest.mark.parametrize("body,error", DECODE_ERRORS, ids=[repr(b) for b, _ in DECODE_ERRORS])
def test_decode_errors(service, body, error):
    assert post_start(body) == (400, UTF8, b"Request body deserialize error: " + error.encode())


@pytest.mark.parametrize("body", ['{"path":"a",', '{"path":"a" "arg":"b"}', '["a","b",]', "\xff", "{'path':1}",
                                  '{"path":"a","arg":"b"} x'])
def test_malformed_json_is_refused_with_a_position(service, body):
    status, content_type, text = post_start(body.encode("latin-1"))
    assert (status, content_type) == (400, UTF8)
    prefix = b"Request body deserialize error: "
    assert text.startswith(prefix) and len(text) > len(prefix)
    assert b" at line 1 column " in text


@pytest.mark.parametrize("make_body,arg", [
    (lambda p: json.dumps({"path": p, "arg": "hello"}), "hello"),
    (lambda p: json.dumps({"arg": "two words", "path": p}), "two words"),
    (lambda p: json.dumps({"path": p, "arg": "", "extra": [1, {"a": None}], "n": -2.5}), ""),
    (lambda p: json.dumps([p, "from an array"]), "from an array"),
    (lambda p: ' \n\t{"path": %s, "arg": "caf\\u00e9 \\"q\\""}\r\n ' % json.dumps(p), 'caf\u00e9 "q"'),
], ids=["object", "members reversed", "other members", "array", "escapes and white space"])
def test_accepted_bodies_launch_with_their_argument(service, test_child, make_body, arg):
    assert post_start(make_body(str(test_child))) == (200, UTF8, b"")
    record = next(iter(service.wait_for_record(timeout=60).values()))
    argv = [a.encode("latin-1") for a in record["argv"]]  # the child records each byte
    assert argv == [str(test_child).encode(), arg.encode()]


def test_chunked_body_is_reassembled(service, test_child):
    body = json.dumps({"path": str(test_child), "arg": "chunked"}).encode()
    pieces = [body[:1], body[1:10], body[10:]]
    chunked = b"".join(b"%x;ext=1\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\nX-Trailer: t\r\n\r\n"
    with RawConnection() as conn:
        conn.send(request_bytes("POST", "/start", [("Content-Type", "application/json"),
                                                   ("Transfer-Encoding", "chunked")], chunked))
        response = conn.read_response()
        assert (response.status, response.body) == (200, b"")
        conn.send(request_bytes("GET", "/ping"))
        assert conn.read_response().status == 200
    record = next(iter(service.wait_for_record(timeout=60).values()))
    assert record["argv"] == [str(test_child), "chunked"]


@pytest.mark.parametrize("headers,sent", [
    ([("Transfer-Encoding", "chunked")], b"zz\r\nabc\r\n0\r\n\r\n"),
    ([("Transfer-Encoding", "chunked")], b"10\r\n{\"pa"),
    ([("Content-Length", "100")], b'{"path":'),
], ids=["bad chunk size", "chunked body cut short", "body shorter than its length"])
def test_body_that_cannot_be_read(service, headers, sent):
    with RawConnection() as conn:
        conn.send(request_bytes("POST", "/start", headers, sent))
        conn.sock.shutdown(1)  # the client's end of stream ends any body still open
        response = conn.read_response()
        prefix = b"Request body read error: "
        assert (response.status, response.header("content-type")) == (400, UTF8)
        assert response.body.startswith(prefix) and len(response.body) > len(prefix)
        assert conn.closed_by_server()


def test_body_of_exactly_the_limit_is_read(service):
    status, _, body = post_start(padded(LIMIT))
    assert status == 200 and body.startswith(REFUSAL_PREFIX)
    chunked = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in
                       (padded(LIMIT).encode()[i:i + 65536] for i in range(0, LIMIT, 65536)))
    status, _, body = post_start(chunked + b"0\r\n\r\n", [("Transfer-Encoding", "chunked")])
    assert status == 200 and body.startswith(REFUSAL_PREFIX)


def test_larger_body_refused_from_its_length_before_it_is_sent(service):
    with RawConnection() as conn:
        conn.send(request_bytes("POST", "/start", [("Content-Type", "application/json"),
                                                   ("Content-Length", str(LIMIT + 1))]))
        response = conn.read_response()  # not one octet of the body was sent
        assert (response.status, response.header("content-type"), response.body) == (413, UTF8, TOO_LARGE)
        assert conn.closed_by_server()


def test_chunked_body_refused_once_it_exceeds_the_limit(service):
    with RawConnection() as conn:
        conn.send(request_bytes("POST", "/start", [("Transfer-Encoding", "chunked")]))
        conn.send(b"%x\r\n%s\r\n" % (LIMIT, b" " * LIMIT))
        conn.send(b"1\r\n \r\n")  # one octet over, and the body never ends
        response = conn.read_response()
        assert (response.status, response.body) == (413, TOO_LARGE)
        assert conn.closed_by_server()


def test_large_body_of_a_route_that_does_not_read_it(service):
    with RawConnection() as conn:
        conn.send(request_bytes("POST", "/stop", [], b"x" * (3 * LIMIT)))
        assert conn.read_response().status == 200
        conn.send(request_bytes("GET", "/ping"))
        assert conn.read_response().status == 200
