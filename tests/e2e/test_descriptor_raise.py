"""The soft descriptor limit is raised to the hard one when the service
starts, so idle connections do not use up the usual 1,024; the child gets
back the limit the service started with."""
import os
import resource
import socket

from conftest import wait_until
from wire import RawConnection, request_bytes

SOFT, HARD = 1024, 8192  # the service's limits when it starts
IDLE_CONNECTIONS = 2000


def limits(pid):
    """(soft, hard) "Max open files" of process `pid`."""
    with open(f"/proc/{pid}/limits") as f:
        line = next(line for line in f if line.startswith("Max open files"))
    soft, hard = line.split()[3:5]
    return int(soft), int(hard)


def start_with_usual_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (SOFT, HARD))


def test_idle_connections_beyond_the_soft_limit_leave_room_for_a_client(start_service, test_child):
    own = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(own[0], HARD), max(own[1], HARD)))
    service = start_service(preexec_fn=start_with_usual_limit)
    idle = []
    try:
        for _ in range(IDLE_CONNECTIONS):
            idle.append(socket.create_connection(("127.0.0.1", 47890), timeout=5))
        # The service has taken every one of them.
        assert wait_until(lambda: len(os.listdir(f"/proc/{service.proc.pid}/fd")) > IDLE_CONNECTIONS, 30)

        with RawConnection(timeout=10) as conn:
            conn.send(request_bytes("GET", "/ping"))
            response = conn.read_response()
        assert response.status == 200 and len(response.body) == 64
        assert limits(service.proc.pid) == (HARD, HARD)

        assert service.start(test_child, "limits")[0] == 200
        (record,) = service.wait_for_record().values()
        assert limits(record["pid"]) == (SOFT, HARD)
    finally:
        for sock in idle:
            sock.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, own)
