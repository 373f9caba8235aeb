"""What the suites under pressure share: attackers run as `nobody` (or an
account named), the service's memory read from /proc, a well-behaved client
that keeps asking while an attack runs, the legitimate clients that stay
beside one (LegitClients: keep-alive clients and a slow /logs reader), and
ClientsOf, which makes this process's clients those of another account."""
import os
import resource
import subprocess
import threading
import time
from pathlib import Path

import socket

import h2.errors

from wire import HOST, PORT, H2Client, RawConnection, request_bytes

ATTACKERS = Path(__file__).resolve().parent / "attackers.py"
PYTHON = "/usr/bin/python3"  # the system's, which `nobody` may run
PING = request_bytes("GET", "/ping")
LOGS = request_bytes("GET", "/logs")
SANITIZED = bool(os.environ.get("HELPER_SANITIZE"))


def status_kib(pid, field):
    """A "VmHWM"/"VmRSS" line of /proc/PID/status, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# The accounts a test may run clients as, and the group of each.
ACCOUNT_GROUPS = {"nobody": "nogroup", "daemon": "daemon"}


def as_account(user):
    """The command prefix that runs a program as `user` (nothing for root)."""
    if user == "root":
        return []
    return ["setpriv", f"--reuid={user}", f"--regid={ACCOUNT_GROUPS[user]}", "--clear-groups"]


# Run as the account: makes a TCP socket for each octet it reads on the
# channel, and hands it back.
SOCKET_MAKER = """
import socket, sys
channel = socket.socket(fileno=int(sys.argv[1]))
while channel.recv(1):
    made = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    socket.send_fds(channel, [b"s"], [made.fileno()])
    made.close()
"""


class ClientsOf:
    """While it is entered, every client this process opens with
    socket.create_connection (wire's, the pingers', the legitimate clients')
    is a client of `user`: the service tells a client's account by who made
    its socket, so a process of that account makes each one and hands it
    over. Root's clients are this process's own."""

    def __init__(self, user):
        self.user = user
        self._lock = threading.Lock()

    def _create_connection(self, address, timeout=socket._GLOBAL_DEFAULT_TIMEOUT, source_address=None, **_):
        with self._lock:
            self._channel.sendall(b"s")
            _, fds, _, _ = socket.recv_fds(self._channel, 1, 1)
        sock = socket.socket(fileno=fds[0])
        try:
            if timeout is not socket._GLOBAL_DEFAULT_TIMEOUT:
                sock.settimeout(timeout)
            sock.connect(address)
        except BaseException:
            sock.close()
            raise
        return sock

    def __enter__(self):
        if self.user == "root":
            return self
        self._channel, theirs = socket.socketpair()
        self._proc = subprocess.Popen(as_account(self.user) + [PYTHON, "-c", SOCKET_MAKER, str(theirs.fileno())],
                                      pass_fds=(theirs.fileno(),))
        theirs.close()
        self._original = socket.create_connection
        socket.create_connection = self._create_connection
        return self

    def __exit__(self, *exc):
        if self.user == "root":
            return
        socket.create_connection = self._original
        self._channel.close()
        self._proc.wait(10)


def limit_descriptors(soft, hard):
    """A preexec_fn that sets RLIMIT_NOFILE of the process to be started."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class Attack:
    """attackers.py KIND COUNT [ARG], run as `user` (nobody unless named);
    `ready` is how many connections it opened, `closed` (after stop) how
    many the service ended."""

    def __init__(self, kind, count, arg=None, user="nobody"):
        args = [PYTHON, str(ATTACKERS), kind, str(count)] + ([str(arg)] if arg is not None else [])
        self.proc = subprocess.Popen(
            as_account(user) + args,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            preexec_fn=limit_descriptors(count + 64, count + 64))
        line = self.proc.stdout.readline()
        assert line.startswith("ready"), f"attacker {kind} did not start: {line!r}"
        self.ready = int(line.split()[1])
        self.closed = None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            line = self.proc.stdout.readline()
            self.closed = int(line.split()[1]) if line.startswith("closed") else None
            self.proc.wait(60)
        return self.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            try:
                self.stop()
            except Exception:
                self.proc.kill()
                self.proc.wait()


def ping_once(timeout):
    """One GET /ping on a fresh HTTP/1.1 connection: the seconds it took, or
    None when it was not answered in `timeout` seconds."""
    began = time.monotonic()
    try:
        with RawConnection(timeout=timeout) as conn:
            conn.send(PING)
            response = conn.read_response()
            if response.status != 200 or len(response.body) != 64:
                return None
    except (OSError, EOFError):  # not answered, or closed without an answer
        return None
    return time.monotonic() - began


class Pinger:
    """A well-behaved client: one small request at a time, each answer read,
    every `interval` seconds, from start until stop."""

    def __init__(self, interval=0.1, timeout=5.0):
        self.interval, self.timeout = interval, timeout
        self.answered, self.missed, self.slowest = 0, 0, 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            took = ping_once(self.timeout)
            if took is None:
                self.missed += 1
            else:
                self.answered += 1
                self.slowest = max(self.slowest, took)
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


class SteadyClients:
    """Legitimate clients that stay connected: one HTTP/1.1 keep-alive
    connection and one HTTP/2 connection, each asking GET /ping once every
    `interval` seconds on the same connection. `lost` lists how each one
    that the service closed or left unanswered went. A stream refused while
    the service is over its ceiling (REFUSED_STREAM) is asked again, as
    clients do: `refused` counts them."""

    def __init__(self, interval=1.0, timeout=10.0, logs_first=False):
        self.interval, self.timeout, self.logs_first = interval, timeout, logs_first
        self.answered, self.refused, self.lost = 0, 0, []
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, args=(http2,), daemon=True) for http2 in (False, True)]

    def _ask(self, conn, http2):
        if http2:
            for _ in range(50):
                response = conn.request("GET", "/ping")
                if response.reset != h2.errors.ErrorCodes.REFUSED_STREAM:
                    break
                self.refused += 1
                time.sleep(0.1)
            return response.status if response.ended and response.reset is None else response.reset
        conn.send(PING)
        return conn.read_response().status

    def _run(self, http2):
        name = "HTTP/2" if http2 else "HTTP/1.1"
        try:
            conn = H2Client() if http2 else RawConnection(timeout=self.timeout)
            conn.sock.settimeout(self.timeout)
            with conn:
                if http2 and self.logs_first:  # one large answer read, then small ones
                    response = conn.request("GET", "/logs")
                    if response.status != 200 or not response.ended:
                        self.lost.append(f"{name}: /logs status {response.status}")
                        return
                while not self._stop.is_set():
                    status = self._ask(conn, http2)
                    if status != 200:
                        self.lost.append(f"{name}: status {status}")
                        return
                    self.answered += 1
                    self._stop.wait(self.interval)
        except Exception as error:  # the figure is how it was lost
            self.lost.append(f"{name}: {error!r}")

    def __enter__(self):
        for thread in self._threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for thread in self._threads:
            thread.join()


class SlowLogsReader:
    """A legitimate client on a slow link: one HTTP/1.1 connection asking
    GET /logs again and again, each answer read whole at `rate` octets a
    second. `lost` says how it went when the service closed it or left it
    unanswered; `answers` counts the answers read whole, `octets` all."""

    def __init__(self, rate=64 * 1024, timeout=10.0):
        self.rate, self.timeout = rate, timeout
        self.answers, self.octets, self.lost = 0, 0, []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _read_answer(self, sock):
        step = 0.125
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                raise EOFError("closed before the head")
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 200"), head[:40]
        length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        left = length - len(rest)
        self.octets += len(rest)
        while left > 0 and not self._stop.is_set():
            began = time.monotonic()
            want = min(left, int(self.rate * step))
            while want > 0:
                chunk = sock.recv(want)
                if not chunk:
                    raise EOFError(f"closed with {left} octets of the answer unread")
                want -= len(chunk)
                left -= len(chunk)
                self.octets += len(chunk)
            self._stop.wait(max(0.0, step - (time.monotonic() - began)))
        return left == 0

    def _run(self):
        try:
            with socket.create_connection((HOST, PORT), timeout=self.timeout) as sock:
                while not self._stop.is_set():
                    sock.sendall(LOGS)
                    if self._read_answer(sock):
                        self.answers += 1
        except Exception as error:  # the figure is how it was lost
            self.lost.append(f"/logs reader: {error!r}")

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


class LegitClients:
    """The legitimate clients beside an attack: SteadyClients (HTTP/1.1 and
    HTTP/2, a request a second, the HTTP/2 one reading /logs first when
    `logs_first`) and a SlowLogsReader at 64 KiB/s. `lost` lists every one
    the service closed or left unanswered."""

    def __init__(self, logs_first=False):
        self.steady = SteadyClients(logs_first=logs_first)
        self.reader = SlowLogsReader()

    @property
    def lost(self):
        return self.steady.lost + self.reader.lost

    def summary(self):
        return (f"steady: {self.steady.answered} answered, {self.steady.refused} refused; "
                f"logs reader: {self.reader.answers} answers, {self.reader.octets // 1024} KiB read")

    def __enter__(self):
        self.reader.__enter__()
        self.steady.__enter__()
        return self

    def __exit__(self, *exc):
        self.steady.__exit__(*exc)
        self.reader.__exit__(*exc)


def first_answer_times(count, timeout=10.0, pause=0.2):
    """Seconds each of `count` new connections took to get GET /ping
    answered (None for one that was not, within `timeout`)."""
    times = []
    for _ in range(count):
        times.append(ping_once(timeout))
        time.sleep(pause)
    return times
