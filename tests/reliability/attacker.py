#!/usr/bin/python3
"""Clients that make the service hold much for little, run as the account
given to them (the suite runs them as nobody): each makes its attack, prints
one JSON line of what it saw, and holds its connections until its standard
input closes.

  attacker.py header-table CONNECTIONS STREAMS
      per connection, STREAMS requests one after the other, each one HEADERS
      and CONTINUATION frames (the most the server takes) that put a 4,000-byte
      sec-fetch-site into the header table, then refer to it with 1-octet
      references to the end of the block: some 580 MB of header list on
      147 KB of wire. Seen: the status of each stream.
  stalled-logs CONNECTIONS STREAMS [open]
      per connection, STREAMS GET /logs with SETTINGS_INITIAL_WINDOW_SIZE 0,
      or, with "open", with every window opened wide and the socket never
      read. Seen: how many response heads came back.
  unread-logs CONNECTIONS
      HTTP/1.1 connections with a small receive buffer, each sending
      GET /logs and never reading the answer.
"""
import json
import socket
import sys
from pathlib import Path

import hpack

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "e2e")]

from rawh2 import (CONTINUATION, END_HEADERS, END_STREAM, HEADERS, MAX_WINDOW, RawH2,  # noqa: E402
                   frame, settings, static_get, window_update)
from wire import HOST, PORT, request_bytes  # noqa: E402

MAX_FRAME = 16384
MAX_CONTINUATIONS = 8  # more, and the library ends the connection
TABLE_VALUE = 4000     # name + value + 32 fits the 4,096-octet header table


def hpack_integer(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    return bytes(out + [value])


def header_table_block():
    """GET /ping, a sec-fetch-site literal added to the header table (entry
    62), then references to it up to the size of HEADERS plus the most
    CONTINUATION frames."""
    name, value = b"sec-fetch-site", b"x" * TABLE_VALUE
    define = b"\x40" + hpack_integer(len(name), 7) + name + hpack_integer(len(value), 7) + value
    head = static_get("/ping") + define
    return head + bytes([0x80 | 62]) * ((1 + MAX_CONTINUATIONS) * MAX_FRAME - len(head))


def header_frames(block, stream_id):
    pieces = [block[i:i + MAX_FRAME] for i in range(0, len(block), MAX_FRAME)]
    return b"".join(
        frame(HEADERS if i == 0 else CONTINUATION,
              (END_STREAM if i == 0 else 0) | (END_HEADERS if i == len(pieces) - 1 else 0), stream_id, piece)
        for i, piece in enumerate(pieces))


def status_of(conn, decoder, stream_id):
    """The :status of the response on `stream_id`, or what ended the stream
    instead. Every header block is decoded, to keep the table in step."""
    while True:
        frame_type, _, got, payload = conn.next_frame()
        fields = dict(decoder.decode(payload)) if frame_type == HEADERS else None
        if got != stream_id:
            continue
        if frame_type != HEADERS:
            return f"frame {frame_type}"
        return int(fields[b":status"] if b":status" in fields else fields[":status"])


def header_table(connections, streams):
    held, seen = [], []
    block = header_table_block()
    for _ in range(connections):
        conn = RawH2(timeout=120)
        decoder = hpack.Decoder()
        held.append(conn)
        for n in range(streams):
            stream_id = 2 * n + 1
            conn.send(header_frames(block, stream_id))
            seen.append(status_of(conn, decoder, stream_id))
        # The connection goes on: a plain request after the attack.
        after = 2 * streams + 1
        conn.send(frame(HEADERS, END_HEADERS | END_STREAM, after, static_get("/ping")))
        seen.append(status_of(conn, decoder, after))
    return held, {"statuses": seen}


def stalled_logs(connections, streams, open_windows=False):
    held, heads = [], 0
    block = static_get("/logs")
    for _ in range(connections):
        if open_windows:
            conn = RawH2(timeout=120, first=settings(initial_window_size=MAX_WINDOW))
            conn.send(window_update(0, MAX_WINDOW - 65535))
        else:
            conn = RawH2(timeout=120, first=settings(initial_window_size=0))
        held.append(conn)
        conn.send(*(frame(HEADERS, END_HEADERS | END_STREAM, 2 * n + 1, block) for n in range(streams)))
        if open_windows:
            continue  # never read: the server has only the socket's buffers
        while heads < streams * len(held):
            if conn.next_frame()[0] == HEADERS:
                heads += 1
    return held, {"heads": heads}


def unread_logs(connections):
    held = []
    for _ in range(connections):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect((HOST, PORT))
        sock.sendall(request_bytes("GET", "/logs"))
        held.append(sock)
    return held, {"connections": len(held)}


def main(argv):
    kind, *args = argv
    if kind == "header-table":
        held, seen = header_table(int(args[0]), int(args[1]))
    elif kind == "stalled-logs":
        held, seen = stalled_logs(int(args[0]), int(args[1]), args[2:] == ["open"])
    elif kind == "unread-logs":
        held, seen = unread_logs(int(args[0]))
    else:
        raise SystemExit(f"unknown attack {kind}")
    print(json.dumps(seen), flush=True)
    sys.stdin.read()  # held until the test lets go
    for conn in held:
        conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
