"""Clients for the suites that must see what goes over the wire.

RawConnection speaks HTTP/1 over a plain socket and hands back each response
exactly as sent (status line, header fields in their own letter case, body).
H2Client drives python3-h2 over a socket, so streams, frames and flow control
can be arranged by hand. Every wait has a generous deadline: a server that
never answers fails the test instead of hanging it.
"""
import socket
import struct
from dataclasses import dataclass, field

import h2.config
import h2.connection
import h2.events
import h2.exceptions

HOST = "127.0.0.1"
PORT = 47890
DEADLINE = 30.0


@dataclass
class Http1Response:
    version: str
    status: int
    reason: str
    fields: list  # [(name, value)] as sent, names in their own letter case
    body: bytes = b""

    def header(self, name):
        """The one value of the field `name` (None when absent); fails on repeats."""
        values = [v for n, v in self.fields if n.lower() == name.lower()]
        assert len(values) <= 1, f"{name} sent {len(values)} times"
        return values[0] if values else None

    @property
    def names(self):
        return [n for n, _ in self.fields]


class RawConnection:
    def __init__(self, host=HOST, port=PORT, timeout=DEADLINE):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data.encode("latin-1") if isinstance(data, str) else data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed by the server")
        self.buffer += chunk

    def _take(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_head(self):
        """The next response head, an interim one included; the body is left unread."""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        version, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        fields = []
        for line in lines[1:]:
            name, value = line.split(":", 1)
            fields.append((name, value.strip(" \t")))
        return Http1Response(version, int(status), reason, fields)

    def read_response(self, method="GET"):
        """The next response with its body (interim responses are returned as they come)."""
        response = self.read_head()
        if response.status < 200 or method == "HEAD":
            return response
        length = response.header("content-length")
        if length is None:
            response.body = self.read_until_close()
        else:
            response.body = self._take(int(length))
        return response

    def read_until_close(self):
        """Everything the server still sends, up to its end of the stream."""
        while True:
            try:
                self._fill()
            except EOFError:
                data, self.buffer = self.buffer, b""
                return data

    def closed_by_server(self):
        """True when the server ends the stream with nothing more sent."""
        try:
            return self.read_until_close() == b""
        except ConnectionResetError:
            return True


LOCAL_AUTHORITY = f"{HOST}:{PORT}"


def request_bytes(method, target, headers=(), body=b"", version="HTTP/1.1", host=LOCAL_AUTHORITY):
    """One request as bytes; `headers` are (name, value) pairs sent as given,
    after a Host field with `host` (none when `host` is None).

    A body gets a content-length unless the headers frame it themselves."""
    if isinstance(body, str):
        body = body.encode()
    lines = [f"{method} {target} {version}"] + ([f"Host: {host}"] if host is not None else [])
    lines += [f"{n}: {v}" for n, v in headers]
    framed = {n.lower() for n, _ in headers} & {"content-length", "transfer-encoding"}
    if body and not framed:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def exchange(data, method="GET"):
    """Sends `data` on a fresh connection and reads one response."""
    with RawConnection() as conn:
        conn.send(data)
        return conn.read_response(method)


# HTTP/2 ---------------------------------------------------------------------

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def read_frame(sock_file):
    """(type, flags, stream id, payload) of the next raw frame."""
    header = sock_file.read(9)
    if len(header) < 9:
        raise EOFError("connection closed by the server")
    length = int.from_bytes(header[:3], "big")
    frame_type, flags = header[3], header[4]
    stream_id = struct.unpack(">I", header[5:9])[0] & 0x7FFFFFFF
    return frame_type, flags, stream_id, sock_file.read(length)


@dataclass
class H2Response:
    headers: list = field(default_factory=list)  # [(name, value)] of the final response
    interim: list = field(default_factory=list)  # the header lists of 1xx responses
    body: bytes = b""
    ended: bool = False
    reset: object = None  # the error code of a RST_STREAM

    @property
    def status(self):
        return int(self.header(":status"))

    def header(self, name):
        values = [v for n, v in self.headers if n == name]
        assert len(values) <= 1, f"{name} sent {len(values)} times"
        return values[0] if values else None


class H2Client:
    """A prior-knowledge HTTP/2 client connection."""

    def __init__(self, host=HOST, port=PORT, trickle_preface=False):
        self.sock = socket.create_connection((host, port), timeout=DEADLINE)
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        self.responses = {}
        self.remote_settings_seen = False
        self.terminated = None
        self.ping_acks = 0
        if trickle_preface:
            for octet in self.conn.data_to_send(len(PREFACE)):
                self.sock.sendall(bytes([octet]))
        self._flush()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def _flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self):
        """Reads once from the socket and takes in what arrived."""
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed by the server")
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                self.responses[event.stream_id].headers = list(event.headers)
            elif isinstance(event, h2.events.InformationalResponseReceived):
                self.responses[event.stream_id].interim.append(list(event.headers))
            elif isinstance(event, h2.events.DataReceived):
                self.responses[event.stream_id].body += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.responses[event.stream_id].ended = True
            elif isinstance(event, h2.events.StreamReset):
                if event.stream_id in self.responses:
                    self.responses[event.stream_id].reset = event.error_code
            elif isinstance(event, h2.events.RemoteSettingsChanged):
                self.remote_settings_seen = True
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.terminated = event
            elif isinstance(event, h2.events.PingAckReceived):
                self.ping_acks += 1
        self._flush()

    def ping(self):
        """A PING round trip: the server has taken in everything sent before
        it, and whatever it sent in return has been received."""
        acks = self.ping_acks
        self.conn.ping(b"in order")
        self._flush()
        while self.ping_acks == acks:
            self.pump()

    def wait_for_settings(self):
        while not self.remote_settings_seen:
            self.pump()

    def send_headers(self, method, path, headers=(), end_stream=True, authority=LOCAL_AUTHORITY):
        """Opens a stream; ":authority" is `authority` (left out when None)."""
        stream_id = self.conn.get_next_available_stream_id()
        all_headers = [(":method", method), (":path", path), (":scheme", "http")]
        all_headers += [(":authority", authority)] if authority is not None else []
        all_headers += list(headers)
        self.responses[stream_id] = H2Response()
        self.conn.send_headers(stream_id, all_headers, end_stream=end_stream)
        self._flush()
        return stream_id

    def send_body(self, stream_id, data, end_stream=True):
        """Sends `data` as the flow-control windows allow, waiting for them to
        open, until the server has answered or reset the stream."""
        if isinstance(data, str):
            data = data.encode()
        response = self.responses[stream_id]
        try:
            while data and not (response.ended or response.reset is not None):
                window = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)
                if window == 0:
                    self.pump()
                    continue
                self.conn.send_data(stream_id, data[:window])
                data = data[window:]
                self._flush()
            if end_stream and not (response.ended or response.reset is not None):
                self.conn.end_stream(stream_id)
                self._flush()
        except h2.exceptions.StreamClosedError:
            pass  # the server is done with the stream

    def wait_for_interim(self, stream_id):
        """The first 1xx response of `stream_id`; None when the final one comes first."""
        response = self.responses[stream_id]
        while not (response.interim or response.headers or response.reset is not None):
            self.pump()
        return response.interim[0] if response.interim else None

    def wait(self, stream_id):
        """The response of `stream_id`, once the server has ended or reset the stream."""
        response = self.responses[stream_id]
        while not (response.ended or response.reset is not None):
            self.pump()
        return response

    def request(self, method, path, headers=(), body=None, authority=LOCAL_AUTHORITY):
        stream_id = self.send_headers(method, path, headers, end_stream=body is None, authority=authority)
        if body is not None:
            self.send_body(stream_id, body)
        return self.wait(stream_id)
