"""Out of descriptors: while the service cannot take another connection it
pauses between tries instead of spinning, serves the connections it has, and
takes the waiting ones once descriptors are free again."""
import os
import resource
import socket
import time

from wire import RawConnection, exchange, request_bytes

LIMIT = 64  # RLIMIT_NOFILE of the service
PING = request_bytes("GET", "/ping")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_ticks(pid):
    """User and system time of the whole process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


def served(conn):
    conn.send(PING)
    response = conn.read_response()
    return response.status == 200 and len(response.body) == 64


def test_at_the_descriptor_limit_accepting_pauses_and_resumes_once_descriptors_are_free(start_service):
    service = start_service(preexec_fn=limit_descriptors)
    pid = service.proc.pid
    held, waiting = [], []
    try:
        while open_descriptors(pid) < LIMIT:
            held.append(RawConnection())
            assert served(held[-1])
        # The kernel completes these connections, but the service has no
        # descriptor to accept them with: no answer comes.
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
        # The connections it has are served all along.
        assert all(served(conn) for conn in held[:5])
        # Descriptors freed: the waiting connections are taken and served.
        for conn in held:
            conn.close()
        held.clear()
        for conn in waiting:
            conn.sock.settimeout(30)
            response = conn.read_response()
            assert response.status == 200 and len(response.body) == 64
        assert exchange(PING).status == 200
        assert service.proc.poll() is None
    finally:
        for conn in held + waiting:
            conn.close()
