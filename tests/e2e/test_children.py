"""The single child: what is launched and how, replacing and stopping it, and
what a failed launch leaves behind. Every check looks at real processes: the
test child's record of itself, /proc, and the service's own descriptors."""
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import threading

import pytest

from conftest import (HOST, PORT, SOURCE_DIR, binary, child_actions, holds_descriptor, process_exists,
                      processes_with_parent, wait_until)
import api
from api import UTF8

NO_SIGNALS = "0000000000000000"


def allowed_digest(service):
    return service.request("GET", "/ping")[2].decode()


def refusal(service, digest):
    return api.refusal(digest, allowed_digest(service))


def only_record(service):
    records = service.wait_for_record()
    assert len(records) == 1
    return next(iter(records.values()))


def record_with_arg(service, arg):
    assert wait_until(lambda: any(r["argv"][1:] == [arg] for r in service.records().values()))
    return next(r for r in service.records().values() if r["argv"][1:] == [arg])


def children(service):
    """{pid: "zombie" or "alive"} of the service's child processes."""
    return {pid: "zombie" if state == "Z" else "alive"
            for pid, state in processes_with_parent(service.proc.pid).items()}


def as_bytes(recorded):
    """The child escapes every byte outside printable ASCII as \\u00XX."""
    return recorded.encode("latin-1")


# --- launching ---------------------------------------------------------------

ARGUMENTS = [
    "hello",
    "",
    "two words",
    "  leading and trailing  ",
    "tab\there",
    'a"b',
    '"quoted whole"',
    "back\\slash",
    'a\\"b',
    "ends with backslash\\",
    "ends with two\\\\",
    "'single' $HOME `cmd` ; | & > *",
    "line\nbreak",
    "é ü 😀",
]


@pytest.mark.parametrize("arg", ARGUMENTS)
def test_child_gets_path_and_argument_exactly(service, test_child, arg):
    status, headers, body = service.start(test_child, arg)
    assert (status, headers["content-type"], body) == (200, UTF8, b"")
    record = only_record(service)
    assert [as_bytes(a) for a in record["argv"]] == [str(test_child).encode(), arg.encode()]
    assert record["ppid"] == service.proc.pid


@pytest.mark.parametrize("path", ["helper-test-child", "./helper-test-child", "../tests/helper-test-child"])
def test_relative_path_is_taken_from_the_service_directory(start_service, test_child, path):
    service = start_service(cwd=test_child.parent)
    assert service.start(path, "rel")[2] == b""
    assert only_record(service)["argv"] == [path, "rel"]


def test_start_while_running_kills_the_old_child_first(service, test_child):
    # The first child catches every signal it can, so only SIGKILL ends it.
    first = child_actions("trap", ("write", b"first ready\n"), "sleep")
    assert service.start(test_child, first)[2] == b""
    old = only_record(service)
    assert wait_until(lambda: service.logs() == b"first ready\n")

    assert service.start(test_child, "second")[2] == b""
    new = record_with_arg(service, "second")
    # When the new child began, the old one was already ended and reaped.
    assert new["siblings"] == {}
    assert not process_exists(old["pid"])
    assert children(service) == {new["pid"]: "alive"}
    assert service.logs() == b"first ready\n"  # no "caught ..." line: it was never asked to end


def empty_file(tmp_path, test_child):
    (tmp_path / "empty").write_bytes(b"")
    return tmp_path / "empty"


def child_with_one_more_byte(tmp_path, test_child):
    copy = tmp_path / "longer"
    copy.write_bytes(test_child.read_bytes() + b"\0")
    copy.chmod(0o755)
    return copy


def child_with_one_byte_changed(tmp_path, test_child):
    data = bytearray(test_child.read_bytes())
    data[-1] ^= 1
    copy = tmp_path / "changed"
    copy.write_bytes(data)
    copy.chmod(0o755)
    return copy


# Only a file of the allowed program's size has its digest told.
REFUSED = [
    ("another program", lambda tmp, child: binary("helper"), ""),
    ("the program with one more byte", child_with_one_more_byte, ""),
    ("the program with one byte changed", child_with_one_byte_changed, "digest"),
    ("an empty file", empty_file, ""),
    ("no such file", lambda tmp, child: tmp / "missing", ""),
    ("a directory", lambda tmp, child: child.parent, ""),
    ("an empty path", lambda tmp, child: "", ""),
]


@pytest.mark.parametrize("name,make_path,digest", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_start_leaves_the_running_child_alone(service, test_child, tmp_path, name, make_path, digest):
    assert service.start(test_child, child_actions(("write", b"running\n"), "sleep"))[2] == b""
    running = only_record(service)
    assert wait_until(lambda: service.logs() == b"running\n")

    path = make_path(tmp_path, test_child)
    if digest == "digest":
        digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
    status, headers, body = service.start(path, "x")
    assert (status, headers["content-type"], body) == (200, UTF8, refusal(service, digest))
    assert children(service) == {running["pid"]: "alive"}
    assert len(service.records()) == 1
    assert service.logs() == b"running\n"


def test_stop_ends_the_child_and_repeats_harmlessly(service, test_child):
    for _ in range(2):
        status, headers, body = service.request("POST", "/stop")
        assert (status, headers["content-type"], body) == (200, UTF8, b"")

    assert service.start(test_child, child_actions(("write", b"last words\n"), "sleep"))[2] == b""
    child = only_record(service)
    assert wait_until(lambda: service.logs() == b"last words\n")
    for _ in range(2):
        status, headers, body = service.request("POST", "/stop")
        assert (status, headers["content-type"], body) == (200, UTF8, b"")
        assert not process_exists(child["pid"])  # ended and reaped, no zombie
        assert children(service) == {}
    assert service.logs() == b"last words\n"


@pytest.mark.parametrize("follow_up", ["stop", "start"])
def test_child_that_exited_on_its_own_is_reaped_by_the_next_request(service, test_child, follow_up):
    assert service.start(test_child, child_actions(("write", b"bye\n"), ("exit", 3)))[2] == b""
    child = only_record(service)
    # Nothing watches the child: it waits as a zombie for the next stop.
    assert wait_until(lambda: children(service) == {child["pid"]: "zombie"})

    if follow_up == "stop":
        assert service.request("POST", "/stop")[2] == b""
        assert children(service) == {}
    else:
        assert service.start(test_child, "next")[2] == b""
        assert list(children(service).values()) == ["alive"]
    assert not process_exists(child["pid"])


def copy_without_exec_bit(tmp_path, test_child):
    copy = tmp_path / "not-executable"
    shutil.copyfile(test_child, copy)
    os.chmod(copy, 0o644)
    return copy


LAUNCH_FAILURES = [
    ("no exec bit", copy_without_exec_bit, "x", "Permission denied (os error 13)"),
    ("nul in argument", lambda tmp, child: child, "a\0b", "nul byte found in provided data"),
    ("only a nul", lambda tmp, child: child, "\0", "nul byte found in provided data"),
    # Linux takes no single argument longer than 32 pages.
    ("argument too long", lambda tmp, child: child, "x" * 200000, "Argument list too long (os error 7)"),
]


@pytest.mark.parametrize("name,make_path,arg,text", LAUNCH_FAILURES, ids=[f[0] for f in LAUNCH_FAILURES])
def test_failed_launch_answers_and_logs_its_text_and_leaves_no_child(service, test_child, tmp_path,
                                                                     name, make_path, arg, text):
    assert service.start(test_child, child_actions(("write", b"earlier\n"), "sleep"))[2] == b""
    earlier = only_record(service)
    assert wait_until(lambda: service.logs() == b"earlier\n")

    status, headers, body = service.start(make_path(tmp_path, test_child), arg)
    assert (status, headers["content-type"], body) == (200, UTF8, text.encode())
    # The earlier child was stopped first; the attempt left neither a process
    # nor a zombie behind, and its text is one entry after the earlier lines.
    assert not process_exists(earlier["pid"])
    assert children(service) == {}
    assert len(service.records()) == 1
    assert service.logs() == b"earlier\n\n" + text.encode() + b"\n"
    assert service.request("POST", "/stop")[2] == b""

    # The slot still works.
    assert service.start(test_child, "after")[2] == b""
    assert record_with_arg(service, "after")["siblings"] == {}


# --- what the child inherits ---------------------------------------------------

def test_child_inherits_no_descriptor_beyond_the_standard_three(service, test_child):
    # An earlier child whose forked copy keeps its standard error open, so the
    # service still holds that pipe's read end when the next child starts.
    assert service.start(test_child, child_actions(("write", b"A\n"), "fork", "sleep"))[2] == b""
    assert wait_until(lambda: len(service.records()) == 2)
    earlier_pipe = next(iter(service.records().values()))["fds"]["2"]
    assert wait_until(lambda: service.logs() == b"A\n")

    idle = socket.create_connection((HOST, PORT))  # a connection that never sends anything
    kept = http.client.HTTPConnection(HOST, PORT, timeout=30)  # the start's own, kept open
    try:
        body = json.dumps({"path": str(test_child), "arg": "B"})
        kept.request("POST", "/start", body, {"Content-Type": "application/json"})
        assert kept.getresponse().read() == b""
        record = record_with_arg(service, "B")
        service_fds = {fd: os.readlink(f"/proc/{service.proc.pid}/fd/{fd}")
                       for fd in os.listdir(f"/proc/{service.proc.pid}/fd")}
    finally:
        kept.close()
        idle.close()

    # What the service had open at that moment: the listener, connections and
    # the earlier child's pipe.
    assert holds_descriptor(service.proc.pid, earlier_pipe)
    assert sum(target.startswith("socket:") for target in service_fds.values()) >= 3

    assert sorted(record["fds"]) == ["0", "1", "2"]
    assert record["fds"]["0"] == service_fds["0"] and record["fds"]["1"] == service_fds["1"]
    assert record["fds"]["2"].startswith("pipe:") and record["fds"]["2"] != earlier_pipe
    assert holds_descriptor(service.proc.pid, record["fds"]["2"])  # the service reads the other end


def close_stdin_and_stdout():
    os.close(0)
    os.close(1)


@pytest.mark.parametrize("streams", ["closed", "files"])
def test_child_standard_input_and_output(start_service, test_child, tmp_path, streams):
    if streams == "closed":
        service = start_service(preexec_fn=close_stdin_and_stdout)
        expected = ["/dev/null", "/dev/null"]
    else:
        (tmp_path / "in").write_text("")
        with open(tmp_path / "in") as stdin, open(tmp_path / "out", "w") as stdout:
            service = start_service(stdin=stdin, stdout=stdout)
        expected = [str(tmp_path / "in"), str(tmp_path / "out")]
    assert service.start(test_child, "streams")[2] == b""
    fds = only_record(service)["fds"]
    assert [fds["0"], fds["1"]] == expected
    assert fds["2"].startswith("pipe:")


def ignore_and_block_some_signals():
    signal.signal(signal.SIGQUIT, signal.SIG_IGN)
    signal.signal(signal.SIGALRM, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGWINCH, signal.SIGCHLD})


def signal_mask(pid, field):
    """The mask `field` of /proc status, joined over all threads of `pid` (the
    main thread waits for the control signals, which unblocks them meanwhile)."""
    mask = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as status:
            line = next(l for l in status if l.startswith(field + ":"))
        mask |= int(line.split()[1], 16)
    return mask


def has_signal(mask, number):
    return bool(mask >> (number - 1) & 1)


def test_child_starts_with_default_signal_mask_and_dispositions(start_service, test_child):
    service = start_service(preexec_fn=ignore_and_block_some_signals)
    # The service itself blocks its control signals and ignores several, some
    # of them inherited from whoever started it.
    blocked = signal_mask(service.proc.pid, "SigBlk")
    ignored = signal_mask(service.proc.pid, "SigIgn")
    assert all(has_signal(blocked, s) for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGWINCH))
    assert all(has_signal(ignored, s) for s in (signal.SIGPIPE, signal.SIGQUIT, signal.SIGALRM))

    assert service.start(test_child, "signals")[2] == b""
    record = only_record(service)
    assert (record["sig_blocked"], record["sig_ignored"]) == (NO_SIGNALS, NO_SIGNALS)


def nice_value(pid, thread=None):
    """The nice value of `pid` (or of one of its threads), from /proc stat."""
    path = f"/proc/{pid}/task/{thread}/stat" if thread else f"/proc/{pid}/stat"
    with open(path) as f:
        return int(f.read().rsplit(")", 1)[1].split()[16])


def test_child_runs_at_the_services_priority_like_the_thread_that_launched_it(service, test_child):
    # The threads that hash and launch run at the service's own priority, and
    # so does the child they launch.
    assert service.start(test_child, "@sleep")[2] == b""
    threads = [int(t) for t in os.listdir(f"/proc/{service.proc.pid}/task")]
    assert {nice_value(service.proc.pid, t) for t in threads} == {nice_value(service.proc.pid)}
    child = only_record(service)["pid"]
    assert nice_value(child) == nice_value(service.proc.pid)


# --- script programs -----------------------------------------------------------

def script_records(record_dir):
    found = {}
    for f in record_dir.glob("script.*.txt"):
        found[int(f.name.split(".")[1])] = f.read_text().splitlines()
    return found


def test_script_child_runs_and_writers_are_not_held_back_after_the_launch(start_service, tmp_path):
    script = tmp_path / "script copy.sh"
    shutil.copy2(SOURCE_DIR / "tests" / "programs" / "script_child.sh", script)
    service = start_service("helper-script-test-service")

    status, _, body = service.start(script, "two words")
    assert (status, body) == (200, b"")
    assert wait_until(lambda: len(script_records(service.record_dir)) == 1)
    pid, lines = next(iter(script_records(service.record_dir).items()))
    assert lines[:2] == ["argc=1", "arg=two words"]
    assert wait_until(lambda: service.logs() == b"script child running: two words\n")

    # Once the script has handed over to its last command, the process holds
    # the standard three and the one descriptor the interpreter read the
    # script through, the service's sealed copy of it; nothing else of the
    # service, and not the file itself.
    assert wait_until(lambda: open(f"/proc/{pid}/cmdline", "rb").read().startswith(b"sleep\0"))

    def descriptors():
        found = {}
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                found[fd] = os.readlink(f"/proc/{pid}/fd/{fd}")
            except FileNotFoundError:
                pass  # closed meanwhile
        return found

    def beyond_standard_three():
        return [target for fd, target in descriptors().items() if fd not in ("0", "1", "2")]

    # The last command's loader holds files of its own (ld.so.cache, its
    # libraries) for a moment after the exec: the set settles once it is done.
    assert wait_until(lambda: beyond_standard_three() == ["/memfd:helper-program (deleted)"]), descriptors()
    fds = descriptors()
    assert fds["2"].startswith("pipe:")

    # Nothing keeps writers out once the launch has returned: a non-blocking
    # open for writing would fail at once while the service still held its
    # read lease.
    writer = os.open(script, os.O_WRONLY | os.O_NONBLOCK)
    os.close(writer)

    assert service.request("POST", "/stop")[2] == b""
    assert not process_exists(pid)


# --- concurrency -----------------------------------------------------------------

def test_overlapping_starts_never_leave_two_children(service, test_child):
    clients, starts_each = 6, 5
    barrier = threading.Barrier(clients)
    bodies = []

    def client(number):
        barrier.wait()
        for i in range(starts_each):
            bodies.append(service.start(test_child, f"client-{number}-{i}")[2])

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert bodies == [b""] * (clients * starts_each)
    running = children(service)
    assert list(running.values()) == ["alive"]
    (survivor,) = running
    assert wait_until(lambda: survivor in service.records())
    # Every child that got as far as recording itself found no other child of
    # the service alive, and all but the last have been ended and reaped.
    records = service.records()
    assert all(r["siblings"] == {} for r in records.values())
    assert all(not process_exists(pid) for pid in records if pid != survivor)

    assert service.request("POST", "/stop")[2] == b""
    assert children(service) == {}
