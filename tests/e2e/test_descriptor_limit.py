"""Out of descriptors: the service closes the connection longest without
progress (a request answered, or octets at kMinProgressRate; an unfinished
head or not) to take the new one. Only when every connection's answer is
being read does it pause between tries instead of spinning, serving the
connections it has, and take the waiting ones once descriptors are free
again."""
import os
import socket
import threading
import time

import h2.config
import h2.connection
import pytest

from conftest import child_actions, wait_until
from pressure import Attack, limit_descriptors, open_descriptors, ping_once
from wire import LOCAL_AUTHORITY, PREFACE, RawConnection, exchange, read_frame, request_bytes

LIMIT = 64  # RLIMIT_NOFILE of the service, soft and hard
PING = request_bytes("GET", "/ping")
READ_STEP = 2048  # octets of a logs answer read every 0.2 s: 10 KiB/s, above kMinProgressRate
LOG_LINE = b"a line of the log " * 100  # 100 of them: more than a reader reads in the test


def cpu_ticks(pid):
    """User and system time of the whole process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def served(conn):
    conn.send(PING)
    response = conn.read_response()
    return response.status == 200 and len(response.body) == 64


def test_the_connection_idle_longest_makes_room_for_a_new_one(start_service):
    service = start_service(preexec_fn=limit_descriptors(LIMIT, LIMIT))
    held, newcomers = [], []
    try:
        while open_descriptors(service.proc.pid) < LIMIT:
            held.append(RawConnection())
            assert served(held[-1])
        # Each newcomer (kept open, so each needs a descriptor of its own)
        # is served, and the connections served first, idle longest, are
        # the ones closed for them.
        for _ in range(3):
            newcomers.append(RawConnection())
            assert served(newcomers[-1])
        assert all(conn.closed_by_server() for conn in held[:3])
        assert all(served(conn) for conn in held[3:] + newcomers)
        assert service.proc.poll() is None
    finally:
        for conn in held + newcomers:
            conn.close()


# Each as nobody, enough to take every descriptor of the service:
# connections that never send a byte, that send an unfinished head and stop,
# and that send one byte of a head now and then (which keeps none of them
# safe: an octet now and then is no progress).
@pytest.mark.parametrize("kind,arg", [("idle", None), ("heads", 4000), ("trickle", 0.2)])
def test_connections_that_hold_descriptors_do_not_keep_a_client_out(start_service, kind, arg):
    service = start_service(preexec_fn=limit_descriptors(LIMIT, LIMIT))
    with Attack(kind, 2 * LIMIT, arg):
        for _ in range(5):
            assert ping_once(5.0) is not None, "a well-behaved client was kept out"
    assert service.proc.poll() is None


@pytest.mark.parametrize("connections", [2000])
def test_a_client_is_served_while_2000_idle_connections_are_open(start_service, connections):
    # 1,024 soft and hard: what systemd gives a unit that sets no limit.
    service = start_service(preexec_fn=limit_descriptors(1024, 1024))
    with Attack("idle", connections) as attack:
        for _ in range(5):
            assert ping_once(5.0) is not None, "a well-behaved client was kept out"
        assert attack.ready == connections
        assert open_descriptors(service.proc.pid) <= 1024
    assert service.proc.poll() is None


class SlowLogsReader:
    """An HTTP/2 connection whose GET /logs is answered and read a little at
    a time (the stream's window opened by READ_STEP octets every so often,
    above kMinProgressRate): an answer being read, so a connection the
    service must keep."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", 47890), timeout=30)
        self.sock.sendall(PREFACE + settings_frame(initial_window=0) + logs_request_frame())
        self.reader = self.sock.makefile("rb")
        self.data = 0

    def open_window(self):
        """READ_STEP more octets of the answer (the stream's window and the connection's)."""
        self.sock.sendall(window_update_frame(1, READ_STEP) + window_update_frame(0, READ_STEP))

    def wait_for_data(self):
        while True:
            frame_type, _, _, payload = read_frame(self.reader)
            if frame_type == 0:  # DATA
                self.data += len(payload)
                return

    def close(self):
        self.reader.close()
        self.sock.close()


def logs_request_frame():
    """HEADERS of GET /logs on stream 1, ending the stream."""
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.data_to_send()
    conn.send_headers(1, [(":method", "GET"), (":path", "/logs"), (":scheme", "http"),
                          (":authority", LOCAL_AUTHORITY)], end_stream=True)
    return conn.data_to_send()


def settings_frame(initial_window):
    payload = (4).to_bytes(2, "big") + initial_window.to_bytes(4, "big")
    return len(payload).to_bytes(3, "big") + bytes([4, 0]) + (0).to_bytes(4, "big") + payload


def window_update_frame(stream_id, increment):
    return (4).to_bytes(3, "big") + bytes([8, 0]) + stream_id.to_bytes(4, "big") + increment.to_bytes(4, "big")


def test_with_every_connection_busy_accepting_pauses_and_resumes_once_one_is_free(start_service, test_child):
    service = start_service(preexec_fn=limit_descriptors(LIMIT, LIMIT))
    pid = service.proc.pid
    assert service.start(test_child, child_actions(("lines", 100, LOG_LINE), "sleep"))[0] == 200
    assert wait_until(lambda: service.logs().count(b"a line") >= 100)
    readers, waiting = [], []
    stop = threading.Event()

    def keep_reading():
        while not stop.wait(0.2):
            for reader in list(readers):
                try:
                    reader.open_window()
                except OSError:
                    pass

    feeder = threading.Thread(target=keep_reading, daemon=True)
    feeder.start()
    try:
        while open_descriptors(pid) < LIMIT:
            reader = SlowLogsReader()
            reader.open_window()
            reader.wait_for_data()  # its answer is being read
            readers.append(reader)
        # Every connection is busy: the kernel completes these, but the
        # service has no descriptor to accept them with, and none to free.
        for _ in range(3):
            waiting.append(RawConnection())
            waiting[-1].send(PING)
        for conn in waiting:
            conn.sock.settimeout(1.5)
            try:
                data = conn.sock.recv(1)
            except socket.timeout:
                data = None
            assert data is None, "answered without a free descriptor"
        # It waits between tries instead of spinning on the failure (a loop
        # of failing tries takes a good part of a processor; one try a
        # second takes next to nothing).
        ticks = cpu_ticks(pid)
        time.sleep(3)
        assert cpu_ticks(pid) - ticks < os.sysconf("SC_CLK_TCK") // 5, "the accept loop spins"
        # The connections it has are served all along, and none was closed.
        for reader in readers[:5]:
            before = reader.data
            reader.wait_for_data()
            assert reader.data > before
        # Once the answers are no longer read, their connections make room.
        stop.set()
        feeder.join()
        for conn in waiting:
            conn.sock.settimeout(30)
            response = conn.read_response()
            assert response.status == 200 and len(response.body) == 64
        assert exchange(PING).status == 200
        assert service.proc.poll() is None
    finally:
        stop.set()
        for reader in readers:
            reader.close()
        for conn in waiting:
            conn.close()
