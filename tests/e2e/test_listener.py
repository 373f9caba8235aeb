"""The listener: where it answers, connections that say nothing, and binding
when the port is taken or still lingering from an earlier run."""
import errno
import socket
import subprocess
import sys

import pytest

from conftest import PortHolder, run_to_the_end
from wire import HOST, PORT, PREFACE, H2Client, RawConnection, exchange, read_frame, request_bytes


@pytest.mark.parametrize("address,family", [("::1", socket.AF_INET6), ("127.0.0.2", socket.AF_INET)])
def test_only_the_ipv4_loopback_address_is_served(service, address, family):
    with socket.socket(family, socket.SOCK_STREAM) as sock:
        sock.settimeout(30)
        with pytest.raises(ConnectionRefusedError):
            sock.connect((address, PORT))
    assert exchange(request_bytes("GET", "/ping")).status == 200


def test_connections_that_send_nothing_hold_up_nobody(service):
    silent = [RawConnection() for _ in range(16)]
    half_head = RawConnection()
    half_head.send(b"GET /pi")
    half_preface = RawConnection()
    half_preface.send(PREFACE[:10])
    try:
        for _ in range(3):
            assert exchange(request_bytes("GET", "/ping")).status == 200
            with H2Client() as client:
                assert client.request("GET", "/ping").status == 200
        # Each of them is still open, and served once it speaks.
        for conn in silent:
            conn.send(request_bytes("GET", "/ping"))
        half_head.send(request_bytes("GET", "/ping")[len(b"GET /pi"):])
        for conn in silent + [half_head]:
            assert conn.read_response().status == 200
        half_preface.send(PREFACE[10:] + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
        assert read_frame(half_preface.sock.makefile("rb"))[0] == 0x4  # the server's SETTINGS frame
    finally:
        for conn in silent + [half_head, half_preface]:
            conn.close()


def time_wait_on_port():
    """Connections on the service's port lingering in TIME_WAIT."""
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return [r for r in rows if r[1] == f"0100007F:{PORT:04X}" and r[3] == "06"]


def test_restart_while_closed_connections_linger(start_service):
    first = start_service()
    for _ in range(3):  # closed by the server first, so the server's side lingers
        with RawConnection() as conn:
            conn.send(request_bytes("GET", "/ping", [("Connection", "close")]))
            assert conn.read_response().status == 200
            assert conn.closed_by_server()
    assert first.stop_service() == 0
    assert time_wait_on_port()
    second = start_service()
    assert second.request("GET", "/ping")[0] == 200


@pytest.mark.parametrize("holder_address", [HOST, "0.0.0.0"])
def test_port_already_taken(tmp_path, holder_address):
    with PortHolder(holder_address):
        _, status, stderr = run_to_the_end({"PATH": "/usr/bin:/bin", "HELPER_TEST_RECORD_DIR": str(tmp_path)})
    assert status != 0
    assert (b"error binding to 127.0.0.1:47890: error creating server listener: "
            b"Address already in use (os error 98)") in stderr.splitlines()


# The Linux listener sets SO_REUSEADDR for the restart above; that option
# lets no second socket bind the port while the service listens, whatever
# options the second one sets, so no other account can take its requests.
BIND_AS_NOBODY = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
for option in sys.argv[2:]:
    s.setsockopt(socket.SOL_SOCKET, getattr(socket, option), 1)
try:
    s.bind((sys.argv[1], 47890))
    s.listen()
except OSError as e:
    print(e.errno)
else:
    print("bound")
"""


@pytest.mark.parametrize("address", [HOST, "0.0.0.0"])
@pytest.mark.parametrize("options", [[], ["SO_REUSEADDR"], ["SO_REUSEPORT"], ["SO_REUSEADDR", "SO_REUSEPORT"]],
                         ids=["no option", "reuseaddr", "reuseport", "both"])
def test_no_second_listener_takes_the_port(service, address, options):
    result = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                             sys.executable, "-c", BIND_AS_NOBODY, address, *options],
                            capture_output=True, text=True, timeout=30)
    assert result.stdout.strip() == str(errno.EADDRINUSE), result.stderr
    assert exchange(request_bytes("GET", "/ping")).status == 200
