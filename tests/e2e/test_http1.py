"""HTTP/1.0 and HTTP/1.1 as clients see them on the wire: response framing,
persistent connections and pipelining, interim responses, head limits and
requests that cannot be parsed."""
import datetime
import re
import subprocess

import pytest

from wire import HOST, PORT, RawConnection, exchange, request_bytes
from api import REFUSAL_PREFIX, START_BODY

JSON = ("Content-Type", "application/json")
IMF_FIXDATE = re.compile(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                         r"\d{4} \d\d:\d\d:\d\d GMT")


def fields(count):
    """`count` header fields in all, the Host field included."""
    return [(f"X-Field-{i}", "v") for i in range(count - 1)]


def head_of_size(total, target="/ping"):
    base = request_bytes("GET", target, [("X-Pad", "")])
    head = request_bytes("GET", target, [("X-Pad", "p" * (total - len(base)))])
    assert len(head) == total
    return head


@pytest.mark.parametrize("request_data,method,status", [
    (request_bytes("GET", "/ping"), "GET", 200),
    (request_bytes("HEAD", "/ping"), "HEAD", 405),
    (request_bytes("GET", "/logs"), "GET", 200),
    (request_bytes("POST", "/stop"), "POST", 200),
    (request_bytes("GET", "/nothing"), "GET", 405),
    (request_bytes("POST", "/start", [("Content-Type", "text/plain")], "x"), "POST", 415),
    (request_bytes("POST", "/start", [JSON], "{"), "POST", 400),
    (request_bytes("POST", "/start", [JSON], START_BODY), "POST", 200),
    (request_bytes("POST", "/start", [JSON, ("Content-Length", "2000000")]), "POST", 413),
    (request_bytes("GET", "/ping", fields(101)), "GET", 431),
    (request_bytes("GET", "/" + "a" * 70000), "GET", 414),
    (b"GET /ping HTTP/1.1\r\nbroken\r\n\r\n", "GET", 400),
], ids=["ping", "head", "logs", "stop", "405", "415", "400", "start", "413", "431", "414", "400 malformed"])
def test_every_response_is_framed_and_dated(service, request_data, method, status):
    response = exchange(request_data, method)
    assert response.status == status
    assert all(name == name.lower() for name in response.names), response.names
    assert response.header("transfer-encoding") is None
    length = response.header("content-length")
    assert length is not None
    if method != "HEAD":
        assert int(length) == len(response.body)
    date = response.header("date")
    assert IMF_FIXDATE.fullmatch(date), date
    sent = datetime.datetime.strptime(date, "%a, %d %b %Y %H:%M:%S GMT").replace(tzinfo=datetime.timezone.utc)
    assert sent.strftime("%a") == date[:3]  # the weekday belongs to the date
    assert abs(sent - datetime.datetime.now(datetime.timezone.utc)) < datetime.timedelta(hours=1)


@pytest.mark.parametrize("version,connection,persists", [
    ("HTTP/1.0", None, False),
    ("HTTP/1.0", "keep-alive", True),
    ("HTTP/1.1", None, True),
    ("HTTP/1.1", "close", False),
])
def test_persistent_connections(service, version, connection, persists):
    headers = [("Connection", connection)] if connection else []
    with RawConnection() as conn:
        for _ in range(3 if persists else 1):
            conn.send(request_bytes("GET", "/ping", headers, version=version))
            response = conn.read_response()
            assert response.status == 200 and len(response.body) == 64
            if version == "HTTP/1.0" and persists:
                assert response.header("connection") == "keep-alive"
        if not persists:
            assert conn.closed_by_server()


def test_pipelined_requests_are_answered_in_order(service):
    requests = [
        (request_bytes("GET", "/ping"), 200, None),
        (request_bytes("POST", "/start", [JSON], START_BODY), 200, REFUSAL_PREFIX),
        # bodies that no route reads are skipped to reach the next request
        (request_bytes("GET", "/ping", [("Content-Length", "5")], "hello"), 200, None),
        (request_bytes("POST", "/stop", [("Transfer-Encoding", "chunked")], "5\r\nhello\r\n0\r\n\r\n"), 200, b""),
        (request_bytes("POST", "/start", [("Content-Type", "text/plain")], "garbage"), 415,
         b"The request's content-type is not supported"),
        (request_bytes("GET", "/abc"), 405, b"HTTP method not allowed"),
        (request_bytes("POST", "/start", [], "[1]"), 400,
         b"Request body deserialize error: invalid type: integer `1`, expected a string at line 1 column 2"),
        (request_bytes("GET", "/logs"), 200, b""),
        (request_bytes("GET", "/ping/last"), 200, None),
    ]
    with RawConnection() as conn:
        conn.send(b"".join(data for data, _, _ in requests))
        for data, status, body in requests:
            response = conn.read_response()
            assert response.status == status, data
            if body is None:
                assert len(response.body) == 64
            elif body == REFUSAL_PREFIX:
                assert response.body.startswith(REFUSAL_PREFIX)
            else:
                assert response.body == body


# A connection waiting for its next request reads its first octets into a
# small room of its own; a request may end just before, at or after its end,
# and the next may begin in the same octets.
IDLE_ROOM = 64


@pytest.mark.parametrize("sizes", [
    [IDLE_ROOM - 1], [IDLE_ROOM], [IDLE_ROOM + 1], [200], [8000],
    [IDLE_ROOM - 9, 60],  # the next request begins inside the first read
    [54, 54, 54],
])
def test_requests_around_the_first_read_of_an_idle_connection(service, sizes):
    with RawConnection() as conn:
        for round_ in range(3):  # each round after the connection has gone idle
            conn.send(b"".join(head_of_size(size) for size in sizes))
            for size in sizes:
                response = conn.read_response()
                assert response.status == 200 and len(response.body) == 64, (round_, size)


def send_quietly(conn, data):
    """Sends to a server that may already have closed its side."""
    try:
        conn.send(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def read_rest(conn):
    try:
        return conn.read_until_close()
    except ConnectionResetError:
        return conn.buffer


@pytest.mark.parametrize("headers", [
    [JSON],
    [],  # no content-type: the body is taken as JSON
    [("Content-Type", "Application/JSON; charset=utf-8")],
])
def test_continue_is_sent_when_the_start_route_reads_the_body(service, headers):
    body = START_BODY.encode()
    with RawConnection() as conn:
        conn.send(request_bytes("POST", "/start", headers + [("Expect", "100-continue"),
                                                              ("Content-Length", str(len(body)))]))
        interim = conn.read_head()
        assert (interim.version, interim.status, interim.reason, interim.fields) == ("HTTP/1.1", 100, "Continue", [])
        conn.send(body)
        final = conn.read_response()
        assert final.status == 200 and final.body.startswith(REFUSAL_PREFIX)
        conn.send(request_bytes("GET", "/ping"))  # the connection goes on
        assert conn.read_response().status == 200


def test_continue_for_a_chunked_start_body(service):
    with RawConnection() as conn:
        conn.send(request_bytes("POST", "/start", [JSON, ("Expect", "100-continue"),
                                                   ("Transfer-Encoding", "chunked")]))
        assert conn.read_head().status == 100
        body = START_BODY.encode()
        conn.send(b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
        assert conn.read_response().body.startswith(REFUSAL_PREFIX)


@pytest.mark.parametrize("method,target,headers,status", [
    ("POST", "/start", [("Content-Type", "text/plain")], 415),
    ("POST", "/start", [("Content-Type", "*/*")], 415),
    ("POST", "/start", [JSON, ("Content-Length", str(2 * 1024 * 1024))], 413),
    ("POST", "/stop", [JSON], 200),
    ("GET", "/ping", [], 200),
    ("PUT", "/start", [JSON], 405),
])
def test_no_continue_when_no_route_reads_the_body(service, method, target, headers, status):
    if not any(name == "Content-Length" for name, _ in headers):
        headers = headers + [("Content-Length", "10")]
    with RawConnection() as conn:
        conn.send(request_bytes(method, target, headers + [("Expect", "100-continue")]))
        response = conn.read_response(method)
        assert response.status == status
        # Whatever follows (the body after all, then a last request), the
        # interim response never comes.
        send_quietly(conn, b"0123456789" + request_bytes("GET", "/ping", [("Connection", "close")]))
        assert b"100 Continue" not in read_rest(conn)


def test_no_continue_for_an_http10_client(service):
    with RawConnection() as conn:
        conn.send(request_bytes("POST", "/start", [JSON, ("Expect", "100-continue")], START_BODY,
                                version="HTTP/1.0"))
        response = conn.read_response()
        assert response.status == 200 and response.body.startswith(REFUSAL_PREFIX)


def curl_verbose(*args):
    return subprocess.run(["curl", "-sv", "--http1.1", "--expect100-timeout", "120", *args],
                          capture_output=True, text=True, timeout=60)


def test_curl_sees_continue_only_for_an_accepted_media_type(service):
    url = f"http://{HOST}:{PORT}/start"
    accepted = curl_verbose("-H", "Expect: 100-continue", "-H", "Content-Type: application/json",
                            "--data-binary", START_BODY, url)
    assert "< HTTP/1.1 100 Continue" in accepted.stderr
    assert accepted.stdout.encode().startswith(REFUSAL_PREFIX)

    refused = curl_verbose("-H", "Expect: 100-continue", "-H", "Content-Type: text/plain",
                           "--data-binary", START_BODY, "-w", "\n%{http_code}", url)
    assert "100 Continue" not in refused.stderr
    assert refused.stdout == "The request's content-type is not supported\n415"


@pytest.mark.parametrize("request_data,status", [
    (request_bytes("GET", "/ping", fields(100)), 200),
    (request_bytes("GET", "/ping", fields(101)), 431),
    (head_of_size(417792), 200),
    (head_of_size(417793), 431),
    (head_of_size(417793, "/ping/" + "t" * 60000), 431),
    (request_bytes("GET", "/ping/" + "t" * (65534 - 6)), 200),
    (request_bytes("GET", "/ping/" + "t" * (65535 - 6)), 414),
], ids=["100 fields", "101 fields", "head at limit", "head over limit", "head over limit, long target",
        "target at limit", "target over limit"])
def test_head_limits(service, request_data, status):
    with RawConnection() as conn:
        conn.send(request_data)
        response = conn.read_response()
        assert response.status == status
        if status == 200:
            conn.send(request_bytes("GET", "/ping"))
            assert conn.read_response().status == 200
            return
        assert (response.body, response.header("content-length"), response.header("content-type")) == (b"", "0", None)
        assert conn.closed_by_server()


@pytest.mark.parametrize("request_data", [
    b"GET /ping HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",
    b"GET /ping HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n",
    b"GET /ping HTTP/1.1\r\n: empty-name\r\n\r\n",
    b"GET /ping HTTP/1.1\r\nX-Value: a\x00b\r\n\r\n",
    b"GE(T /ping HTTP/1.1\r\n\r\n",
    b"GET  /ping HTTP/1.1\r\n\r\n",
    b"GET /pi ng HTTP/1.1\r\n\r\n",
    b"GET /pi\x01ng HTTP/1.1\r\n\r\n",
    b"GET /ping\r\n\r\n",
    b"GET /ping FTP/1.1\r\n\r\n",
    b"GET /ping http/1.1\r\n\r\n",
    b"GET /ping HTTP/2.0\r\n\r\n",
    b"GET /ping HTTP/1.1\n\n",
    b"POST /start HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
    b"POST /start HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
    b"POST /start HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
    b"POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
    # an HTTP/2 preface that breaks off late is the start of an HTTP/1 request
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r",
])
def test_malformed_requests(service, request_data):
    with RawConnection() as conn:
        conn.send(request_data)
        response = conn.read_response()
        assert (response.status, response.body, response.header("content-length")) == (400, b"", "0")
        assert response.header("content-type") is None
        assert conn.closed_by_server()


def test_request_trickled_one_octet_at_a_time(service):
    # "P" is also how the HTTP/2 preface begins: the octets read while the
    # protocol was undecided are the start of the request.
    with RawConnection() as conn:
        for octet in request_bytes("POST", "/stop", [("Content-Length", "2")], "{}"):
            conn.send(bytes([octet]))
        response = conn.read_response()
        assert (response.status, response.body) == (200, b"")


def test_connection_closed_mid_head_gets_no_response(service):
    with RawConnection() as conn:
        conn.send(b"GET /ping HTTP/1.1\r\nHost: x\r\n")
        conn.sock.shutdown(1)
        assert conn.closed_by_server()
    assert exchange(request_bytes("GET", "/ping")).status == 200


def test_no_protocol_upgrade(service):
    upgrade = [("Connection", "Upgrade, HTTP2-Settings"), ("Upgrade", "h2c"),
               ("HTTP2-Settings", "AAMAAABkAAQAoAAAAAIAAAAA")]
    with RawConnection() as conn:
        conn.send(request_bytes("POST", "/start", upgrade + [JSON], START_BODY) + request_bytes("GET", "/ping"))
        first, second = conn.read_response(), conn.read_response()
        assert (first.version, first.status) == ("HTTP/1.1", 200) and first.body.startswith(REFUSAL_PREFIX)
        assert (second.version, second.status) == ("HTTP/1.1", 200)
    curl = subprocess.run(["curl", "-sv", "--http2", f"http://{HOST}:{PORT}/ping"],
                          capture_output=True, text=True, timeout=60)
    received = [line for line in curl.stderr.splitlines() if line.startswith("< HTTP/")]
    assert received == ["< HTTP/1.1 200 OK"] and len(curl.stdout) == 64
