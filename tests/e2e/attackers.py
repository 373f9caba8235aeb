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
"""
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.settings  # noqa: E402

from wire import HOST, LOCAL_AUTHORITY, PORT, PREFACE  # noqa: E402

FIELD_BYTES = 4096


def connect():
    sock = socket.create_connection((HOST, PORT), timeout=30)
    sock.setblocking(False)
    return sock


def send_all(sock, data):
    sock.setblocking(True)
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


def open_connections(kind, count, arg):
    socks = []
    head = unfinished_head(int(arg or 397000)) if kind == "heads" else None
    logs = stalled_logs_bytes(int(arg or 16)) if kind == "stalled-logs" else None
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
                send_all(sock, head)
            elif logs is not None:
                send_all(sock, logs)
            elif settings_only is not None:
                send_all(sock, settings_only)
        except OSError:
            pass  # closed by the service already
        socks.append(sock)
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
