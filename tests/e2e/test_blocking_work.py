"""Blocking work: a stop never waits behind hashing, and a start that waited
for a thread is dropped when its client has left meanwhile.

The services here allow a program that no test file has, so every start
hashes its whole file and is then refused. Sparse files on tmpfs make
hashing long without taking memory: ENDLESS_SIZE keeps a thread busy for
many minutes, SLOW_SIZE for a second or more.
"""
import ctypes
import json
import os
import socket
import struct
import threading
import time

import pytest

from conftest import wait_until
from test_program_pin import root_only_dir  # noqa: F401  (a fixture)
from wire import H2Client, RawConnection, request_bytes

ENDLESS_SIZE = 1 << 40
SLOW_SIZE = 2 << 30
# More starts than any service here has threads for them, on this machine.
FILL_STARTS = max(4, 2 * (os.cpu_count() or 1))
JSON = ("Content-Type", "application/json")

IN_OPEN = 0x20


class FileOpens:
    """Counts the times any process opens one file (inotify IN_OPEN)."""

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        assert libc.inotify_add_watch(self.fd, str(path).encode(), IN_OPEN) >= 0, os.strerror(ctypes.get_errno())
        self.opens = 0

    def count(self):
        while True:
            try:
                data = os.read(self.fd, 4096)
            except BlockingIOError:
                return self.opens
            offset = 0
            while offset < len(data):
                _, mask, _, name_length = struct.unpack_from("iIII", data, offset)
                offset += 16 + name_length
                self.opens += bool(mask & IN_OPEN)

    def close(self):
        os.close(self.fd)


@pytest.fixture
def sparse_dir(root_only_dir):
    """A tmpfs under directories root alone can change, where the service
    runs a root-owned file in place: a file it would copy to run could fill
    memory with the copy of a hole."""
    return root_only_dir("tmpfs")


def sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def holds_file(pid, paths):
    """How many descriptors of process `pid` are open on one of `paths`."""
    wanted = {str(p) for p in paths}
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}") in wanted
        except FileNotFoundError:
            pass
    return count


def start_body(path):
    return json.dumps({"path": str(path), "arg": "x"})


class StartsInFlight:
    """Start requests of `paths`, each on a connection and a thread of its
    own; `answered` lists the paths whose answers have come."""

    def __init__(self, paths):
        self.answered = []
        self.sent = threading.Semaphore(0)
        self.threads = [threading.Thread(target=self._start, args=(p,), daemon=True) for p in paths]
        for thread in self.threads:
            thread.start()

    def _start(self, path):
        try:
            with RawConnection(timeout=600) as conn:
                conn.send(request_bytes("POST", "/start", [JSON], start_body(path)))
                self.sent.release()
                if conn.read_response().status == 200:
                    self.answered.append(path)
        except (OSError, EOFError):
            pass  # the service was ended first

    def all_sent(self, pid, paths):
        """Every request is sent, and the service has begun hashing: then
        a moment for it to take in the rest."""
        for _ in self.threads:
            assert self.sent.acquire(timeout=30), "a start request could not be sent"
        assert wait_until(lambda: holds_file(pid, paths) > 0, 30), "no start began hashing"
        time.sleep(0.5)

    def wait(self, timeout):
        for thread in self.threads:
            thread.join(timeout)
        return not any(thread.is_alive() for thread in self.threads)


def test_stop_is_answered_while_every_start_thread_hashes(start_service, sparse_dir):
    service = start_service("helper-endless-hash-test-service")
    files = [sparse_file(sparse_dir / f"endless{i}", ENDLESS_SIZE) for i in range(FILL_STARTS)]
    starts = StartsInFlight(files)
    starts.all_sent(service.proc.pid, files)

    with RawConnection(timeout=20) as conn:
        conn.send(request_bytes("POST", "/stop", [("Content-Length", "0")]))
        response = conn.read_response()
    assert (response.status, response.body) == (200, b"")
    # Every start is still hashing or waiting for a thread.
    assert starts.answered == []
    assert holds_file(service.proc.pid, files) > 0


def send_start_then_leave(protocol, path):
    """A complete start request whose client leaves before the answer."""
    if protocol == "HTTP/1.1":
        conn = RawConnection()
        conn.send(request_bytes("POST", "/start", [JSON], start_body(path)))
    else:
        conn = H2Client()
        stream_id = conn.send_headers("POST", "/start", [("content-type", JSON[1])], end_stream=False)
        conn.send_body(stream_id, start_body(path))
        conn.ping()  # the service has taken in the whole request
    return conn


@pytest.mark.parametrize("protocol", ["HTTP/1.1", "HTTP/2"])
def test_start_whose_client_left_while_it_waited_for_a_thread_never_opens_its_file(start_service, sparse_dir,
                                                                                   protocol):
    service = start_service("helper-slow-hash-test-service")
    files = [sparse_file(sparse_dir / f"slow{i}", SLOW_SIZE) for i in range(FILL_STARTS)]
    left = sparse_file(sparse_dir / "left", SLOW_SIZE)
    marker = sparse_file(sparse_dir / "marker", SLOW_SIZE)
    left_opens, marker_opens = FileOpens(left), FileOpens(marker)
    try:
        starts = StartsInFlight(files)
        starts.all_sent(service.proc.pid, files)
        # Every thread for starts is taken: this one waits, and its client
        # leaves while it does.
        conn = send_start_then_leave(protocol, left)
        time.sleep(0.5)  # the service has read it and queued it
        conn.sock.shutdown(socket.SHUT_RDWR)
        conn.close()

        assert starts.wait(600), "the starts that filled the threads never finished"
        assert sorted(starts.answered) == sorted(files)
        # Starts are taken in the order they came: once a later one is
        # answered, the one whose client left has had its turn.
        status, _, _ = service.start(marker, "x")
        assert status == 200
        assert marker_opens.count() >= 1
        assert left_opens.count() == 0
        assert service.request("GET", "/ping")[0] == 200
    finally:
        left_opens.close()
        marker_opens.close()
