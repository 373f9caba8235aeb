"""Fixtures for the Windows end-to-end suite: helper.exe as a real service
under Wine's service control manager, driven over 127.0.0.1:47890 from Linux.

The suite runs inside a network namespace of its own (scripts/test-windows.sh),
in a Wine prefix of its own in a temporary directory, which it ends with
`wineserver -k` for that prefix alone.

Facts about Wine that shape these fixtures:
- Wine stops its services once the last ordinary process of the prefix has
  ended, so a sleeper program runs for the whole session.
- Right after `wineboot -i` two service managers can run for a few seconds;
  the session waits until one services.exe is left, and Wine's own services
  have started, before it runs helper.exe at all.
- Wine 8's sc has no interrogate or control command: helper-service-control
  sends controls with ControlService.
- When the service process ends inside its Stop handler, Wine's manager keeps
  showing it as running, so tests watch the process itself end; sc then
  reports the broken pipe (109) it read for an answer. Any other error means
  the manager never handed the Stop to the service, which stop_and_remove
  then sends once more (a Stop that was handed over and not obeyed is a
  hang, recorded and failed).
"""
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

HOST = "127.0.0.1"
PORT = 47890
SERVICE_NAME = "quorvantixHelperService"
SOURCE_DIR = Path(os.environ.get("HELPER_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DIR = Path(os.environ.get("HELPER_WINDOWS_BUILD_DIR", SOURCE_DIR / "build-windows"))
# scripts/test-windows.sh copies them to a tree the service trusts.
PROGRAMS_DIR = Path(os.environ.get("HELPER_WINDOWS_PROGRAMS_DIR", BUILD_DIR / "tests" / "windows"))
EVIDENCE_DIR = Path(os.environ.get("HELPER_TEST_EVIDENCE_DIR", BUILD_DIR / "test-evidence"))

sys.path.append(str(SOURCE_DIR / "tests" / "e2e"))
import hang_evidence  # noqa: E402  (shared with the Linux suites)

# Bounds for waiting on Wine; generous, since a cold prefix is slow.
WINE_COMMAND_TIMEOUT = 120
SERVICE_READY_TIMEOUT = 60


def program(name):
    """A Windows program of the build, as a Linux path."""
    path = PROGRAMS_DIR / name
    if not path.exists():
        raise FileNotFoundError(f"{name} not built under {PROGRAMS_DIR} (scripts/build-windows.sh)")
    return path


def windows_path(path):
    """Wine's name for a Linux path (drive Z: is the Linux root)."""
    return "Z:" + str(path).replace("/", "\\")


def wait_until(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def port_open():
    """True while a socket of this network namespace listens on port 47890.

    Read from the kernel's table rather than probed with connect: a probe
    with nobody listening can connect to itself (the kernel may pick 47890
    as the source port), and the TIME_WAIT it leaves on 47890 would make the
    next bind of the service fail, since it sets no SO_REUSEADDR."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and fields[1].endswith(f":{PORT:04X}"):  # 0A: LISTEN
                return True
    return False


def abortive(sock):
    """`sock`, set to end with a reset when closed, which leaves no TIME_WAIT
    on 47890 on either side: a socket bound there without SO_REUSEADDR
    would fail against one for 60 s."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return sock


def connect(timeout=60):
    """A plain connection to the service that leaves no TIME_WAIT behind."""
    return abortive(socket.create_connection((HOST, PORT), timeout=timeout))


class Connection(http.client.HTTPConnection):
    """http.client's connection to the service, ended with a reset (see abortive)."""

    def __init__(self, timeout=120):
        super().__init__(HOST, PORT, timeout=timeout)

    def connect(self):
        super().connect()
        abortive(self.sock)


def port_holder():
    """A socket listening on 127.0.0.1:47890 in place of the service. With
    SO_REUSEADDR it binds over a connection lingering in TIME_WAIT, and the
    service's own bind still fails against it, as it listens."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        holder.bind((HOST, PORT))
    except OSError as e:
        holder.close()
        raise AssertionError(f"cannot bind the port: {e}; {hang_evidence.port_sockets()}") from e
    holder.listen()
    return holder


class Wine:
    """One Wine prefix, private to this session."""

    def __init__(self, root):
        self.root = Path(root)
        self.prefix = self.root / "prefix"
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": str(self.prefix),
            "WINEDEBUG": "-all",
            # No Mono or Gecko installer dialogs in a new prefix.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "WINEARCH": "win64",
        })
        self.env.pop("DISPLAY", None)
        self.sleeper = None

    def run(self, *args, timeout=WINE_COMMAND_TIMEOUT, check=False, debug=None):
        """Runs a Windows program to its end: CompletedProcess with text output.
        `debug` adds WINEDEBUG channels (say "err+sc", for what sc reports)."""
        env = self.env if debug is None else {**self.env, "WINEDEBUG": f"-all,{debug}"}
        result = subprocess.run(["wine", *map(str, args)], env=env, capture_output=True,
                                timeout=timeout)
        result.stdout = result.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        result.stderr = result.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
        if check and result.returncode != 0:
            raise AssertionError(f"wine {args} failed ({result.returncode}): "
                                 f"{result.stdout}{result.stderr}")
        return result

    def popen(self, *args, **kwargs):
        return subprocess.Popen(["wine", *map(str, args)], env=self.env, **kwargs)

    def wineserver(self, *args, timeout=WINE_COMMAND_TIMEOUT):
        subprocess.run(["wineserver", *args], env=self.env, timeout=timeout,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def processes(self, name):
        """Unix pids of this prefix's processes whose command line names `name`."""
        found = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                cmdline = (entry / "cmdline").read_bytes()
                if name.encode() not in cmdline:
                    continue
                environ = (entry / "environ").read_bytes().split(b"\0")
            except OSError:
                continue
            if f"WINEPREFIX={self.prefix}".encode() in environ:
                found.append(int(entry.name))
        return found

    def service_managers(self):
        """Unix pids of this prefix's services.exe processes."""
        return self.processes("services.exe")

    def backtraces(self):
        """winedbg's backtraces of every thread of this prefix's processes."""
        try:
            done = self.run("winedbg", "--command", "bt all", timeout=90)
        except subprocess.TimeoutExpired:
            return "winedbg did not finish within 90 s"
        return done.stdout + done.stderr

    def start(self):
        # A new prefix; wineboot's own processes are left to end first.
        self.run("wineboot", "-i", timeout=300)
        self.wineserver("-w", timeout=300)
        self.sleeper = self.popen(program("helper-sleeper.exe"), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        if not wait_until(lambda: len(self.service_managers()) == 1, timeout=60, interval=0.2):
            raise AssertionError(f"expected one services.exe, found {self.service_managers()}")
        # Until Wine's own services have all started, the manager waits for
        # each one on a control pipe, and any process that calls the
        # dispatcher meanwhile (helper.exe started from a console, say) can
        # take that pipe and be run as the service.
        if not wait_until(self.services_settled, timeout=120, interval=0.5):
            raise AssertionError("Wine's services did not finish starting")
        if len(self.service_managers()) != 1:
            raise AssertionError(f"expected one services.exe, found {self.service_managers()}")

    def services_settled(self):
        out = self.run(program("helper-service-control.exe"), "*", "starting").stdout.split()
        return "starting" in out and out[out.index("starting") + 1] == "0"

    def stop(self):
        self.wineserver("-k")
        if self.sleeper is not None:
            try:
                self.sleeper.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.sleeper.kill()


@pytest.fixture(scope="session")
def wine():
    if not shutil.which("wine"):
        pytest.fail("wine is not installed (scripts/setup.sh --windows)")
    root = tempfile.mkdtemp(prefix="helper-wine-")
    session = Wine(root)
    try:
        session.start()
        yield session
    finally:
        session.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def workdir(tmp_path):
    """A scratch directory the Windows programs can reach."""
    return tmp_path


class ServiceControl:
    """Queries and controls of the installed service, through ControlService."""

    def __init__(self, wine):
        self.wine = wine
        self.tool = program("helper-service-control.exe")

    def query(self):
        """(state, Windows process id) as the service control manager reports them."""
        out = self.wine.run(self.tool, SERVICE_NAME, "query", check=True).stdout.split()
        return int(out[out.index("state") + 1]), int(out[out.index("pid") + 1])

    def control(self, code):
        """ControlService's outcome: 0, or its error code."""
        out = self.wine.run(self.tool, SERVICE_NAME, "control", code, check=True).stdout.split()
        return int(out[out.index("result") + 1])


class ProcessWatch:
    """helper-process-watch, started on Windows process ids before they end."""

    def __init__(self, wine, *pids):
        self.pids = pids
        self.proc = wine.popen(program("helper-process-watch.exe"), *pids, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        first = self.proc.stdout.readline().decode().strip()
        if first != "watching":
            raise AssertionError(f"process watch could not open {pids}: {first}")

    def results(self, timeout=60):
        """{pid: (exit code, exit time)} once every watched process has ended."""
        out, _ = self.proc.communicate(timeout=timeout)
        found = {}
        for line in out.decode().splitlines():
            words = line.split()
            if words and words[0] == "exited":
                found[int(words[1])] = (int(words[3]), int(words[5]))
        return found

    def running(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# sc's own report of a Stop that reached the service: its process ended
# inside the handler, so the manager read a broken pipe (109) for an answer.
STOP_DELIVERED_ERRORS = {"109"}
# How long a Stop that sc says was not delivered is waited for before it is
# sent again.
STOP_DELIVERED_TIMEOUT = 20


def stop_not_delivered(stopped):
    """Whether sc stop says the manager did not hand the control to the
    service: "failed to stop service N" with N other than a broken pipe. A
    Stop that was delivered and a service that ignored it is a hang, never
    sent again."""
    words = stopped.stderr.split()
    if "failed" not in words or not words[-1].isdigit():
        return False
    return words[-1] not in STOP_DELIVERED_ERRORS


class Service:
    """helper.exe (a test build of it) installed and started as the service."""

    def __init__(self, wine, executable):
        self.wine = wine
        self.executable = executable
        self.control = ServiceControl(wine)
        self.pid = None
        self.undelivered_stops = []

    def install_and_start(self):
        self.wine.run("sc", "delete", SERVICE_NAME)
        created = self.wine.run("sc", "create", SERVICE_NAME, "binpath=",
                                windows_path(self.executable), check=True)
        assert created.returncode == 0, created.stdout
        self.wine.run("net", "start", SERVICE_NAME, check=True)
        if not wait_until(port_open, timeout=SERVICE_READY_TIMEOUT):
            raise AssertionError("the service did not open 127.0.0.1:47890; sockets on the port: "
                                 f"{hang_evidence.port_sockets()}")
        state, self.pid = self.control.query()
        assert state == 4  # SERVICE_RUNNING

    def stop_and_remove(self):
        """sc stop, waiting for the process to end, then sc delete. A process
        that does not end, or a port left open, is recorded, killed and
        reported as a failure, so that the tests after it start clean."""
        hang = None
        if self.pid is not None and port_open():
            watch = ProcessWatch(self.wine, self.pid)
            try:
                self.stop_control(watch)
            except subprocess.TimeoutExpired:
                hang = self.record_hang("the service did not end within 60 s of sc stop")
            finally:
                watch.kill()
        self.wine.run("sc", "delete", SERVICE_NAME)
        if not wait_until(lambda: not port_open(), timeout=30):
            hang = hang or self.record_hang("port 47890 still listened 30 s after the service was removed")
        if hang is not None:
            raise AssertionError(f"the service hung at its end; see {hang}")

    def stop_control(self, watch):
        """sc stop; then what `watch` saw end (ProcessWatch.results). A Stop
        the manager did not hand over (stop_not_delivered) is sent again,
        and noted in undelivered_stops."""
        stopped = self.wine.run("sc", "stop", SERVICE_NAME, debug="err+sc")
        if not stop_not_delivered(stopped):
            return watch.results(timeout=60)
        try:
            return watch.results(timeout=STOP_DELIVERED_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.undelivered_stops.append(stopped.stderr.strip())
            print(f"sc stop was not handed to the service ({stopped.stderr.strip()}); sent again")
            self.wine.run("sc", "stop", SERVICE_NAME, debug="err+sc")
            return watch.results(timeout=60)

    def record_hang(self, title):
        """Records what the service's threads are doing, then kills it."""
        pids = self.wine.processes(self.executable.name)
        path = hang_evidence.record(EVIDENCE_DIR, f"{title} ({self.executable.name})", pids,
                                    {"winedbg bt all": self.wine.backtraces()})
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_until(lambda: not port_open(), timeout=30)
        return path

    # The control API over HTTP/1.1, one connection per request.
    def request(self, method, path, body=None, headers=None):
        conn = Connection()
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            conn.close()

    def start(self, path, arg):
        """POST /start for a Linux or Windows path; the response body as text."""
        if isinstance(path, Path):
            path = windows_path(path)
        body = json.dumps({"path": path, "arg": arg})
        status, headers, data = self.request("POST", "/start", body,
                                             {"Content-Type": "application/json"})
        assert status == 200, (status, data)
        return data.decode("utf-8")

    def stop(self):
        status, _, data = self.request("POST", "/stop")
        assert (status, data) == (200, b"")

    def logs(self):
        status, headers, data = self.request("GET", "/logs")
        assert status == 200 and headers["content-type"] == "text/plain"
        return data.decode("utf-8")

    def log_lines(self):
        """The captured lines, without the empty lines that separate entries."""
        return [line for line in self.logs().split("\n") if line != ""]


@pytest.fixture
def service_factory(wine):
    """Installs and starts a test build of the service; removes it afterwards."""
    started = []

    def make(executable):
        service = Service(wine, executable)
        started.append(service)
        service.install_and_start()
        return service

    yield make
    for service in started:
        service.stop_and_remove()
