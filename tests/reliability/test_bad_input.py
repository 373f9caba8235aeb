"""Bad input: malformed requests of every kind, each answered as the rules
say, and the service serving normally afterwards.

HTTP/1: a request that cannot be parsed, or whose body length cannot be
known for certain, is answered 400 with an empty body and its connection is
closed, so that nothing after it can be taken as a request. A request that
parses but that no route takes is answered 405 on a connection that goes on.
A start body that cannot be read is answered 400 "Request body read error:
..." and the connection closed; one that cannot be decoded is answered 400
"Request body deserialize error: ... at line L column C" and the connection
goes on. HTTP/2: a connection error is a GOAWAY, then the close; a stream
error is a RST_STREAM, and the connection goes on.
"""
import re
import struct

import pytest

from rawh2 import (COMPRESSION_ERROR, CONTINUATION, DATA, END_HEADERS, END_STREAM, FLOW_CONTROL_ERROR,
                   FRAME_SIZE_ERROR, GOAWAY, HEADERS, NO_ERROR, PROTOCOL_ERROR, RST_STREAM, RawH2, frame,
                   request_headers, window_update)
from wire import H2Client, RawConnection, request_bytes

UTF8 = "text/plain; charset=utf-8"
NOT_ALLOWED = b"HTTP method not allowed"
REFUSAL = re.compile(rb"The SHA256 hash of the program requesting execution is: \. The helper program only allows "
                     rb"execution of applications with the SHA256 hash: [0-9a-f]{64}\.")
DECODE_ERROR = re.compile(rb"Request body deserialize error: \S.* at line \d+ column \d+")
MISSING = b"/nonexistent/program"


def raw(text):
    """A request written out in full; the Host field is added after the request line."""
    line, _, rest = text.partition(b"\r\n")
    return line + b"\r\nHost: 127.0.0.1\r\n" + rest


# What each answer must be ------------------------------------------------------

def unparsable(response, conn):
    assert (response.status, response.body, response.header("content-length")) == (400, b"", "0")
    assert response.header("content-type") is None
    assert conn.closed_by_server(), "something followed the 400, or the connection stayed open"


def unreadable_body(response, conn):
    assert (response.status, response.header("content-type")) == (400, UTF8)
    assert response.body.startswith(b"Request body read error: ") and len(response.body) > 25
    assert conn.closed_by_server()


def undecodable_body(response, conn):
    assert (response.status, response.header("content-type")) == (400, UTF8)
    assert DECODE_ERROR.fullmatch(response.body), response.body
    goes_on(conn)


def not_allowed(response, conn):
    assert (response.status, response.header("content-type"), response.body) == (405, UTF8, NOT_ALLOWED)
    goes_on(conn)


def pinged(response, conn):
    assert (response.status, len(response.body)) == (200, 64)
    goes_on(conn)


def stopped(response, conn):
    assert (response.status, response.body) == (200, b"")
    goes_on(conn)


def refused_program(response, conn):
    """The body was decoded: the start route went on to the digest check."""
    assert response.status == 200 and REFUSAL.fullmatch(response.body), response.body[:200]
    goes_on(conn)


def goes_on(conn):
    conn.send(request_bytes("GET", "/ping"))
    assert conn.read_response().status == 200


def case(name, data, expect, *marks):
    return pytest.param(data, expect, id=name, marks=list(marks))


def start_body(body):
    return request_bytes("POST", "/start", [("Content-Type", "application/json")], body)


def chunked_start(chunks):
    return request_bytes("POST", "/start", [("Transfer-Encoding", "chunked")]) + chunks


HTTP1_CASES = [
    # methods
    case("lower-case method", raw(b"get /ping HTTP/1.1\r\n\r\n"), not_allowed),
    case("unknown method", raw(b"FOOBARBAZ /ping HTTP/1.1\r\n\r\n"), not_allowed),
    case("empty method", raw(b" /ping HTTP/1.1\r\n\r\n"), unparsable),
    case("NUL in method", raw(b"G\x00T /ping HTTP/1.1\r\n\r\n"), unparsable),
    case("slash in method", raw(b"GE/T /ping HTTP/1.1\r\n\r\n"), unparsable),
    # versions
    case("HTTP/1.2", raw(b"GET /ping HTTP/1.2\r\n\r\n"), unparsable),
    case("HTTP/3.0", raw(b"GET /ping HTTP/3.0\r\n\r\n"), unparsable),
    case("HTTP/0.9", raw(b"GET /ping HTTP/0.9\r\n\r\n"), unparsable),
    case("HTTP/1.10", raw(b"GET /ping HTTP/1.10\r\n\r\n"), unparsable),
    case("HTTP/1", raw(b"GET /ping HTTP/1\r\n\r\n"), unparsable),
    case("space after the version", raw(b"GET /ping HTTP/1.1 \r\n\r\n"), unparsable),
    # targets
    case("asterisk", raw(b"GET * HTTP/1.1\r\n\r\n"), not_allowed),
    case("absolute form", raw(b"GET http://127.0.0.1:47890/ping HTTP/1.1\r\n\r\n"), pinged),
    case("no leading slash", raw(b"GET ping HTTP/1.1\r\n\r\n"), pinged),
    case("byte 0xff in the path", raw(b"GET /p\xffing HTTP/1.1\r\n\r\n"), not_allowed),
    case("DEL in the path", raw(b"GET /ping\x7f HTTP/1.1\r\n\r\n"), unparsable),
    case("control octet in the query", raw(b"GET /ping?a=\x01 HTTP/1.1\r\n\r\n"), unparsable),
    # header syntax
    case("non-token octet in a name", raw(b"GET /ping HTTP/1.1\r\nX@Y: a\r\n\r\n"), unparsable),
    case("space inside a name", raw(b"GET /ping HTTP/1.1\r\nX Y: a\r\n\r\n"), unparsable),
    case("lone CR in a value", raw(b"GET /ping HTTP/1.1\r\nX: a\rb\r\n\r\n"), unparsable),
    case("white space before the first field", b"GET /ping HTTP/1.1\r\n Host: x\r\n\r\n", unparsable),
    # framing: every body length that is not certain ends the connection
    case("Transfer-Encoding gzip", raw(b"POST /stop HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n")
         + request_bytes("GET", "/ping"), unparsable),
    case("Transfer-Encoding chunked, gzip", raw(b"POST /stop HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
                                               b"0\r\n\r\n") + request_bytes("GET", "/ping"), unparsable),
    case("Transfer-Encoding identity", raw(b"POST /stop HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n")
         + request_bytes("GET", "/ping"), unparsable),
    case("Transfer-Encoding gzip with Content-Length",
         raw(b"POST /stop HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc"), unparsable),
    case("Transfer-Encoding gzip, chunked with Content-Length",
         raw(b"POST /stop HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"),
         unparsable),
    case("Content-Length before Transfer-Encoding chunked",
         raw(b"POST /start HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"), unparsable),
    case("chunked, then gzip in a second field",
         raw(b"POST /stop HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n"),
         unparsable),
    case("Content-Length list of differing values",
         raw(b"POST /stop HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\nabcd"), unparsable),
    case("Content-Length with a sign", raw(b"POST /stop HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc"), unparsable),
    case("Content-Length beyond 64 bits",
         raw(b"POST /stop HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\nabc"), unparsable),
    case("Transfer-Encoding gzip, chunked (chunked last)",
         raw(b"POST /stop HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"), stopped),
    # bad chunk sizes in a body that the start route reads
    case("negative chunk size", chunked_start(b"-1\r\nabc\r\n0\r\n\r\n"), unreadable_body),
    case("chunk size beyond 64 bits", chunked_start(b"ffffffffffffffffffff\r\nabc\r\n0\r\n\r\n"), unreadable_body),
    case("chunk size with 0x", chunked_start(b"0x3\r\nabc\r\n0\r\n\r\n"), unreadable_body),
    case("space before the chunk size", chunked_start(b" 3\r\nabc\r\n0\r\n\r\n"), unreadable_body),
    case("chunk longer than its size", chunked_start(b"3\r\nabcdef\r\n0\r\n\r\n"), unreadable_body),
    case("chunk size ended by a bare LF", chunked_start(b"3\nabc\r\n0\r\n\r\n"), unreadable_body),
    # JSON: invalid UTF-8
    case("0xff in a string", start_body(b'{"path":"\xff","arg":""}'), undecodable_body),
    case("overlong form", start_body(b'{"path":"a\xc0\xafb","arg":""}'), undecodable_body),
    case("surrogate written as UTF-8", start_body(b'{"path":"\xed\xa0\x80","arg":""}'), undecodable_body),
    case("above U+10FFFF", start_body(b'{"path":"/x","arg":"\xf4\x90\x80\x80"}'), undecodable_body),
    case("character cut short", start_body(b'{"path":"/x","arg":"ab\xe2\x82"}'), undecodable_body),
    case("0xff in a member name", start_body(b'{"path":"/x","arg":"","\xff":1}'), undecodable_body),
    # JSON: lone surrogates
    case("lone leading surrogate", start_body(rb'{"path":"\ud800","arg":""}'), undecodable_body),
    case("lone trailing surrogate", start_body(rb'{"path":"\udc00","arg":""}'), undecodable_body),
    case("leading surrogate, then a letter", start_body(rb'{"path":"\ud800\u0041","arg":""}'), undecodable_body),
    case("leading surrogate at the end of the argument", start_body(rb'{"path":"/x","arg":"\ud800x"}'),
         undecodable_body),
    case("surrogate pair", start_body(rb'{"path":"%s","arg":"\ud83d\ude00"}' % MISSING), refused_program),
    # JSON: nesting
    case("100000 open arrays", start_body(b"[" * 100000), undecodable_body),
    case("100000 open arrays in an ignored member",
         start_body(b'{"path":"/x","arg":"","deep":' + b"[" * 100000), undecodable_body),
    case("nesting 128 deep", start_body(b'{"path":"%s","arg":"","deep":%s%s}' % (MISSING, b"[" * 128, b"]" * 128)),
         undecodable_body),
    case("nesting 127 deep", start_body(b'{"path":"%s","arg":"","deep":%s%s}' % (MISSING, b"[" * 127, b"]" * 127)),
         refused_program),
    case("5000 nested objects", start_body(b'{"path":"/x","arg":"","deep":' + b'{"a":' * 5000 + b"1"
                                           + b"}" * 5001), undecodable_body),
    # JSON: huge numbers
    case("1e400 as the path", start_body(b'{"path":1e400,"arg":""}'), undecodable_body),
    case("-1e400 as the path", start_body(b'{"path":-1e400,"arg":""}'), undecodable_body),
    case("100000-digit path", start_body(b'{"path":' + b"9" * 100000 + b',"arg":""}'), undecodable_body),
    case("20-digit exponent", start_body(b'{"path":1e99999999999999999999,"arg":""}'), undecodable_body),
    case("integer past 64 bits", start_body(b'{"path":18446744073709551616,"arg":""}'), undecodable_body),
    case("100000-digit ignored member",
         start_body(b'{"path":"%s","arg":"","n":%s}' % (MISSING, b"9" * 100000)), refused_program),
    case("1e400 in an ignored member", start_body(b'{"path":"%s","arg":"","n":1e400}' % MISSING), refused_program),
]


@pytest.mark.parametrize("data,expect", HTTP1_CASES)
def test_malformed_http1_request(service, data, expect):
    with RawConnection() as conn:
        conn.send(data)
        expect(conn.read_response(), conn)
    assert service.request("GET", "/ping")[0] == 200


@pytest.mark.parametrize("chunk", [b"zz", b"-1", b"3\r\nabcdef"], ids=["letters", "negative", "too long"])
def test_bad_chunk_in_a_body_no_route_reads_hides_no_request(service, chunk):
    """The stop route answers without reading its body; when the body is then
    skipped and its framing breaks, the connection ends there: the request
    hidden behind it is never served."""
    with RawConnection() as conn:
        conn.send(request_bytes("POST", "/stop", [("Transfer-Encoding", "chunked")]) + chunk + b"\r\n"
                  + request_bytes("GET", "/ping"))
        assert conn.read_response().status == 200
        assert conn.closed_by_server()
    assert service.request("GET", "/ping")[0] == 200


# HTTP/2 ---------------------------------------------------------------------------

def too_many_continuations(conn):
    block = conn.encode(request_headers("GET", "/ping", [("x-pad", "p" * 100)]))
    pieces = [block[i:i + 4] for i in range(0, len(block), 4)]
    return [frame(HEADERS, END_STREAM, 1, pieces[0])] + [frame(CONTINUATION, 0, 1, p) for p in pieces[1:-1]] \
        + [frame(CONTINUATION, END_HEADERS, 1, pieces[-1])]


def field_over_64_kib(conn):
    block = conn.encoder.encode(request_headers("GET", "/ping", [("x-big", "b" * 70000)]), huffman=False)
    pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
    return [frame(HEADERS, END_STREAM, 1, pieces[0])] + [frame(CONTINUATION, 0, 1, p) for p in pieces[1:-1]] \
        + [frame(CONTINUATION, END_HEADERS, 1, pieces[-1])]


def headers_frame(extra=(), method="GET", path="/ping", end_stream=True, drop=()):
    def build(conn):
        headers = [h for h in request_headers(method, path, extra) if h[0] not in drop]
        return [frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0), 1, conn.encode(headers))]
    return build


def length_mismatch(conn):
    return headers_frame([("content-length", "10")], "POST", "/start", end_stream=False)(conn) \
        + [frame(DATA, END_STREAM, 1, b"abc")]


HTTP2_CASES = [
    # (name, frames, ("goaway", error codes accepted) or ("reset", error code))
    pytest.param(too_many_continuations, ("goaway", None), id="too many CONTINUATION frames"),
    pytest.param(field_over_64_kib, ("goaway", COMPRESSION_ERROR), id="header field over 64 KiB"),
    pytest.param(lambda conn: [frame(HEADERS, END_HEADERS | END_STREAM, 1, b"\xff\xff\xff\xff\xff")],
                 ("goaway", COMPRESSION_ERROR), id="undecodable header block"),
    pytest.param(lambda conn: [frame(DATA, 0, 0, b"abc")], ("goaway", PROTOCOL_ERROR), id="DATA on stream 0"),
    pytest.param(lambda conn: [frame(HEADERS, END_HEADERS | END_STREAM, 2,
                                     conn.encode(request_headers("GET", "/ping")))],
                 ("goaway", PROTOCOL_ERROR), id="even stream id"),
    pytest.param(lambda conn: [frame(DATA, 0, 1, b"x" * 20000)], ("goaway", FRAME_SIZE_ERROR),
                 id="frame over the announced size"),
    pytest.param(lambda conn: [window_update(0, 2**31 - 1)], ("goaway", FLOW_CONTROL_ERROR),
                 id="window past 2^31-1"),
    pytest.param(headers_frame([("X-Upper", "a")]), ("reset", PROTOCOL_ERROR), id="upper-case header name"),
    pytest.param(headers_frame(drop=(":path",)), ("reset", PROTOCOL_ERROR), id="no :path"),
    pytest.param(headers_frame([("connection", "close")]), ("reset", PROTOCOL_ERROR),
                 id="connection-specific header"),
    pytest.param(length_mismatch, ("reset", PROTOCOL_ERROR), id="content-length differs from the body"),
]


@pytest.mark.parametrize("build,outcome", HTTP2_CASES)
def test_malformed_http2_input(service, build, outcome):
    kind, code = outcome
    with RawH2(timeout=10) as conn:
        try:
            conn.send(*build(conn))
        except (BrokenPipeError, ConnectionResetError):
            assert kind == "goaway"  # the service may end the connection before it has read everything
        if kind == "goaway":
            frames = conn.frames_until_close(timeout=10)
            assert frames and frames[-1] != ("open",), "the connection stayed open"
            types = [f[0] for f in frames]
            assert GOAWAY in types, f"closed without a GOAWAY: frame types {types}"
            assert types[-1] == GOAWAY, f"frames after the GOAWAY: {types}"
            last_stream, error = struct.unpack(">II", frames[-1][3][:8])
            assert error != NO_ERROR and (code is None or error == code), error
        else:
            found = conn.next_frame()
            while found[0] != RST_STREAM:
                assert found[0] != GOAWAY, "a stream error ended the connection"
                found = conn.next_frame()
            assert (found[2], struct.unpack(">I", found[3])[0]) == (1, code)
            # the connection goes on
            conn.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, conn.encode(request_headers("GET", "/ping"))))
            found = conn.next_frame()
            while not (found[0] == DATA and found[2] == 3):
                found = conn.next_frame()
            assert len(found[3]) == 64
    with H2Client() as client:
        assert client.request("GET", "/ping").status == 200
    assert service.request("GET", "/ping")[0] == 200


def test_oversized_body_reaches_its_413_while_other_streams_hold_bodies(service):
    """Twenty streams hold unfinished bodies, each as much of 200,000 bytes as
    the windows let through at once; a stream that then sends more than 1 MiB
    still gets its 413, however the service rations its window."""
    with H2Client() as client:
        client.wait_for_settings()
        for _ in range(20):
            stream_id = client.send_headers("POST", "/start", [("content-type", "application/json")],
                                            end_stream=False)
            left = min(200000, client.conn.local_flow_control_window(stream_id))
            while left:
                n = min(left, client.conn.max_outbound_frame_size)
                client.conn.send_data(stream_id, b" " * n)
                left -= n
            client.sock.sendall(client.conn.data_to_send())
        big = client.send_headers("POST", "/start", [("content-type", "application/json")], end_stream=False)
        client.send_body(big, b" " * (1024 * 1024 + 1), end_stream=False)
        assert client.wait(big).status == 413
    assert service.request("GET", "/ping")[0] == 200
