"""The file that runs is the file that was hashed: programs on file systems
that a server controls are refused, a file changed behind a broken lease
never runs, and a script runs from a sealed copy of the text that was hashed."""
import fcntl
import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest

from api import refusal
from conftest import SOURCE_DIR, binary, pid_alive, wait_until
from hashing_probe import hash_until_stopped_midway, stop_all_threads

SCRIPT = SOURCE_DIR / "tests" / "programs" / "script_child.sh"
LEASE_BREAK_TIME = Path("/proc/sys/fs/lease-break-time")


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def need_root(what):
    if os.geteuid() != 0:
        pytest.skip(f"{what} needs root")


# --- file systems ------------------------------------------------------------------

class Mount:
    """A file system of the test's own, mounted on a directory under tmp_path
    and holding a copy of a program; unmounted afterwards."""

    def __init__(self, tmp_path, kind, source):
        self.kind = kind
        self.point = tmp_path / kind
        self.point.mkdir()
        self.server = None
        self.server_log = tmp_path / f"{kind}.log"
        if kind == "tmpfs":
            need_root("mounting a tmpfs")
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(self.point)], check=True)
            self.program = self.point / "program"
            shutil.copy2(source, self.program)
        elif kind == "overlay":
            need_root("mounting an overlay")
            layers = {name: tmp_path / f"overlay-{name}" for name in ("lower", "upper", "work")}
            for directory in layers.values():
                directory.mkdir()
            shutil.copy2(source, layers["lower"] / "program")
            options = "lowerdir={lower},upperdir={upper},workdir={work}".format(**layers)
            subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options, str(self.point)], check=True)
            self.program = self.point / "program"  # still in the lower layer
        else:
            if not os.path.exists("/dev/fuse"):
                pytest.skip("/dev/fuse is missing: no user-space file system can be mounted here")
            with open(self.server_log, "wb") as log:
                self.server = subprocess.Popen([str(binary("helper-test-fuse")), str(source), str(self.point),
                                                "-f", "-s", "-o", "debug"],
                                               stdout=log, stderr=subprocess.STDOUT)
            assert wait_until(lambda: os.path.ismount(self.point) or self.server.poll() is not None)
            assert self.server.poll() is None, self.server_log.read_text()
            self.program = self.point / "program"

    def requests_seen(self, operation):
        """How many requests of `operation` the FUSE server was sent."""
        return self.server_log.read_text(errors="replace").count(f"opcode: {operation} ")

    def unmount(self):
        # Lazily where a process (a child run from it) still uses the mount.
        if self.server is not None:
            if subprocess.run(["fusermount3", "-u", str(self.point)]).returncode != 0:
                subprocess.run(["fusermount3", "-u", "-z", str(self.point)])
            try:
                self.server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        elif subprocess.run(["umount", str(self.point)]).returncode != 0:
            subprocess.run(["umount", "-l", str(self.point)])


def owned_by_root_alone(path):
    """Whether root alone can change `path` and every directory above it."""
    for directory in [Path(path), *Path(path).parents]:
        status = directory.stat()
        if status.st_uid != 0 or status.st_mode & 0o022:
            return False
    return True


@pytest.fixture
def root_only_dir(tmp_path):
    """root_only_dir(kind) -> a directory that root alone can change, as can
    every directory above it, the one place a program runs in place: a tmpfs
    mounted mode=0700 ("tmpfs"), or a directory of the disk under tmp_path
    bound there ("disk"). Each on a directory of its own in /run."""
    need_root("mounting file systems")
    points = []

    def make(kind):
        point = Path(tempfile.mkdtemp(prefix="helper-root-only-", dir="/run"))
        points.append(point)
        if not owned_by_root_alone(point.parent):
            pytest.skip(f"{point.parent} is not root's alone here")
        if kind == "tmpfs":
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", str(point)], check=True)
        else:
            source = tmp_path / f"bound{len(points)}"
            source.mkdir(mode=0o755)
            subprocess.run(["mount", "--bind", str(source), str(point)], check=True)
        return point

    yield make
    # (a bind mount of the same file system is no mount to os.path.ismount)
    for point in points:
        if subprocess.run(["umount", str(point)], stderr=subprocess.DEVNULL).returncode != 0:
            subprocess.run(["umount", "-l", str(point)], stderr=subprocess.DEVNULL)
        point.rmdir()


@pytest.fixture
def mounted(tmp_path):
    mounts = []  # requested before the service, so unmounted after its children ended

    def mount(kind, source):
        mounts.append(Mount(tmp_path, kind, source))
        return mounts[-1]

    yield mount
    for m in mounts:
        m.unmount()


def test_program_on_a_user_space_file_system_is_refused_unread(mounted, service, test_child):
    allowed = sha256_file(test_child)
    assert service.start(test_child, "first")[2] == b""
    (first,) = service.wait_for_record(timeout=60)
    logs = service.logs()

    fuse = mounted("fuse", test_child)
    assert service.start(fuse.program, "served")[2] == refusal("", allowed)
    # Refused before the server was asked anything: not even the name.
    assert fuse.requests_seen("LOOKUP") == 0
    assert fuse.requests_seen("READ") == 0
    assert fuse.requests_seen("OPEN") == 0
    assert pid_alive(first)
    assert list(service.records()) == [first]
    assert service.logs() == logs
    # The file system does serve the allowed program: only where it comes
    # from decided.
    assert sha256_file(fuse.program) == allowed


@pytest.mark.parametrize("kind", ["tmpfs", "overlay"])
def test_program_on_a_local_file_system_runs(mounted, service, test_child, kind):
    local = mounted(kind, test_child)
    assert service.start(local.program, "local")[2] == b""
    record = next(iter(service.wait_for_record(timeout=60).values()))
    assert record["argv"] == [str(local.program), "local"]
    assert service.request("POST", "/stop")[2] == b""


# --- a lease that breaks while the start hashes --------------------------------------

@pytest.fixture
def lease_break_time():
    """Sets fs.lease-break-time; the value it had is put back afterwards."""
    need_root("changing fs.lease-break-time")
    original = LEASE_BREAK_TIME.read_text()

    def set_to(seconds):
        LEASE_BREAK_TIME.write_text(f"{seconds}\n")

    try:
        yield set_to
    finally:
        LEASE_BREAK_TIME.write_text(original)


def test_program_changed_behind_a_broken_lease_never_runs(start_service, root_only_dir, lease_break_time):
    large = binary("helper-test-child-large")
    allowed = sha256_file(large)
    size = large.stat().st_size
    # Where it runs in place, under the lease: root's own directories.
    directory = root_only_dir("tmpfs")
    running, program = directory / "running", directory / "program"
    for copy in (running, program):  # copies that keep the zeros a hole
        subprocess.run(["cp", "--sparse=always", str(large), str(copy)], check=True)

    service = start_service("helper-large-test-service")
    # A running child (of another file: a running program cannot be opened
    # for writing), which the refusal must leave alone.
    assert service.start(running, "first")[2] == b""
    (first,) = service.wait_for_record(timeout=60)
    logs = service.logs()

    lease_break_time(1)
    pid = service.proc.pid
    answer = {}
    request = threading.Thread(target=lambda: answer.update(reply=service.start(program, "second")))
    # The service runs in slices of a few milliseconds, stopped in between,
    # until it has hashed part of the file: however slow this machine, it
    # is stopped with part of the file, not all of it, hashed.
    stop_all_threads(pid)
    stopped = True
    request.start()
    try:
        position = hash_until_stopped_midway(pid, program, size, request)

        # The writer waits for the lease; the kernel breaks it after a second
        # and lets the writer change a byte that has already been hashed.
        changed_at = position // 2
        written = {}

        def write():
            fd = os.open(program, os.O_WRONLY)
            try:
                written["bytes"] = os.pwrite(fd, b"\x5a", changed_at)
            finally:
                os.close(fd)

        writer = threading.Thread(target=write)
        writer.start()
        writer.join(timeout=30)
        assert not writer.is_alive() and written == {"bytes": 1}
    finally:
        if stopped:
            os.kill(pid, signal.SIGCONT)
        request.join(timeout=120)

    # The hash of the bytes read was the allowed digest, and yet the changed
    # file did not run: it is refused like a file that cannot be used.
    assert answer["reply"][2] == refusal("", allowed)
    assert sha256_file(program) != allowed
    assert list(service.records()) == [first]
    assert pid_alive(first)
    assert service.logs() == logs


# --- scripts ---------------------------------------------------------------------------

def test_script_rewritten_while_it_runs_keeps_running_the_hashed_text(start_service, tmp_path):
    original = SCRIPT.read_bytes()
    script = tmp_path / "script.sh"
    script.write_bytes(original)
    script.chmod(0o755)
    service = start_service("helper-script-test-service")

    assert service.start(script, "report-after-go")[2] == b""
    assert wait_until(lambda: service.logs() == b"script child running: report-after-go\n")

    # Once the launch has returned the file is free to be written, and it is
    # rewritten in place: an interpreter that read the file itself would now
    # read this text.
    with open(script, "r+b") as f:
        f.write(b"#!/bin/sh\necho REWRITTEN >&2\n")
        f.truncate()
    (service.record_dir / "go").touch()

    assert wait_until(lambda: b"running text:" in service.logs())
    assert service.logs() == (b"script child running: report-after-go\n\n"
                              b"running text: " + hashlib.sha256(original).hexdigest().encode() + b"\n")


def test_script_runs_from_a_sealed_copy_of_the_hashed_bytes(start_service, tmp_path):
    script = tmp_path / "script.sh"
    shutil.copy2(SCRIPT, script)
    service = start_service("helper-script-test-service")
    assert service.start(script, "x")[2] == b""
    assert wait_until(lambda: any(service.record_dir.glob("script.*.txt")))
    pid = int(next(service.record_dir.glob("script.*.txt")).name.split(".")[1])
    assert wait_until(lambda: open(f"/proc/{pid}/cmdline", "rb").read().startswith(b"sleep\0"))

    def beyond_standard():
        return [fd for fd in os.listdir(f"/proc/{pid}/fd") if fd not in ("0", "1", "2")]

    # An exec shows the new command line a moment before it closes the
    # interpreter's close-on-exec descriptors.
    assert wait_until(lambda: len(beyond_standard()) == 1), beyond_standard()
    (fd,) = beyond_standard()
    assert os.readlink(f"/proc/{pid}/fd/{fd}").startswith("/memfd:")
    copy = os.open(f"/proc/{pid}/fd/{fd}", os.O_RDONLY)
    try:
        assert os.pread(copy, 1 << 20, 0) == SCRIPT.read_bytes()
        seals = fcntl.fcntl(copy, fcntl.F_GET_SEALS)
        assert seals == (fcntl.F_SEAL_WRITE | fcntl.F_SEAL_GROW | fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_SEAL)
    finally:
        os.close(copy)
    writer = os.open(f"/proc/{pid}/fd/{fd}", os.O_WRONLY)
    try:
        with pytest.raises(PermissionError):  # and nobody can change it
            os.write(writer, b"x")
    finally:
        os.close(writer)
    assert service.request("POST", "/stop")[2] == b""
