"""helper.exe as a real service under Wine's service control manager: the
control API from Linux, a real Windows child, the share mode of the program
file, service controls, and the Stop control."""
import hashlib
import json
import subprocess
from pathlib import Path

import pytest

from conftest import (HOST, PORT, Connection, ProcessWatch, Service, connect, program, wait_until,
                      windows_path)

CHILD = "helper-child-probe.exe"
SERVICE = "helper-windows-test-service.exe"


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def refusal(digest, allowed):
    return ("The SHA256 hash of the program requesting execution is: " + digest +
            ". The helper program only allows execution of applications with the SHA256 hash: " +
            allowed + ".")


class ChildRecord:
    """What one child probe wrote to its standard error (see child_probe.cpp)."""

    def __init__(self, lines):
        self.pid = None
        self.argv = []
        self.cmdline = None
        self.handles = []  # (value, file type, is socket)
        for line in lines:
            words = line.split(" ")
            if words[0] == "pid":
                self.pid = int(words[1])
            elif words[0] == "cmdline":
                self.cmdline = unhex(words[1])
            elif words[0] == "arg":
                self.argv.append(unhex(words[2]))
            elif words[0] == "handle":
                fields = dict(w.split("=") for w in words[2:])
                self.handles.append((int(words[1]), int(fields["type"]), fields["socket"] == "1"))


def unhex(text):
    return "" if text == "-" else bytes.fromhex(text).decode("utf-8")


class Probes:
    """Starts child probes and reads each one's record from GET /logs."""

    def __init__(self, service):
        self.service = service
        self.seen = set()

    def start(self, arg, path=None):
        path = path or program(CHILD)
        body = self.service.start(path, arg)
        assert body == "", body
        record = None

        def found():
            nonlocal record
            record = self.latest()
            return record is not None

        assert wait_until(found, timeout=60), self.service.logs()
        self.seen.add(record.pid)
        return record

    def latest(self):
        """The last complete record of a probe not seen before, if any."""
        lines = self.service.log_lines()
        for end in range(len(lines) - 1, -1, -1):
            if lines[end] != "ready":
                continue
            for begin in range(end, -1, -1):
                if lines[begin].startswith("pid "):
                    record = ChildRecord(lines[begin:end])
                    return None if record.pid in self.seen else record
            return None
        return None


@pytest.fixture(scope="module")
def service(wine):
    running = Service(wine, program(SERVICE))
    running.install_and_start()
    yield running
    running.stop_and_remove()


@pytest.fixture(scope="module")
def probes(service):
    return Probes(service)


def test_ping_over_http1_and_http2_gives_the_allowed_digest(service):
    allowed = sha256_file(program(CHILD))
    http1 = subprocess.run(["curl", "-s", "--http1.1", "-i", f"http://{HOST}:{PORT}/ping"],
                           capture_output=True, timeout=60, check=True).stdout.decode()
    head, body = http1.split("\r\n\r\n", 1)
    assert head.startswith("HTTP/1.1 200")
    assert "content-type: text/plain; charset=utf-8" in head.lower()
    assert body == allowed

    http2 = subprocess.run(["nghttp", "-v", f"http://{HOST}:{PORT}/ping"],
                           capture_output=True, timeout=60, check=True).stdout.decode()
    assert ":status: 200" in http2
    assert "content-type: text/plain; charset=utf-8" in http2
    assert allowed in http2


# Arguments that the Windows rules make hard to pass: each must come back
# unchanged as the child's one argument, as CommandLineToArgvW splits it.
ARGUMENTS = [
    "",
    "plain",
    "two words",
    "  spaces  around  ",
    "tab\there",
    'a"b',
    '"quoted"',
    'a\\"b',
    "trailing\\",
    "two words\\",
    "two words\\\\",
    "C:\\Program Files\\dir\\",
    "\\\\server\\share\\",
    'mixed \\" and \\\\" end\\',
    "%PATH% & | < > ^ !x!",
    "caf\u00e9 \u2603 \U0001f600",
]


@pytest.mark.parametrize("arg", ARGUMENTS, ids=range(len(ARGUMENTS)))
def test_child_receives_its_argument_intact(service, probes, arg):
    path = program(CHILD)
    record = probes.start(arg)
    assert record.argv == [windows_path(path), arg]
    # The command line: the path exactly as given in quotes, a space, the argument.
    assert record.cmdline.startswith('"' + windows_path(path) + '" ')


def test_child_inherits_only_its_standard_error_pipe(service, probes):
    # Open connections are accepted sockets in the service; a child that
    # inherited every inheritable handle would hold them too.
    idle = [connect() for _ in range(3)]
    kept = Connection(timeout=60)
    try:
        kept.request("GET", "/ping")
        kept.getresponse().read()
        record = probes.start("handles")
    finally:
        kept.close()
        for s in idle:
            s.close()
    assert [h for h in record.handles if h[2]] == [], record.handles
    pipes = [h for h in record.handles if h[1] == 3]  # FILE_TYPE_PIPE
    assert len(pipes) == 1, record.handles


def test_refused_start_leaves_the_child_running_and_stop_ends_it(wine, service, probes, workdir):
    record = probes.start("keep running")
    watch = ProcessWatch(wine, record.pid)
    try:
        before = service.logs()
        # Only a file of the allowed program's size has its digest told.
        other = program("helper-sleeper.exe")
        assert service.start(other, "x") == refusal("", sha256_file(program(CHILD)))
        changed = workdir / "changed.exe"
        data = bytearray(program(CHILD).read_bytes())
        data[-1] ^= 1
        changed.write_bytes(data)
        assert service.start(changed, "x") == refusal(sha256_file(changed), sha256_file(program(CHILD)))
        missing = workdir / "no-such-program.exe"
        assert service.start(missing, "x") == refusal("", sha256_file(program(CHILD)))
        # Cut at the NUL, the path would name the allowed program itself.
        truncated = windows_path(program(CHILD)) + "\0.txt"
        assert service.start(truncated, "x") == refusal("", sha256_file(program(CHILD)))
        assert service.logs() == before
        assert watch.running()
        service.stop()
        exit_code, _ = watch.results()[record.pid]
        assert exit_code == 1
        service.stop()  # a second stop finds no child
    finally:
        watch.kill()


def test_requests_not_from_a_local_program_are_refused_and_leave_the_child_alone(wine, service, probes):
    refused = (403, "text/plain; charset=utf-8", b"Request refused: only local programs may use this service")
    record = probes.start("stays")
    watch = ProcessWatch(wine, record.pid)
    try:
        before = service.logs()
        start = json.dumps({"path": windows_path(program(CHILD)), "arg": "from a page"})
        for path, body in (("/start", start), ("/stop", None)):
            for fields in ({"Host": "evil.example"}, {"Host": "localhost."}, {"Origin": "null"},
                           {"Sec-Fetch-Site": "cross-site"}):
                status, headers, data = service.request("POST", path, body, fields)
                assert (status, headers["content-type"], data) == refused, fields
        http2 = subprocess.run(["nghttp", "-v", "-H", ":authority: evil.example", f"http://{HOST}:{PORT}/stop"],
                               capture_output=True, timeout=60, check=True).stdout.decode()
        assert ":status: 403" in http2 and refused[2].decode() in http2
        assert service.logs() == before
        assert watch.running()
    finally:
        watch.kill()


def test_start_replaces_the_running_child(wine, service, probes):
    first = probes.start("first")
    watch = ProcessWatch(wine, first.pid)
    try:
        second = probes.start("second")
        assert watch.results()[first.pid][0] == 1
        assert second.pid != first.pid
    finally:
        watch.kill()


def test_nul_in_the_argument_is_refused_and_logged(service):
    service.stop()
    text = "nul byte found in provided data"
    assert service.start(program(CHILD), "a\0b") == text
    assert service.log_lines()[-1] == text


def service_unix_pid(wine, executable):
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if executable.encode() not in (entry / "cmdline").read_bytes():
                continue
            if f"WINEPREFIX={wine.prefix}".encode() in (entry / "environ").read_bytes().split(b"\0"):
                return int(entry.name)
        except OSError:
            continue
    raise AssertionError(f"no process of {executable}")


def bytes_read(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def test_interrogate_and_user_controls_change_nothing(wine, service, probes):
    record = probes.start("controls")
    watch = ProcessWatch(wine, record.pid)
    try:
        # Wine reports success whatever a handler returns; the handler's own
        # results (0 and 120) are covered by its table test.
        for code in (4, 128, 255):
            assert service.control.control(code) == 0
        assert service.control.query()[0] == 4
        assert watch.running()
        status, _, body = service.request("GET", "/ping")
        assert status == 200 and len(body) == 64
    finally:
        service.stop()
        watch.kill()
