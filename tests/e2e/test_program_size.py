"""The allowed program is pinned by its size as well as its digest: a file of
another size is refused before any of it is read, with the refusal of a file
that cannot be read, so a refusal never tells the digest of such a file.
The attacker is an unprivileged account; the service runs as root."""
import http.client
import json
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from api import refusal
from conftest import binary
from hashing_probe import hash_until_stopped_midway, stop_all_threads
from test_program_copy import nobody_dir  # noqa: F401  (a fixture)
from test_program_pin import need_root, root_only_dir, sha256_file  # noqa: F401  (a fixture)
from wire import HOST, PORT

AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
EXABYTES = 9_000_000_000_000_000_000  # a sparse file on tmpfs: no memory, no disk


def curl_start_as_nobody(path, max_time):
    """POST /start for `path` with curl run as nobody: (exit status, body)."""
    body = json.dumps({"path": str(path), "arg": "x"})
    done = subprocess.run(AS_NOBODY + ["curl", "-sS", "--max-time", str(max_time), "-H",
                                       "Content-Type: application/json", "--data-binary", body,
                                       f"http://{HOST}:{PORT}/start"],
                          capture_output=True, timeout=max_time + 60)
    return done.returncode, done.stdout


def bytes_read(pid):
    """What process `pid` has read so far through read(2) and its kin."""
    with open(f"/proc/{pid}/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


@pytest.fixture
def shm_dir():
    """A directory on /dev/shm (tmpfs) that nobody may write, removed afterwards."""
    need_root("acting as nobody")
    directory = Path("/dev/shm") / f"helper-size-{os.getpid()}"
    directory.mkdir(mode=0o777)
    directory.chmod(0o777)
    try:
        yield directory
    finally:
        for entry in directory.iterdir():
            entry.unlink()
        directory.rmdir()


def test_sparse_file_of_exabytes_is_refused_unread_and_the_service_stays_free(service, shm_dir, test_child):
    allowed = sha256_file(test_child)
    huge = shm_dir / "huge"
    subprocess.run(AS_NOBODY + ["truncate", "-s", str(EXABYTES), str(huge)], check=True)
    assert huge.stat().st_size == EXABYTES

    # More starts at once than there are threads for blocking work, each
    # given up by its client after a second; what they answer is not the
    # point, that they leave nothing behind is.
    attempts = 2 * max(4, 2 * (os.cpu_count() or 1)) + 1
    read_before = bytes_read(service.proc.pid)
    clients = [threading.Thread(target=curl_start_as_nobody, args=(huge, 1)) for _ in range(attempts)]
    for client in clients:
        client.start()
    for client in clients:
        client.join()

    # Refused at once, with the empty digest, and none of it was read: a
    # file that size takes centuries to read.
    assert curl_start_as_nobody(huge, 30) == (0, refusal("", allowed))
    assert bytes_read(service.proc.pid) - read_before < (1 << 20)
    # A stop and a start of the allowed program are answered right after.
    assert service.request("POST", "/stop")[2] == b""
    assert service.start(test_child, "after")[2] == b""
    record = next(iter(service.wait_for_record(timeout=60).values()))
    assert record["argv"] == [str(test_child), "after"]


def test_unreadable_secret_refusal_quotes_no_digest(service, tmp_path, test_child):
    need_root("acting as nobody")
    allowed = sha256_file(test_child)
    secret = tmp_path / "secret"
    secret.write_bytes(b"root's alone\n")
    secret.chmod(0o600)
    for path in ("/etc/shadow", secret):
        assert os.path.getsize(path) != test_child.stat().st_size
        assert curl_start_as_nobody(path, 30) == (0, refusal("", allowed)), path
    assert service.records() == {}


# --- a file that grows while it is hashed ----------------------------------------------

# Run as nobody: a file of its own holding the given program, grown by a
# sparse tail to the given size, which it keeps open for writing (so the
# service can take no lease on it). It prints the file's path, then appends
# one byte through that descriptor when told to, and prints "grown".
ATTACKER = r"""
import os, sys
source, path, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o755)
with open(source, "rb") as f:
    os.write(fd, f.read())
os.ftruncate(fd, size)
print(path, flush=True)
sys.stdin.readline()
os.pwrite(fd, b"\x7f", size)
print("grown", flush=True)
sys.stdin.readline()
"""


def start_waiting_long(path):
    """POST /start for `path` on a client that waits up to 10 minutes: the body."""
    conn = http.client.HTTPConnection(HOST, PORT, timeout=600)
    try:
        conn.request("POST", "/start", json.dumps({"path": str(path), "arg": "x"}),
                     {"Content-Type": "application/json"})
        return conn.getresponse().read()
    finally:
        conn.close()


def test_file_of_the_pinned_size_that_grows_while_it_is_hashed_is_refused(start_service, nobody_dir):
    need_root("acting as nobody")
    large = binary("helper-test-child-large")
    allowed = sha256_file(large)
    size = large.stat().st_size
    growing = nobody_dir / "grows"
    attacker = subprocess.Popen(AS_NOBODY + [sys.executable, "-c", ATTACKER, str(large), str(growing), str(size)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    service = start_service("helper-large-test-service")
    pid = service.proc.pid
    answer = {}
    # The client waits as long as the slices and the rest of the hash take.
    request = threading.Thread(target=lambda: answer.update(reply=start_waiting_long(path)))
    stopped = False
    try:
        path = attacker.stdout.readline().decode().strip()
        assert path == str(growing), path
        # The file grows with part of it, not all of it, hashed.
        stop_all_threads(pid)
        stopped = True
        request.start()
        hash_until_stopped_midway(pid, growing, size, request)

        attacker.stdin.write(b"grow\n")
        attacker.stdin.flush()
        assert attacker.stdout.readline() == b"grown\n"
        assert os.stat(path).st_size == size + 1
    finally:
        if stopped:
            os.kill(pid, signal.SIGCONT)
        if request.ident is not None:
            request.join(timeout=600)
        attacker.stdin.close()
        attacker.wait(timeout=30)

    # The pinned size was all there was when it was opened; the bytes that
    # came after it are not followed, and no digest is told.
    assert answer["reply"] == refusal("", allowed)
    assert service.records() == {}


LEASE_BREAK_TIME = Path("/proc/sys/fs/lease-break-time")


@pytest.fixture
def short_lease_break():
    """fs.lease-break-time at 1 second; the value it had is put back afterwards."""
    need_root("changing fs.lease-break-time")
    original = LEASE_BREAK_TIME.read_text()
    LEASE_BREAK_TIME.write_text("1\n")
    try:
        yield
    finally:
        LEASE_BREAK_TIME.write_text(original)


def test_file_run_in_place_that_grows_behind_a_broken_lease_is_refused(start_service, root_only_dir,
                                                                       short_lease_break):
    large = binary("helper-test-child-large")
    allowed = sha256_file(large)
    size = large.stat().st_size
    program = root_only_dir("tmpfs") / "program"  # root's own, under root's own directories
    subprocess.run(["cp", "--sparse=always", str(large), str(program)], check=True)
    service = start_service("helper-large-test-service")
    pid = service.proc.pid
    answer = {}
    request = threading.Thread(target=lambda: answer.update(reply=start_waiting_long(program)))
    stop_all_threads(pid)
    try:
        request.start()
        hash_until_stopped_midway(pid, program, size, request)
        # The writer waits for the lease, which the kernel breaks after a
        # second; then it appends a byte while the service is still stopped.
        with open(program, "ab") as f:
            f.write(b"\x7f")
        assert program.stat().st_size == size + 1
    finally:
        os.kill(pid, signal.SIGCONT)
        request.join(timeout=600)

    # The bytes beyond the size at open are not followed, and no digest is told.
    assert answer["reply"] == refusal("", allowed)
    assert service.records() == {}
