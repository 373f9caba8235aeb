"""Fixtures for the end-to-end suites: real service binaries on 127.0.0.1:47890.

Every suite runs in a network namespace of its own (see run.sh and
tests/CMakeLists.txt), so the fixed port never collides with another run.
"""
import json
import os
import signal
import socket
import struct
import subprocess
import time
import http.client
from pathlib import Path

import pytest

import hang_evidence
from wire import HOST, PORT  # noqa: E402  (the one place they are set)
SOURCE_DIR = Path(os.environ.get("HELPER_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("HELPER_BUILD_DIR", SOURCE_DIR / "build"))
EVIDENCE_DIR = Path(os.environ.get("HELPER_TEST_EVIDENCE_DIR", BUILD_DIR / "test-evidence"))


def binary(name):
    """Path of a program the build made (service variants, test children)."""
    for candidate in (BUILD_DIR / name, BUILD_DIR / "tests" / name):
        if candidate.exists():
            return candidate
    raise FileNotFoundError(f"{name} not built under {BUILD_DIR}")


def abortive(sock):
    """`sock`, set to end with a reset when closed, so that no side of the
    connection keeps the port's address in TIME_WAIT."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return sock


def port_open():
    try:
        with abortive(socket.create_connection((HOST, PORT), timeout=0.2)):
            return True
    except OSError:
        return False


def wait_until(predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def pid_alive(pid):
    """True while `pid` exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


class Service:
    """A running service binary and the directory its test children record into."""

    def __init__(self, proc, record_dir):
        self.proc = proc
        self.record_dir = Path(record_dir)
        self.hang = None  # where a stop that timed out recorded the threads

    def request(self, method, path, body=None, headers=None):
        """One HTTP/1.1 request on a fresh connection: (status, headers dict, body bytes)."""
        conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
        try:
            conn.connect()
            abortive(conn.sock)
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            conn.close()

    def start(self, path, arg, content_type="application/json"):
        body = json.dumps({"path": str(path), "arg": arg})
        return self.request("POST", "/start", body, {"Content-Type": content_type})

    def records(self):
        """What each test child recorded about itself, by pid."""
        found = {}
        for f in self.record_dir.glob("*.json"):
            found[int(f.stem)] = json.loads(f.read_text())
        return found

    def wait_for_record(self, count=1, timeout=10.0):
        assert wait_until(lambda: len(self.records()) >= count, timeout), "child did not record itself"
        return self.records()

    def logs(self):
        return self.request("GET", "/logs")[2]

    def stop_service(self, sig=signal.SIGTERM, timeout=20.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                # Kept before the kill: a real hang must leave more than a
                # port still taken for the next test.
                self.hang = hang_evidence.record(
                    EVIDENCE_DIR, f"the service did not end within {timeout} s of {sig!r}", [self.proc.pid])
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def kill_recorded_children(record_dir):
    """Kills what is left of the test children that recorded themselves, and
    nothing else: a recorded pid may since have gone to another process."""
    child = os.path.realpath(binary("helper-test-child"))
    for f in Path(record_dir).glob("*.json"):
        try:
            pid = int(f.stem)
            exe = os.readlink(f"/proc/{pid}/exe")
            # A child run from the service's sealed copy shows a memfd as
            # its executable, and the path it was started by as argv[0].
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                argv0 = cmdline.read().split(b"\0", 1)[0].decode()
            if exe == child or (exe.startswith("/memfd:") and os.path.realpath(argv0) == child):
                os.kill(pid, signal.SIGKILL)
        except (OSError, ValueError):
            pass


@pytest.fixture
def start_service(tmp_path):
    """start_service(name="helper-test-service", **popen) -> Service, ready on the port.

    Everything started is ended afterwards: the service, then any child that
    recorded itself.
    """
    started = []

    def start(name="helper-test-service", env=None, wait=True, **popen):
        assert not port_open(), f"port 47890 is already taken: {hang_evidence.port_sockets()}"
        record_dir = tmp_path / f"records{len(started)}"
        record_dir.mkdir()
        environment = dict(os.environ, HELPER_TEST_RECORD_DIR=str(record_dir))
        environment.pop("NOTIFY_SOCKET", None)
        environment.update(env or {})
        popen.setdefault("stderr", subprocess.PIPE)
        proc = subprocess.Popen([str(binary(name))], env=environment, **popen)
        service = Service(proc, record_dir)
        started.append(service)
        if wait:
            assert wait_until(lambda: port_open() or proc.poll() is not None), "service did not listen"
            assert proc.poll() is None, f"service ended: {proc.returncode}"
        return service

    yield start
    for service in started:
        service.stop_service()
        if service.proc.stderr:
            service.proc.stderr.close()
        kill_recorded_children(service.record_dir)
    hangs = [service.hang for service in started if service.hang]
    assert not hangs, f"the service hung at its end; see {hangs}"
    assert wait_until(lambda: not port_open(), 5), \
        f"port 47890 still open after the test: {hang_evidence.port_sockets()}"


@pytest.fixture
def service(start_service):
    """The service whose allowed program is the test child."""
    return start_service()


@pytest.fixture
def test_child():
    return binary("helper-test-child")


def child_actions(*actions):
    """The test child's argument for a list of actions; bytes are hex-encoded:
    child_actions(("write", b"a\\n"), "sleep") == "@write:610a,sleep"."""
    parts = []
    for action in actions:
        if isinstance(action, str):
            parts.append(action)
        else:
            name, *values = action
            parts.append(":".join([name] + [v.hex() if isinstance(v, bytes) else str(v) for v in values]))
    return "@" + ",".join(parts)


def processes_with_parent(parent_pid):
    """{pid: state letter} of every process whose parent is `parent_pid` (zombies included)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        if int(fields[1]) == parent_pid:
            found[int(entry)] = fields[0]
    return found


def holds_descriptor(pid, target):
    """True while process `pid` has a descriptor open on `target` (e.g. "pipe:[1234]")."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                return True
        except FileNotFoundError:
            pass
    return False


def process_exists(pid):
    """True while `pid` exists in any state, a zombie included."""
    return os.path.exists(f"/proc/{pid}")


class PortHolder:
    """Another socket listening on the service's port, at `address`."""

    def __init__(self, address=HOST):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Earlier tests' connections may still linger in TIME_WAIT.
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind((address, PORT))
        self.socket.listen()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.socket.close()


def run_to_the_end(env, name="helper-test-service", timeout=30):
    """Runs a service binary that is expected to end on its own: (pid, exit status, stderr)."""
    proc = subprocess.Popen([str(binary(name))], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        _, stderr = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.pid, proc.returncode, stderr
