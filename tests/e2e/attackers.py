"""Clients that make the service hold what they can and give nothing back,
run as a process of their own (the suites run it as `nobody`):

    attackers.py KIND COUNT [ARG]

It opens COUNT connections of KIND, prints "ready N" (N: those it opened)
and holds them until its standard input closes, then prints "closed N"
(N: those the service had closed meanwhile) and exits. Kinds:

    idle            HTTP/1 connections that send nothing
    idle-h2         HTTP/2 connections: the preface and SETTINGS, nothing more
    heads           HTTP/1 connections that send ARG octets of a head (default
                    397,000) in header fields of 4 KiB, never its end
    trickle         HTTP/1 connections that send one octet of a head each,
                    round and round, ARG seconds (default 0.2) between octets
    stalled-logs    HTTP/2 connections with SETTINGS_INITIAL_WINDOW_SIZE = 0,
                    each asking GET /logs on ARG streams (default 16), never
                    opening a window
    queued-starts   HTTP/1 connections, each sending one whole POST /start
                    whose body (START_BODY_BYTES) decodes, then nothing more;
                    ARG seconds (default 0.02) between connections, so that
                    each is taken in before the next comes
    reset-starts    one HTTP/2 connection sending COUNT such starts in turn,
                    each reset (CANCEL) once its body is sent
    long-type-heads HTTP/1 connections, each sending the head of a POST
                    /start of ARG octets (default 405,000), most of them in
                    the Content-Type value, and never its body
    long-field-heads  the same with the long value in another field
    unread-logs     HTTP/1 connections, each asking GET /logs and reading
                    nothing; ARG seconds (default 0.1) between connections,
                    so that the log has changed and each holds a snapshot
                    of its own
    header-blocks   HTTP/2 connections: the preface, SETTINGS and a HEADERS
                    frame of one octet without END_HEADERS, never ended
    window-trickle  HTTP/2 connections with SETTINGS_INITIAL_WINDOW_SIZE = 0
                    asking GET /logs, the stream's window opened by one octet
                    on each connection in turn, ARG seconds (default 0.7)
                    apart; nothing is read
    fast-trickle    HTTP/1 connections that send ARG octets (default 1,100)
                    of a head that never ends, each second
    early-answer-data  HTTP/2 connections, each sending the HEADERS of a
                    POST /ping without END_STREAM (answered at once, 405),
                    then ARG octets of DATA (default 1,100) every 0.5 s,
                    never ending the stream
"""
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.errors  # noqa: E402
import h2.exceptions  # noqa: E402
import h2.settings  # noqa: E402

from wire import HOST, LOCAL_AUTHORITY, PORT, PREFACE, H2Client, request_bytes  # noqa: E402

FIELD_BYTES = 4096
START_BODY_BYTES = 1000000
SEND_PATIENCE = 5.0  # seconds a blocked send waits while the service makes room


def start_body():
    """A start body near the bound that decodes: its "arg" is most of it."""
    fixed = len(json.dumps({"path": "/nowhere", "arg": ""}))
    return json.dumps({"path": "/nowhere", "arg": "a" * (START_BODY_BYTES - fixed)}).encode()


def long_start_head(size, in_content_type):
    """A POST /start head of `size` octets, its long value in Content-Type
    (a media type parameter the start route accepts) or in another field."""
    head = f"POST /start HTTP/1.1\r\nHost: {LOCAL_AUTHORITY}\r\nContent-Length: 100\r\n".encode()
    fill = b"v" * (size - len(head) - 48)
    if in_content_type:
        head += b"Content-Type: application/json; p=" + fill + b"\r\n"
    else:
        head += b"Content-Type: application/json\r\nX-Fill: " + fill + b"\r\n"
    return head + b"\r\n"


def connect():
    sock = socket.create_connection((HOST, PORT), timeout=30)
    sock.setblocking(False)
    return sock


def send_all(sock, data, timeout=None):
    sock.setblocking(True)
    if timeout is not None:
        sock.settimeout(timeout)
    try:
        sock.sendall(data)
    finally:
        sock.setblocking(False)


def unfinished_head(size):
    head = bytearray(f"GET /ping HTTP/1.1\r\nHost: {LOCAL_AUTHORITY}\r\n".encode())
    field_number = 0
    while len(head) < size:
        value = b"v" * min(FIELD_BYTES, max(1, size - len(head) - 16))
        head += b"x-fill-%d: " % field_number + value + b"\r\n"
        field_number += 1
    return bytes(head)


def stalled_logs_bytes(streams):
    config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
    conn = h2.connection.H2Connection(config=config)
    conn.local_settings = h2.settings.Settings(client=True, initial_values={
        h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    conn.initiate_connection()
    for _ in range(streams):
        stream_id = conn.get_next_available_stream_id()
        conn.send_headers(stream_id, [(":method", "GET"), (":path", "/logs"), (":scheme", "http"),
                                      (":authority", LOCAL_AUTHORITY)], end_stream=True)
    return conn.data_to_send()


def header_block_bytes():
    """Preface, SETTINGS, and HEADERS on stream 1 whose block goes on in a
    CONTINUATION that never comes (":method: GET", one octet of HPACK)."""
    settings = (0).to_bytes(3, "big") + bytes([4, 0]) + (0).to_bytes(4, "big")
    headers = (1).to_bytes(3, "big") + bytes([1, 1]) + (1).to_bytes(4, "big") + b"\x82"
    return PREFACE + settings + headers


def early_answer_bytes():
    """Preface, SETTINGS, HEADERS of POST /ping on stream 1 without END_STREAM."""
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "POST"), (":path", "/ping"), (":scheme", "http"),
                          (":authority", LOCAL_AUTHORITY)], end_stream=False)
    return conn.data_to_send()


def data_frame(stream_id, size):
    return size.to_bytes(3, "big") + bytes([0, 0]) + stream_id.to_bytes(4, "big") + b"d" * size


def window_update(stream_id, increment):
    return (4).to_bytes(3, "big") + bytes([8, 0]) + stream_id.to_bytes(4, "big") + increment.to_bytes(4, "big")


def reset_starts(count):
    """One HTTP/2 connection: `count` starts, each reset after its body."""
    body = start_body()
    client = H2Client()
    try:
        for _ in range(count):
            stream_id = client.send_headers("POST", "/start", [("content-type", "application/json")],
                                            end_stream=False)
            client.send_body(stream_id, body, end_stream=True)
            client.conn.reset_stream(stream_id, h2.errors.ErrorCodes.CANCEL)
            client._flush()
        client.ping()  # the service has taken in every reset
    except (OSError, EOFError, h2.exceptions.ProtocolError):
        pass  # closed by the service
    client.sock.setblocking(False)
    return [client.sock]


def open_connections(kind, count, arg):
    if kind == "reset-starts":
        return reset_starts(count)
    socks = []
    head = unfinished_head(int(arg or 397000)) if kind == "heads" else None
    if kind == "queued-starts":
        head = request_bytes("POST", "/start", [("Content-Type", "application/json")], start_body())
    elif kind in ("long-type-heads", "long-field-heads"):
        head = long_start_head(int(arg or 405000), kind == "long-type-heads")
    elif kind == "unread-logs":
        head = request_bytes("GET", "/logs")
    elif kind == "header-blocks":
        head = header_block_bytes()
    elif kind == "early-answer-data":
        head = early_answer_bytes()
    elif kind == "fast-trickle":
        head = unfinished_head(0)  # the request line and Host, the rest trickled
    patience = SEND_PATIENCE if kind != "heads" else None
    pause = float(arg or 0.02) if kind == "queued-starts" else 0
    if kind == "unread-logs":
        pause = float(arg or 0.1)
    logs = stalled_logs_bytes(int(arg or 16)) if kind == "stalled-logs" else None
    if kind == "window-trickle":
        logs = stalled_logs_bytes(1)
    settings_only = None
    if kind == "idle-h2":
        conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        settings_only = conn.data_to_send()
        assert settings_only.startswith(PREFACE)
    for _ in range(count):
        try:
            sock = connect()
        except OSError:
            break
        try:
            if head is not None:
                send_all(sock, head, patience)
            elif logs is not None:
                send_all(sock, logs)
            elif settings_only is not None:
                send_all(sock, settings_only)
        except OSError:
            pass  # closed by the service already
        socks.append(sock)
        if pause:
            time.sleep(pause)
    return socks


def trickle(socks, interval, stop):
    """One octet of a head per connection, round and round."""
    head = unfinished_head(397000)
    sent = [0] * len(socks)
    while not stop.is_set():
        for i, sock in enumerate(socks):
            if stop.is_set():
                return
            try:
                sock.send(head[sent[i]:sent[i] + 1])
                sent[i] += 1
            except OSError:
                pass
        stop.wait(interval)


def send_each(socks, data, stop):
    """`data` on each connection in turn, not waiting for any."""
    for sock in socks:
        if stop.is_set():
            return
        try:
            sock.send(data)
        except OSError:
            pass


def trickle_fast(socks, octets, stop):
    """`octets` more of a head each second on every connection, never its end."""
    field = 0
    while not stop.is_set():
        line = b"x-fill-%d: " % field
        send_each(socks, line + b"v" * max(1, octets - len(line) - 2) + b"\r\n", stop)
        field += 1
        stop.wait(1.0)


def send_data(socks, octets, stop):
    """`octets` of DATA on stream 1 of every connection, every 0.5 s."""
    frame = data_frame(1, octets)
    while not stop.is_set():
        send_each(socks, frame, stop)
        stop.wait(0.5)


def open_windows(socks, interval, stop):
    """One more octet of each /logs answer, on each connection in turn."""
    frame = window_update(1, 1)
    while not stop.is_set():
        for sock in socks:
            if stop.is_set():
                return
            try:
                sock.send(frame)
            except OSError:
                pass
        stop.wait(interval)


def closed_by_service(sock):
    """True once the service has ended the connection (end of stream or reset)."""
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def main():
    kind, count = sys.argv[1], int(sys.argv[2])
    arg = sys.argv[3] if len(sys.argv) > 3 else None
    socks = open_connections(kind, count, arg)
    stop = threading.Event()
    worker = None
    if kind == "trickle":
        worker = threading.Thread(target=trickle, args=(socks, float(arg or 0.2), stop), daemon=True)
        worker.start()
    elif kind == "window-trickle":
        worker = threading.Thread(target=open_windows, args=(socks, float(arg or 0.7), stop), daemon=True)
        worker.start()
    elif kind in ("fast-trickle", "early-answer-data"):
        target = trickle_fast if kind == "fast-trickle" else send_data
        worker = threading.Thread(target=target, args=(socks, int(arg or 1100), stop), daemon=True)
        worker.start()
    print(f"ready {len(socks)}", flush=True)
    sys.stdin.read()
    stop.set()
    if worker:
        worker.join()
    print(f"closed {sum(closed_by_service(sock) for sock in socks)}", flush=True)
    for sock in socks:
        sock.close()


if __name__ == "__main__":
    main()
