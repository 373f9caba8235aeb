"""The program digest check through the start route: which files may run,
and the refusal that every other one gets."""
import hashlib
import os
import random
import shutil
import socket

import pytest

from conftest import pid_alive
from api import UTF8, refusal



@pytest.fixture
def allowed(test_child):
    return hashlib.sha256(test_child.read_bytes()).hexdigest()


def test_ping_answers_the_digest_of_the_allowed_program(service, allowed):
    assert service.request("GET", "/ping")[2] == allowed.encode()


# Only a file of the allowed program's size is hashed, and only its digest is
# told: every other size gets the refusal of a file that cannot be read.
@pytest.mark.parametrize("size", [0, 1, 4095, 4096, 4097, 3 * 1024 * 1024 + 17, "the allowed size"])
def test_other_file_refused(service, tmp_path, test_child, allowed, size):
    same_size = size == "the allowed size"
    length = test_child.stat().st_size if same_size else size
    data = random.Random(length).randbytes(length)
    program = tmp_path / "program"
    program.write_bytes(data)
    program.chmod(0o755)
    status, headers, body = service.start(program, "x")
    expected = refusal(hashlib.sha256(data).hexdigest() if same_size else "", allowed)
    assert (status, headers["content-type"], body) == (200, UTF8, expected)
    assert service.records() == {}


@pytest.mark.parametrize("change, quoted", [("one byte more", False), ("one byte less", False),
                                            ("last byte changed", True)])
def test_allowed_program_changed_is_refused(service, tmp_path, test_child, allowed, change, quoted):
    data = test_child.read_bytes()
    if change == "one byte more":
        data += b"\0"
    elif change == "one byte less":
        data = data[:-1]
    else:
        data = data[:-1] + bytes([data[-1] ^ 1])
    program = tmp_path / "program"
    program.write_bytes(data)
    program.chmod(0o755)
    digest = hashlib.sha256(data).hexdigest() if quoted else ""
    assert service.start(program, "x")[2] == refusal(digest, allowed)
    assert service.records() == {}


def unix_socket_file(tmp_path):
    path = tmp_path / "socket"
    holder = socket.socket(socket.AF_UNIX)
    holder.bind(str(path))
    holder.listen()
    return path, holder


@pytest.mark.parametrize("kind", ["missing", "empty path", "directory", "fifo", "/dev/zero", "/dev/null",
                                  "unix socket", "nul then allowed program", "allowed program then nul"])
def test_unusable_path_refused_with_an_empty_digest(service, tmp_path, test_child, allowed, kind):
    holder = None
    if kind == "missing":
        path = str(tmp_path / "nothing-here")
    elif kind == "empty path":
        path = ""
    elif kind == "directory":
        path = str(tmp_path)
    elif kind == "fifo":  # no writer: opening it for reading must not wait for one
        path = str(tmp_path / "fifo")
        os.mkfifo(path)
    elif kind.startswith("/dev/"):  # a device that never ends must not be read
        path = kind
    elif kind == "unix socket":
        path, holder = unix_socket_file(tmp_path)
    elif kind == "nul then allowed program":
        path = "\0" + str(test_child)
    else:  # cut at the NUL, this would be the allowed program
        path = str(test_child) + "\0.bak"
    try:
        status, headers, body = service.start(path, "x")
    finally:
        if holder:
            holder.close()
    assert (status, headers["content-type"], body) == (200, UTF8, refusal("", allowed))
    assert service.records() == {}
    if kind == "missing":
        assert not os.path.exists(path)  # checking a file never creates it


@pytest.mark.parametrize("where", ["copy", "relative copy", "symbolic link"])
def test_any_file_with_the_allowed_digest_is_launched(start_service, tmp_path, test_child, where):
    copy = tmp_path / "copied-program"
    shutil.copy(test_child, copy)
    copy.chmod(0o755)
    if where == "copy":
        path = str(copy)
    elif where == "relative copy":
        path = copy.name  # relative to the service's current directory
    else:
        path = str(tmp_path / "link")
        os.symlink(test_child, path)
    service = start_service(cwd=tmp_path)
    status, headers, body = service.start(path, "run me")
    assert (status, headers["content-type"], body) == (200, UTF8, b"")
    record = next(iter(service.wait_for_record(timeout=60).values()))
    assert record["argv"] == [path, "run me"]


def test_refusal_leaves_the_running_child_alone(service, tmp_path, test_child, allowed):
    assert service.start(test_child, "first")[2] == b""
    (pid,) = service.wait_for_record(timeout=60)
    # Of the allowed size, so its digest is told.
    data = bytearray(test_child.read_bytes())
    data[len(data) // 2] ^= 1
    other = tmp_path / "other"
    other.write_bytes(data)
    assert service.start(other, "second")[2] == refusal(hashlib.sha256(data).hexdigest(), allowed)
    assert pid_alive(pid)
    assert list(service.records()) == [pid]

