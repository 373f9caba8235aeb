"""HTTP/2 with prior knowledge: the announced settings, the same answers as
HTTP/1.1 for real clients, streams that run side by side, and the body bound."""
import json
import re
import socket
import subprocess

import pytest

from conftest import child_actions, wait_until
from wire import HOST, PORT, PREFACE, H2Client, exchange, read_frame, request_bytes
from api import BODY_LIMIT as LIMIT, REFUSAL_PREFIX, START_BODY, TOO_LARGE, UTF8

URL = f"http://{HOST}:{PORT}"
JSON = ("content-type", "application/json")

SETTINGS, WINDOW_UPDATE = 0x4, 0x8
MAX_CONCURRENT_STREAMS, INITIAL_WINDOW_SIZE, MAX_FRAME_SIZE, MAX_HEADER_LIST_SIZE = 0x3, 0x4, 0x5, 0x6


def test_announced_settings_and_connection_window(service):
    with socket.create_connection((HOST, PORT), timeout=30) as sock:
        sock.sendall(PREFACE + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")  # and an empty SETTINGS frame
        frames = sock.makefile("rb")
        settings, connection_window = None, 65535
        while True:
            frame_type, flags, stream_id, payload = read_frame(frames)
            if frame_type == SETTINGS and not flags & 0x1:
                assert settings is None and stream_id == 0
                settings = {int.from_bytes(payload[i:i + 2], "big"): int.from_bytes(payload[i + 2:i + 6], "big")
                            for i in range(0, len(payload), 6)}
            elif frame_type == WINDOW_UPDATE and stream_id == 0:
                connection_window += int.from_bytes(payload, "big") & 0x7FFFFFFF
            elif frame_type == SETTINGS:  # the acknowledgement of ours ends what the server says unasked
                break
    assert settings is not None
    assert settings[INITIAL_WINDOW_SIZE] == 1048576
    assert settings[MAX_HEADER_LIST_SIZE] == 16777216
    assert settings.get(MAX_FRAME_SIZE, 16384) == 16384
    assert MAX_CONCURRENT_STREAMS not in settings
    assert connection_window == 1048576


def test_curl_and_nghttp_get_what_an_http11_client_gets(service):
    http1 = exchange(request_bytes("GET", "/ping"))
    curl = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "-D", "-", f"{URL}/ping"],
                          capture_output=True, check=True, timeout=60).stdout
    head, body = curl.split(b"\r\n\r\n", 1)
    assert head.split(b"\r\n")[0].split() == [b"HTTP/2", b"200"]
    assert f"content-type: {UTF8}".encode() in head.split(b"\r\n")
    assert body == http1.body and len(body) == 64
    nghttp = subprocess.run(["nghttp", f"{URL}/ping"], capture_output=True, check=True, timeout=60).stdout
    assert nghttp == http1.body


def test_nghttp_sends_a_start_body(service, tmp_path):
    body_file = tmp_path / "body"
    body_file.write_text(START_BODY)
    outcome = {}
    for content_type in ("application/json", "text/plain"):
        outcome[content_type] = subprocess.run(
            ["nghttp", "-d", str(body_file), "-H", f"content-type: {content_type}", f"{URL}/start"],
            capture_output=True, check=True, timeout=60).stdout
    assert outcome["application/json"].startswith(REFUSAL_PREFIX)
    assert outcome["text/plain"] == b"The request's content-type is not supported"


def test_preface_trickled_one_octet_at_a_time(service):
    with H2Client(trickle_preface=True) as client:
        response = client.request("GET", "/ping")
    assert response.status == 200 and len(response.body) == 64


def test_start_over_http2_launches_the_program(service, test_child):
    body = json.dumps({"path": str(test_child), "arg": "over h2"}).encode()
    with H2Client() as client:
        stream_id = client.send_headers("POST", "/start", [JSON], end_stream=False)
        for i in range(0, len(body), 7):  # in many DATA frames
            client.send_body(stream_id, body[i:i + 7], end_stream=False)
        client.send_body(stream_id, b"")
        response = client.wait(stream_id)
    assert (response.status, response.header("content-type"), response.body) == (200, UTF8, b"")
    record = next(iter(service.wait_for_record(timeout=60).values()))
    assert record["argv"] == [str(test_child), "over h2"]


def test_a_stream_still_sending_its_body_holds_up_no_other(service):
    with H2Client() as client:
        slow = client.send_headers("POST", "/start", [JSON], end_stream=False)
        client.send_body(slow, START_BODY[:10], end_stream=False)
        for method, path, status in [("GET", "/ping", 200), ("POST", "/stop", 200), ("GET", "/abc", 405)]:
            response = client.request(method, path)
            assert response.status == status
        assert not client.responses[slow].ended
        client.send_body(slow, START_BODY[10:])
        response = client.wait(slow)
    assert response.status == 200 and response.body.startswith(REFUSAL_PREFIX)


def test_many_streams_open_at_once(service):
    count = 150  # more than the 100 a server commonly allows
    with H2Client() as client:
        client.wait_for_settings()
        streams = [client.send_headers("POST", "/start", [JSON], end_stream=False) for _ in range(count)]
        for stream_id in streams:
            client.send_body(stream_id, START_BODY[:5], end_stream=False)
        for stream_id in reversed(streams):
            client.send_body(stream_id, START_BODY[5:])
        responses = [client.wait(stream_id) for stream_id in streams]
    assert all(r.reset is None and r.status == 200 and r.body.startswith(REFUSAL_PREFIX) for r in responses)


def test_h2load_many_concurrent_requests(service):
    result = subprocess.run(["h2load", "-n", "400", "-c", "4", "-m", "50", f"{URL}/ping"],
                            capture_output=True, text=True, timeout=120)
    assert re.search(r"requests: 400 total, 400 started, 400 done, 400 succeeded, 0 failed", result.stdout), \
        result.stdout
    assert "status codes: 400 2xx" in result.stdout


def test_client_reset_before_the_body_ends_has_no_effect(service, test_child):
    with H2Client() as client:
        stream_id = client.send_headers("POST", "/start", [JSON], end_stream=False)
        client.send_body(stream_id, json.dumps({"path": str(test_child), "arg": "x"}), end_stream=False)
        client.conn.reset_stream(stream_id)
        client._flush()
        assert client.request("GET", "/ping").status == 200
        assert client.request("GET", "/logs").status == 200
    assert service.records() == {}


@pytest.mark.parametrize("size,status,body", [
    (LIMIT, 200, REFUSAL_PREFIX),
    (LIMIT + 1, 413, TOO_LARGE),
    (3 * LIMIT, 413, TOO_LARGE),
])
def test_body_bound(service, size, status, body):
    with H2Client() as client:
        response = client.request("POST", "/start", [JSON], START_BODY + " " * (size - len(START_BODY)))
        assert (response.status, response.header("content-type")) == (status, UTF8)
        assert response.body.startswith(body)
        # The connection's flow control still has room for a full body afterwards.
        again = client.request("POST", "/start", [JSON], START_BODY + " " * (LIMIT - len(START_BODY)))
        assert again.status == 200 and again.body.startswith(REFUSAL_PREFIX)


def test_request_trailers_end_the_body(service):
    with H2Client() as client:
        stream_id = client.send_headers("POST", "/start", [JSON], end_stream=False)
        client.send_body(stream_id, START_BODY, end_stream=False)
        client.conn.send_headers(stream_id, [("x-trailer", "t")], end_stream=True)
        client._flush()
        response = client.wait(stream_id)
    assert response.status == 200 and response.body.startswith(REFUSAL_PREFIX)


def test_response_larger_than_the_clients_window(service, test_child):
    line = b"L" * 1500 + b"\n"
    assert service.start(test_child, child_actions(("repeat", 100, line)))[2] == b""
    assert wait_until(lambda: service.logs().count(line) == 100, timeout=60)
    expected = service.logs()
    with H2Client() as client:
        response = client.request("GET", "/logs")
    assert len(expected) > 2 * 65535  # the client's window, which it opens as it reads
    assert (response.status, response.header("content-type"), response.body) == (200, "text/plain", expected)


@pytest.mark.parametrize("method,path,headers,status", [
    ("POST", "/start", [("content-type", "text/plain")], 415),
    ("POST", "/start", [("content-type", "*/*")], 415),
    ("PUT", "/start", [JSON], 405),
    ("GET", "/abc", [], 405),
    ("POST", "/stop", [], 200),
    ("GET", "/ping", [], 200),
])
def test_answered_without_the_body_when_no_route_reads_it(service, method, path, headers, status):
    with H2Client() as client:
        stream_id = client.send_headers(method, path, headers + [("expect", "100-continue")], end_stream=False)
        client.send_body(stream_id, b"0123456789", end_stream=False)  # and the body never ends
        response = client.wait(stream_id)
        assert (response.status, response.interim) == (status, [])
        assert client.request("GET", "/ping").status == 200


def test_continue_when_the_start_route_reads_the_body(service):
    with H2Client() as client:
        stream_id = client.send_headers("POST", "/start", [JSON, ("expect", "100-continue")], end_stream=False)
        assert client.wait_for_interim(stream_id) == [(":status", "100")]
        client.send_body(stream_id, START_BODY)
        response = client.wait(stream_id)
    assert response.status == 200 and response.body.startswith(REFUSAL_PREFIX)
