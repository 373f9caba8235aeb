"""Clients that flood the service with frames that move no request on, run
as a process of their own (the suites and bench/flood.py run it as `nobody`):

    floods.py KIND CONNECTIONS SECONDS [reconnect]

It opens CONNECTIONS connections, prints "ready", and on each sends KIND
frames as fast as the service takes them, reading whatever comes back,
until the service closes it or SECONDS pass; with "reconnect", a connection
the service closed is opened again at once, until SECONDS pass. It then
prints one JSON line per connection opened: the GOAWAY error code it got (or null), whether the service
closed it, how many frames it sent, and how long it lasted past the point
where it had sent more than a well-behaved client's budget would allow
(BUDGET_BURST frames plus BUDGET_RATE a second; null when it never got
there). Kinds:

    ping            PING frames, no more than IN_FLIGHT of them unanswered
                    (a flooder that reads its acknowledgements as they come,
                    so that nghttp2's bound on queued ones never applies)
    settings        empty SETTINGS frames, paced the same way
    empty-data      empty DATA frames on an open POST /start stream
    window-update   WINDOW_UPDATE frames of one octet on the connection
    rapid-reset     GET /ping streams, each reset (CANCEL) as it is opened
    continuation    header blocks of nine frames, HEADERS then CONTINUATION
                    frames full of one-octet references to a 4,000-octet
                    entry of the header table
    huffman         header blocks whose values are Huffman-coded and then
                    repeated by one-octet references, far past the head bound
    http1-pipeline  HTTP/1.1 GET /ping requests, pipelined, responses unread
                    until the end
"""
import json
import os
import socket
import struct
import sys
import threading
import time

HOST, PORT = "127.0.0.1", 47890
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
AUTHORITY = b"127.0.0.1:47890"
# The service's budget of frames that carry no progress (frame_budget.h).
BUDGET_BURST, BUDGET_RATE = 1000, 100
OVERSIZED_BLOCK_FRAMES = 400  # what a header block past the head bound costs (the first on a connection nothing)
FRAME_KINDS = ("ping", "settings", "empty-data", "window-update", "rapid-reset", "continuation", "huffman")
KINDS = FRAME_KINDS + ("http1-pipeline",)

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS = 0x1, 0x4
CANCEL = 0x8


def frame(frame_type, flags, stream_id, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([frame_type, flags]) + struct.pack(">I", stream_id) + payload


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


def literal(name, value, indexed=False, huffman_value=None):
    """A header field with a new name: added to the header table when
    `indexed`; its value Huffman-coded when `huffman_value` (the coded
    octets) is given."""
    head = b"\x40" if indexed else b"\x00"
    coded = hpack_integer(len(huffman_value), 7, 0x80) + huffman_value if huffman_value is not None \
        else hpack_integer(len(value), 7) + value
    return head + hpack_integer(len(name), 7) + name + coded


REQUEST = literal(b":method", b"GET") + literal(b":path", b"/ping") + literal(b":scheme", b"http") + \
    literal(b":authority", AUTHORITY)
START = literal(b":method", b"POST") + literal(b":path", b"/start") + literal(b":scheme", b"http") + \
    literal(b":authority", AUTHORITY) + literal(b"content-type", b"application/json")
# The Huffman code of "0" is 00000 (5 bits): a value of zeros decodes to 8/5 of its size.
HUFFMAN_ZEROS = b"\x00" * 2500  # 4,000 decoded octets
NEWEST_ENTRY = b"\xbe"          # index 62: the last field added to the header table
FULL = 16384
ACKED_BATCH, IN_FLIGHT = 256, 512  # PING and SETTINGS frames sent at a time, and left unanswered at most


def header_block_frames(stream_id, fragments):
    """HEADERS then CONTINUATION frames, one per fragment, END_HEADERS on the last."""
    out = b""
    for i, fragment in enumerate(fragments):
        flags = END_HEADERS if i == len(fragments) - 1 else 0
        out += frame(HEADERS if i == 0 else CONTINUATION, flags | (END_STREAM if i == 0 else 0), stream_id, fragment)
    return out


class Kind:
    """What one connection of a kind sends: `opening` once, then `batch(n)`
    again and again; `budgeted` frames of each batch count against the budget."""

    def __init__(self, kind):
        self.kind = kind
        self.next_stream = 1
        self.opening = PREFACE + frame(SETTINGS, 0, 0)
        self.budgeted = 0
        self.acked = kind in ("ping", "settings")
        if kind == "ping":
            self.chunk, self.budgeted = frame(PING, 0, 0, b"flooding") * ACKED_BATCH, ACKED_BATCH
        elif kind == "settings":
            self.chunk, self.budgeted = frame(SETTINGS, 0, 0) * ACKED_BATCH, ACKED_BATCH
        elif kind == "empty-data":
            self.opening += frame(HEADERS, END_HEADERS, 1, START)
            self.chunk, self.budgeted = frame(DATA, 0, 1) * 4096, 4096
        elif kind == "window-update":
            self.chunk, self.budgeted = frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1)) * 4096, 4096
        elif kind == "continuation":
            self.opening += header_block_frames(1, [REQUEST + literal(b"x-big", b"v" * 4000, indexed=True)])
            self.next_stream = 3
        elif kind == "huffman":
            self.next_stream = 1
        elif kind == "http1-pipeline":
            self.opening = b""
            self.chunk = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 1024
        else:
            assert kind == "rapid-reset", kind

    def batch(self):
        """(octets, frames that cost the budget)."""
        if self.kind == "rapid-reset":
            out = []
            for _ in range(512):
                stream = self.next_stream
                self.next_stream += 2
                out.append(frame(HEADERS, END_HEADERS | END_STREAM, stream, REQUEST) +
                           frame(RST_STREAM, 0, stream, struct.pack(">I", CANCEL)))
            return b"".join(out), 512
        if self.kind == "continuation":
            stream = self.next_stream
            self.next_stream += 2
            return header_block_frames(stream, [REQUEST] + [NEWEST_ENTRY * FULL] * 8), OVERSIZED_BLOCK_FRAMES
        if self.kind == "huffman":
            # A Huffman-coded value added to the table, then repeated by
            # reference: one request whose header list is far past the head
            # bound, in two frames.
            stream = self.next_stream
            self.next_stream += 2
            block = REQUEST + literal(b"x-h", None, indexed=True, huffman_value=HUFFMAN_ZEROS)
            return header_block_frames(stream, [block, NEWEST_ENTRY * 200]), OVERSIZED_BLOCK_FRAMES
        return self.chunk, self.budgeted


class Flooder:
    def __init__(self, kind, deadline):
        self.kind = Kind(kind)
        self.deadline = deadline
        self.sock = socket.create_connection((HOST, PORT))
        self.goaway = None
        self.closed = False
        self.frames = 0
        self.acks = 0
        self.acks_seen = threading.Condition()
        self.crossed = None  # when the frames sent passed what the budget allows
        self.ended = None    # when the service's close was seen
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.sender = threading.Thread(target=self.send, daemon=True)

    def start(self):
        self.began = time.monotonic()
        self.reader.start()
        self.sender.start()

    def send(self):
        try:
            self.sock.sendall(self.kind.opening)
            while time.monotonic() < self.deadline and self.ended is None:
                octets, budgeted = self.kind.batch()
                if self.kind.acked:
                    with self.acks_seen:
                        self.acks_seen.wait_for(lambda: self.frames - self.acks <= IN_FLIGHT - budgeted
                                                or self.ended is not None, timeout=1.0)
                self.sock.sendall(octets)
                self.frames += budgeted
                now = time.monotonic()
                if self.crossed is None and self.frames > BUDGET_BURST + BUDGET_RATE * (now - self.began):
                    self.crossed = now
        except OSError:
            pass

    def read(self):
        buffer = b""
        self.sock.settimeout(1.0)
        while True:
            try:
                data = self.sock.recv(262144)
            except socket.timeout:
                if time.monotonic() > self.deadline:
                    return
                continue
            except OSError:
                data = b""
            if not data:
                self.closed = True
                with self.acks_seen:
                    self.ended = time.monotonic()
                    self.acks_seen.notify()
                return
            if self.kind.kind == "http1-pipeline":
                continue
            buffer += data
            while len(buffer) >= 9:
                length = int.from_bytes(buffer[:3], "big")
                if len(buffer) < 9 + length:
                    break
                if buffer[3] == GOAWAY and self.goaway is None:
                    self.goaway = int.from_bytes(buffer[13:17], "big")
                if buffer[3] in (PING, SETTINGS) and buffer[4] & 0x1:
                    with self.acks_seen:
                        self.acks += 1
                        self.acks_seen.notify()
                buffer = buffer[9 + length:]

    def result(self):
        lasted = None
        if self.crossed is not None:
            lasted = (self.ended if self.ended is not None else time.monotonic()) - self.crossed
        return {"goaway": self.goaway, "closed": self.closed, "frames": self.frames,
                "lasted_after_budget": lasted}


def slot(flooder, deadline, reconnect, results):
    """One connection after another in one place, while `reconnect` and time is left."""
    while True:
        flooder.start()
        flooder.sender.join()
        flooder.reader.join(max(0.0, deadline - time.monotonic()) + 2)
        flooder.sock.close()
        results.append(flooder.result())
        if not reconnect or time.monotonic() >= deadline:
            return
        try:
            flooder = Flooder(flooder.kind.kind, deadline)
        except OSError:
            return


def run(kind, connections, seconds, reconnect=False):
    deadline = time.monotonic() + seconds
    flooders = [Flooder(kind, deadline) for _ in range(connections)]
    print("ready", flush=True)
    results = []
    slots = [threading.Thread(target=slot, args=(flooder, deadline, reconnect, results)) for flooder in flooders]
    for thread in slots:
        thread.start()
    for thread in slots:
        thread.join()
    return results


def main():
    kind, connections, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    reconnect = sys.argv[4:] == ["reconnect"]
    assert kind in KINDS, kind
    for result in run(kind, connections, seconds, reconnect):
        print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
