"""The service as a whole process: readiness on a notify socket, control
signals, and how the process ends."""
import ctypes
import http.client
import os
import signal
import socket
import struct
import subprocess
import threading

import pytest

from conftest import (HOST, PORT, PortHolder, binary, child_actions, pid_alive, port_open, process_exists,
                      processes_with_parent, run_to_the_end, wait_until)
from api import STOPPING

PR_SET_CHILD_SUBREAPER = 36


@pytest.fixture(autouse=True)
def orphans_come_to_us():
    """Processes orphaned below this test become its children instead of
    init's, so a child that outlived the service is found, not lost."""
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    yield
    libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def adopted():
    """Children of the test process other than the services it started (each
    is waited for before this is asked): orphans left below a service."""
    return processes_with_parent(os.getpid())


@pytest.fixture
def notify_socket(tmp_path):
    """A datagram socket of our own, as a service manager's notify socket.
    Each message comes with the sender's credentials."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    path = tmp_path / "notify"
    sock.bind(str(path))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    sock.setblocking(False)
    yield sock, {"NOTIFY_SOCKET": str(path)}
    sock.close()


def notifications(sock):
    """Every message waiting on the socket: [(text, sender pid)]."""
    found = []
    while True:
        try:
            data, ancillary, _, _ = sock.recvmsg(4096, socket.CMSG_SPACE(12))
        except BlockingIOError:
            return found
        pid = None
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = struct.unpack("iII", value)[0]
        found.append((data, pid))


def pending(pid, number):
    with open(f"/proc/{pid}/status") as status:
        line = next(l for l in status if l.startswith("ShdPnd:"))
    return bool(int(line.split()[1], 16) >> (number - 1) & 1)


def deliver(service, number):
    """Sends the signal twice, each time waiting until the service has taken
    it. Controls are handled one at a time, so once the second is taken the
    handling of the first has ended."""
    for _ in range(2):
        service.proc.send_signal(number)
        assert wait_until(lambda: not pending(service.proc.pid, number)), "signal never taken"


def test_ready_is_sent_once_before_the_port_answers(start_service, test_child, notify_socket):
    sock, env = notify_socket
    service = start_service(env=env)
    # The port answers (start_service waited for it): the readiness message
    # must already be there, since it is sent before the listener exists.
    assert notifications(sock) == [(b"READY=1", service.proc.pid)]

    assert service.start(test_child, "work")[2] == b""
    service.wait_for_record()
    assert service.request("POST", "/stop")[2] == b""
    assert service.stop_service() == 0
    assert notifications(sock) == []


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
@pytest.mark.parametrize("child_state", ["running", "exited", "none"])
def test_stop_signal_ends_the_child_then_the_service_with_status_0(start_service, test_child,
                                                                   stop_signal, child_state):
    service = start_service()
    if child_state == "running":
        # This child catches every signal it can, so only SIGKILL ends it.
        assert service.start(test_child, child_actions("trap", "sleep"))[2] == b""
    elif child_state == "exited":
        assert service.start(test_child, child_actions(("exit", 0)))[2] == b""
    if child_state != "none":
        child = next(iter(service.wait_for_record()))
    if child_state == "exited":
        assert wait_until(lambda: processes_with_parent(service.proc.pid) == {child: "Z"})

    service.proc.send_signal(stop_signal)
    assert service.proc.wait(timeout=30) == 0
    assert service.proc.stderr.read() == b""
    assert not port_open()
    if child_state != "none":
        # Ended and reaped by the service before it ended: otherwise it would
        # now be an orphan of ours, alive or a zombie.
        assert not process_exists(child)
    assert adopted() == {}


@pytest.mark.parametrize("other_signal", [signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2],
                         ids=["SIGHUP", "SIGUSR1", "SIGUSR2"])
def test_other_control_signals_change_nothing(start_service, test_child, notify_socket, other_signal):
    sock, env = notify_socket
    service = start_service(env=env)
    assert service.start(test_child, child_actions(("write", b"still here\n"), "sleep"))[2] == b""
    child = next(iter(service.wait_for_record()))
    assert wait_until(lambda: service.logs() == b"still here\n")
    assert len(notifications(sock)) == 1

    deliver(service, other_signal)

    assert service.proc.poll() is None
    assert service.request("GET", "/ping")[0] == 200
    assert pid_alive(child)
    assert list(processes_with_parent(service.proc.pid)) == [child]
    assert service.logs() == b"still here\n"
    assert notifications(sock) == []

    # The Stop control still works afterwards.
    assert service.stop_service() == 0
    assert not process_exists(child)


def test_stop_signal_during_overlapping_starts_leaves_no_child_behind(start_service, test_child):
    for round_number in range(8):
        service = start_service()
        bodies = []

        def client(number):
            for i in range(1000):
                try:
                    bodies.append(service.start(test_child, f"round-{round_number}-{number}-{i}")[2])
                except (OSError, http.client.HTTPException):
                    return  # the service has ended

        threads = [threading.Thread(target=client, args=(n,)) for n in range(4)]
        for thread in threads:
            thread.start()
        # Generous: starts hash at the lowest priority, and a loaded machine
        # (a sanitizer build, other suites) may keep them waiting.
        assert wait_until(lambda: len(bodies) >= 6 + round_number, timeout=120)
        service.proc.send_signal(signal.SIGTERM)
        assert service.proc.wait(timeout=30) == 0
        for thread in threads:
            thread.join()

        # Starts answered before the end either launched or were refused
        # because the service was stopping.
        assert set(bodies) <= {b"", STOPPING}
        assert all(not pid_alive(pid) for pid in service.records())
        assert adopted() == {}


def test_port_already_taken_ends_the_service_after_readiness(tmp_path, notify_socket):
    sock, env = notify_socket
    with PortHolder():
        pid, status, stderr = run_to_the_end(dict(os.environ, HELPER_TEST_RECORD_DIR=str(tmp_path), **env))
    assert status == 1
    assert stderr == (b"error binding to 127.0.0.1:47890: error creating server listener: "
                      b"Address already in use (os error 98)\n")
    assert notifications(sock) == [(b"READY=1", pid)]


# ThreadSanitizer runs a background thread of its own in every process.
RUNTIME_THREADS = 1 if "thread" in os.environ.get("HELPER_SANITIZE", "") else 0


def only_the_control_thread_left(pid):
    """The main thread alone, waiting for control signals (it starts waiting
    only after it has started the service body's thread)."""
    with open(f"/proc/{pid}/wchan") as wchan:
        waiting = "sigtimedwait" in wchan.read()
    return waiting and len(os.listdir(f"/proc/{pid}/task")) == 1 + RUNTIME_THREADS


def not_a_socket(tmp_path):
    (tmp_path / "plain-file").write_text("")
    return str(tmp_path / "plain-file")


@pytest.mark.parametrize("notify_path", [lambda tmp: str(tmp / "nobody-listens"), not_a_socket],
                         ids=["no such socket", "not a socket"])
def test_failed_readiness_report_leaves_only_the_stop_handling(start_service, tmp_path, notify_path):
    service = start_service(env={"NOTIFY_SOCKET": notify_path(tmp_path)}, wait=False)
    # The service body gives up: its runtime is shut down and its thread
    # ends, leaving the main thread alone, still taking controls. The listener
    # was never set up.
    assert wait_until(lambda: service.proc.poll() is not None or only_the_control_thread_left(service.proc.pid))
    assert service.proc.poll() is None
    assert not port_open()

    service.proc.send_signal(signal.SIGTERM)
    assert service.proc.wait(timeout=30) == 0
    assert service.proc.stderr.read() == b""


def test_command_line_arguments_change_nothing(tmp_path):
    environment = dict(os.environ, HELPER_TEST_RECORD_DIR=str(tmp_path))
    environment.pop("NOTIFY_SOCKET", None)
    proc = subprocess.Popen([str(binary("helper-test-service")), "--port", "1", "stop", ""],
                            env=environment, stderr=subprocess.PIPE)
    try:
        assert wait_until(lambda: port_open() or proc.poll() is not None)
        connection = http.client.HTTPConnection(HOST, PORT, timeout=30)
        connection.request("GET", "/ping")
        assert connection.getresponse().status == 200
        connection.close()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.stderr.read() == b""


CONTROL_SIGNAL_MASK = sum(1 << (s - 1) for s in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM,
                                                  signal.SIGUSR1, signal.SIGUSR2))


def dispatcher_running(pid, program):
    """True once `pid` runs `program` (not the launcher before its exec) and its
    dispatcher has started the service main thread with the control signals
    blocked. (The main thread itself is no witness: while it waits in
    sigwaitinfo the kernel shows the awaited signals as unblocked.)"""
    try:
        if os.readlink(f"/proc/{pid}/exe") != str(program):
            return False
        for task in os.listdir(f"/proc/{pid}/task"):
            if int(task) == pid:
                continue
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    if line.startswith("SigBlk:") and \
                            int(line.split()[1], 16) & CONTROL_SIGNAL_MASK == CONTROL_SIGNAL_MASK:
                        return True
    except (FileNotFoundError, ProcessLookupError):
        pass
    return False


def test_stop_sent_during_start_up_is_not_lost(tmp_path):
    # Sent as soon as the dispatcher takes control signals, Stop often arrives
    # before the handler is registered; it must still end the service.
    program = binary("helper-test-service")
    for attempt in range(20):
        assert wait_until(lambda: not port_open(), 10), "port 47890 is taken"
        env = dict(os.environ, HELPER_TEST_RECORD_DIR=str(tmp_path))
        proc = subprocess.Popen([str(program)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            assert wait_until(lambda: dispatcher_running(proc.pid, program) or proc.poll() is not None,
                              timeout=30, interval=0.0005)
            assert proc.poll() is None, f"attempt {attempt}: ended early: {proc.communicate()[1]!r}"
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=30) == 0, f"attempt {attempt}"
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stderr.close()
