"""HTTP/2 frames written and read by hand, for what python3-h2 will not do:
header blocks that break the rules, bodies sent only as far as the windows
allow without waiting for more, and long runs of requests at full speed."""
import select
import socket
import struct

import hpack

from wire import DEADLINE, HOST, PORT, PREFACE

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
MAX_WINDOW = 2**31 - 1
NO_ERROR, PROTOCOL_ERROR, FLOW_CONTROL_ERROR, FRAME_SIZE_ERROR, REFUSED_STREAM, COMPRESSION_ERROR = 0, 1, 3, 6, 7, 9


def frame(frame_type, flags, stream_id, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([frame_type, flags]) + struct.pack(">I", stream_id) + payload


def settings(**values):
    ids = {"initial_window_size": SETTINGS_INITIAL_WINDOW_SIZE}
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", ids[k], v) for k, v in values.items()))


def window_update(stream_id, increment):
    return frame(WINDOW_UPDATE, 0, stream_id, struct.pack(">I", increment))


def request_headers(method, path, extra=()):
    return [(":method", method), (":path", path), (":scheme", "http"), (":authority", f"{HOST}:{PORT}")] + list(extra)


def static_get(path):
    """A header block for GET `path` that uses no dynamic table, so the same
    octets can be sent for every request: :method GET and :scheme http by
    static index, :path and :authority as literals never indexed."""
    authority = f"{HOST}:{PORT}".encode()
    path = path.encode()
    return bytes([0x82, 0x86, 0x14, len(path)]) + path + bytes([0x11, len(authority)]) + authority


class RawH2:
    """One prior-knowledge connection: frames go out as given; frames that
    come in are parsed from a buffer, with the connection's send window kept
    up to date and the server's SETTINGS acknowledged."""

    def __init__(self, timeout=DEADLINE, first=None):
        self.sock = socket.create_connection((HOST, PORT), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout = timeout
        self.encoder = hpack.Encoder()
        self.buffer = bytearray()
        self.window = 65535  # what this side may still send on the connection
        self.goaway = None  # (last stream id, error code)
        self.closed = False
        self.sock.sendall(PREFACE + (first if first is not None else frame(SETTINGS, 0, 0)))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def send(self, *frames):
        self.sock.sendall(b"".join(frames))

    def encode(self, headers):
        return self.encoder.encode(headers)

    def _fill(self, timeout):
        """Reads once, waiting at most `timeout`; False when nothing came."""
        if self.closed:
            raise EOFError("connection closed by the server")
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return False
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
            raise EOFError("connection closed by the server")
        self.buffer += data
        return True

    def _take(self):
        if len(self.buffer) < 9:
            return None
        length = int.from_bytes(self.buffer[:3], "big")
        if len(self.buffer) < 9 + length:
            return None
        frame_type, flags = self.buffer[3], self.buffer[4]
        stream_id = struct.unpack(">I", self.buffer[5:9])[0] & 0x7FFFFFFF
        payload = bytes(self.buffer[9:9 + length])
        del self.buffer[:9 + length]
        if frame_type == WINDOW_UPDATE and stream_id == 0:
            self.window += struct.unpack(">I", payload)[0] & 0x7FFFFFFF
        elif frame_type == SETTINGS and not flags & ACK:
            try:
                self.send(frame(SETTINGS, ACK, 0))
            except (BrokenPipeError, ConnectionResetError):
                pass  # the server has already ended the connection; what it sent is still read
        elif frame_type == GOAWAY:
            self.goaway = struct.unpack(">II", payload[:8])
        return frame_type, flags, stream_id, payload

    def next_frame(self, timeout=None):
        """The next frame; EOFError once the server has closed, TimeoutError
        when nothing comes for `timeout` seconds."""
        while True:
            found = self._take()
            if found:
                return found
            if not self._fill(self.timeout if timeout is None else timeout):
                raise TimeoutError("no frame from the server")

    def poll(self, timeout=0.0):
        """The frames that have arrived, waiting at most `timeout` for the first."""
        frames = []
        try:
            if self._fill(timeout):
                while self._fill(0):
                    pass
        except EOFError:
            pass
        while (found := self._take()) is not None:
            frames.append(found)
        return frames

    def frames_until_close(self, timeout=None):
        """Every frame up to the server's close; ('open',) last when the
        connection is still open after `timeout` seconds of silence."""
        frames = []
        while True:
            try:
                frames.append(self.next_frame(timeout))
            except EOFError:
                return frames
            except TimeoutError:
                return frames + [("open",)]
