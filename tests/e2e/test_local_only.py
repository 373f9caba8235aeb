"""Only local programs drive the service. A request that names an authority
other than this service's loopback host, or that a page in a browser made
(Origin, Sec-Fetch-Site other than "none"), is refused with 403 before any
route runs, over HTTP/1.0, HTTP/1.1 and HTTP/2; two Host fields are a 400.
A refused request reads no body, launches nothing and leaves a running child
alone, while curl and nghttp, which name 127.0.0.1:47890, work as before."""
import hashlib
import json
import subprocess

import h2.errors
import pytest

from api import UTF8, cases
from conftest import HOST, PORT, binary, child_actions, processes_with_parent, wait_until
from wire import H2Client, RawConnection, exchange, request_bytes

NOT_LOCAL = (403, UTF8, b"Request refused: only local programs may use this service")
RESET = "reset"  # HTTP/2: the stream was reset, no response
LOCAL = f"{HOST}:{PORT}"
EVIL = "evil.example"
AUTHORITIES = cases("authorities")
SOURCES = cases("request_sources")


@pytest.fixture
def digest(test_child):
    return hashlib.sha256(test_child.read_bytes()).hexdigest().encode()


def answer(response):
    return response.status, response.header("content-type"), response.body


def ask_http1(method, target, fields=(), body=b"", host=None, version="HTTP/1.1"):
    """One request with exactly these header fields (and Host only if given)."""
    return answer(exchange(request_bytes(method, target, fields, body, version, host=host), method))


def raw_h2_client():
    """An HTTP/2 client that sends header lists as given: python3-h2 would
    otherwise refuse a host field that differs from :authority, or none at all."""
    client = H2Client()
    client.conn.config.validate_outbound_headers = False
    return client


def ask_h2(method, path, fields=(), authority=LOCAL, body=None):
    with raw_h2_client() as client:
        response = client.request(method, path, [(n.lower(), v) for n, v in fields], body, authority=authority)
    if response.reset is not None:
        assert response.reset == h2.errors.ErrorCodes.PROTOCOL_ERROR
        return RESET
    assert response.ended
    return answer(response)


# --- the tables ---------------------------------------------------------------

# Each authority of the table in every place a request can name one.
PLACES = {
    "HTTP/1.1 Host": lambda a: ask_http1("GET", "/ping", host=a),
    "HTTP/1.0 Host": lambda a: ask_http1("GET", "/ping", host=a, version="HTTP/1.0"),
    "HTTP/1.1 absolute target": lambda a: ask_http1("GET", f"http://{a}/ping", host=LOCAL),
    "HTTP/1.0 absolute target, no Host": lambda a: ask_http1("GET", f"http://{a}/ping", version="HTTP/1.0"),
    "h2 :authority": lambda a: ask_h2("GET", "/ping", authority=a),
    "h2 host": lambda a: ask_h2("GET", "/ping", [("host", a)]),
}


@pytest.mark.parametrize("place", PLACES)
def test_authority_table(service, digest, place):
    wrong = []
    for case in AUTHORITIES:
        expected = (200, UTF8, digest) if case["local"] else NOT_LOCAL
        if place.startswith("h2") and case.get("h2") == RESET:
            expected = RESET  # nghttp2 refuses the field as malformed first
        got = PLACES[place](case["authority"])
        if got != expected:
            wrong.append((case["authority"], got))
    assert wrong == []


NOT_ALLOWED = (405, UTF8, b"HTTP method not allowed")


# CONNECT names in its target (authority form) the authority to reach: it is
# judged as an absolute-form target is. Any other method reads a target
# without "/" as a path.
@pytest.mark.parametrize("method,target,host,version,expected", [
    ("CONNECT", f"{EVIL}:443", None, "HTTP/1.1", NOT_LOCAL),
    ("CONNECT", f"{EVIL}:443", LOCAL, "HTTP/1.1", NOT_LOCAL),
    ("CONNECT", f"{EVIL}:443", None, "HTTP/1.0", NOT_LOCAL),
    ("CONNECT", "127.0.0.1:443", None, "HTTP/1.1", NOT_LOCAL),
    ("CONNECT", LOCAL, None, "HTTP/1.1", NOT_ALLOWED),
    ("CONNECT", f"localhost:{PORT}", LOCAL, "HTTP/1.1", NOT_ALLOWED),
    ("GET", f"{EVIL}:443", None, "HTTP/1.1", NOT_ALLOWED),
    ("POST", f"{EVIL}:443", LOCAL, "HTTP/1.1", NOT_ALLOWED),
], ids=["connect foreign", "connect foreign with a local host", "connect foreign over 1.0", "connect other port",
        "connect local", "connect localhost", "get authority-like path", "post authority-like path"])
def test_connect_target_is_judged_as_an_authority(service, method, target, host, version, expected):
    assert ask_http1(method, target, host=host, version=version) == expected


STATUS_ANSWERS = {400: (400, None, b""), 403: NOT_LOCAL}


@pytest.mark.parametrize("protocol", ["HTTP/1.1", "HTTP/1.0", "h2"])
def test_request_source_table(service, digest, protocol):
    """HTTP/1: exactly the listed fields, no other Host. HTTP/2: the listed
    fields next to a local :authority."""
    wrong = []
    for case in SOURCES:
        fields = [tuple(f) for f in case["fields"]]
        expected = STATUS_ANSWERS.get(case["answer"], (200, UTF8, digest))
        if protocol == "h2":
            got = ask_h2("GET", "/ping", fields)
            if case.get("h2") == RESET:
                expected = RESET  # nghttp2 refuses a second host field first
        else:
            got = ask_http1("GET", "/ping", fields, version=protocol)
        if got != expected:
            wrong.append((fields, got))
    assert wrong == []


def test_http2_without_an_authority_is_refused_by_the_http2_server_first(service):
    # Allowed by the check, but nghttp2 requires :authority or host.
    assert ask_h2("GET", "/ping", authority=None) == RESET


def test_two_host_fields_close_the_connection(service):
    with RawConnection() as conn:
        conn.send(request_bytes("POST", "/stop", [("Host", LOCAL)]) + request_bytes("GET", "/ping"))
        assert answer(conn.read_response()) == (400, None, b"")
        assert conn.closed_by_server()


# --- before every route -------------------------------------------------------

JSON = ("Content-Type", "application/json")
# Requests the route table would take or refuse in each of its ways.
ROUTED = {
    "ping": ("GET", "/ping", [], None),
    "logs": ("GET", "/logs", [], None),
    "stop": ("POST", "/stop", [], None),
    "start": ("POST", "/start", [JSON], json.dumps({"path": str(binary("helper-test-child")), "arg": "x"})),
    "405": ("DELETE", "/abc", [], None),
    "405 HEAD": ("HEAD", "/ping", [], None),
    "415": ("POST", "/start", [("Content-Type", "text/plain")], "x"),
    "400 body": ("POST", "/start", [JSON], "{"),
    "413": ("POST", "/start", [JSON], "x" * (1024 * 1024 + 1)),
}
REFUSALS = {
    "foreign host": {"h1": dict(host=EVIL), "h2": dict(authority=EVIL)},
    "origin": {"h1": dict(host=LOCAL, fields=[("Origin", "null")]),
               "h2": dict(fields=[("origin", "null")])},
    "cross-site fetch": {"h1": dict(host=LOCAL, fields=[("Sec-Fetch-Site", "cross-site")]),
                         "h2": dict(fields=[("sec-fetch-site", "cross-site")])},
}


@pytest.mark.parametrize("refusal", REFUSALS)
@pytest.mark.parametrize("protocol", ["HTTP/1.1", "h2"])
@pytest.mark.parametrize("route", ROUTED)
def test_refusal_comes_before_every_route(service, route, protocol, refusal):
    method, target, fields, body = ROUTED[route]
    how = REFUSALS[refusal]
    if protocol == "h2":
        got = ask_h2(method, target, fields + how["h2"].get("fields", []), how["h2"].get("authority", LOCAL), body)
    else:
        got = ask_http1(method, target, fields + how["h1"].get("fields", []), body or b"", how["h1"]["host"])
    expected = NOT_LOCAL if method != "HEAD" else NOT_LOCAL[:2] + (b"",)
    assert got == expected
    assert processes_with_parent(service.proc.pid) == {}


def test_http1_refusal_skips_the_body_and_keeps_the_connection(service, digest):
    refused_chunked = request_bytes("POST", "/start", [JSON, ("Transfer-Encoding", "chunked")],
                                    b"5\r\n{\"pat\r\n0\r\n\r\n", host=EVIL)
    refused_sized = request_bytes("POST", "/start", [JSON], "{" * 5000, host=EVIL)
    with RawConnection() as conn:
        conn.send(refused_chunked + refused_sized + request_bytes("GET", "/ping"))
        assert answer(conn.read_response()) == NOT_LOCAL
        assert answer(conn.read_response()) == NOT_LOCAL
        assert answer(conn.read_response()) == (200, UTF8, digest)


def test_http1_refusal_sends_no_continue_and_closes(service):
    with RawConnection() as conn:
        conn.send(request_bytes("POST", "/start", [JSON, ("Expect", "100-continue"), ("Content-Length", "40")],
                                host=EVIL))
        response = conn.read_response()  # the first thing sent is the refusal, not "100 Continue"
        assert answer(response) == NOT_LOCAL
        assert response.header("connection") == "close"
        assert conn.closed_by_server()


def test_http2_refusal_sends_no_continue_and_answers_before_the_body(service):
    with raw_h2_client() as client:
        stream = client.send_headers("POST", "/start", [("content-type", "application/json"),
                                                        ("expect", "100-continue"), ("content-length", "40")],
                                     end_stream=False, authority=EVIL)
        assert client.wait_for_interim(stream) is None
        response = client.wait(stream)
        assert answer(response) == NOT_LOCAL
        # The connection goes on.
        assert client.request("POST", "/stop").status == 200


# --- a running child ----------------------------------------------------------

def test_refused_requests_launch_nothing_and_leave_the_child_alone(service, test_child):
    assert service.start(test_child, child_actions(("write", b"running\n"), "sleep"))[2] == b""
    records = service.wait_for_record()
    (pid,) = records
    assert wait_until(lambda: service.logs() == b"running\n")

    start = json.dumps({"path": str(test_child), "arg": "from a page"})
    for path, fields, body in [("/start", [JSON], start), ("/start", [], start), ("/stop", [], None)]:
        h1_body = (body or "").encode()
        assert ask_http1("POST", path, fields, h1_body, host=EVIL) == NOT_LOCAL
        assert ask_http1("POST", path, fields, h1_body, host="localhost.:47890") == NOT_LOCAL
        assert ask_http1("POST", path, fields + [("Origin", "null")], h1_body) == NOT_LOCAL
        assert ask_http1("POST", path, fields + [("Sec-Fetch-Site", "same-site")], h1_body, host=LOCAL) == NOT_LOCAL
        assert ask_http1("POST", f"http://127.0.0.2:{PORT}{path}", fields, h1_body, host=LOCAL) == NOT_LOCAL
        assert ask_http1("POST", path, fields + [("Host", LOCAL)], h1_body, host=LOCAL) == (400, None, b"")
        assert ask_h2("POST", path, fields, EVIL, body) == NOT_LOCAL
        assert ask_h2("POST", path, fields + [("host", EVIL)], LOCAL, body) == NOT_LOCAL
        assert ask_h2("POST", path, fields + [("origin", f"http://{LOCAL}")], LOCAL, body) == NOT_LOCAL

    assert list(service.records()) == [pid]
    children = processes_with_parent(service.proc.pid)
    assert list(children) == [pid] and children[pid] != "Z"
    assert service.logs() == b"running\n"
    # A person who types the address into a browser still reads the logs.
    typed = [("Sec-Fetch-Site", "none"), ("Sec-Fetch-Mode", "navigate"), ("Sec-Fetch-Dest", "document")]
    assert ask_http1("GET", "/logs", typed, host=f"localhost:{PORT}")[2] == b"running\n"


# --- native clients -------------------------------------------------------------

@pytest.mark.parametrize("command", [
    ["curl", "-s", f"http://{HOST}:{PORT}/ping"],
    ["curl", "-s", "-0", f"http://{HOST}:{PORT}/ping"],
    ["curl", "-s", f"http://localhost:{PORT}/ping"],
    ["curl", "-s", "--http2-prior-knowledge", f"http://{HOST}:{PORT}/ping"],
    ["nghttp", f"http://{HOST}:{PORT}/ping"],
    ["nghttp", f"http://localhost:{PORT}/ping"],
], ids=["curl", "curl http/1.0", "curl localhost", "curl h2", "nghttp", "nghttp localhost"])
def test_native_clients_still_work(service, digest, command):
    assert subprocess.run(command, capture_output=True, check=True, timeout=60).stdout == digest


@pytest.mark.parametrize("h2", [[], ["--http2-prior-knowledge"]], ids=["http/1.1", "h2"])
def test_curl_with_a_foreign_host_is_refused(service, h2):
    curl = subprocess.run(["curl", "-s", *h2, "-H", f"Host: {EVIL}", "-w", "%{http_code} %{content_type}",
                           f"http://{HOST}:{PORT}/ping"], capture_output=True, check=True, timeout=60)
    assert curl.stdout == NOT_LOCAL[2] + f"403 {UTF8}".encode()
