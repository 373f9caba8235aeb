"""A stop comes first: POST /stop and the Stop control (SIGTERM) wait for at
most the one launch under way. After POST /stop the starts that waited go
on, in turn; after the Stop control nothing launches.

The launch under way is held without any timing: the child it replaces waits
in the kernel on a file system whose server never answers, where even
SIGKILL cannot end it until that server goes. So the start that replaces it
holds the child slot for as long as the test wants, while more starts and
the stop are received; then the server is killed and everything runs on."""
import http.client
import json
import os
import signal
import subprocess
import threading

import pytest

from conftest import binary, child_actions, processes_with_parent, wait_until
from wire import H2Client

SIGKILL_BIT = 1 << (signal.SIGKILL - 1)
RECEIVED_BEFORE = ["received before 1", "received before 2", "received before 3"]


@pytest.fixture
def unanswering_mount(tmp_path):
    """A FUSE mount whose name "trap" is never answered (tests/programs/one_file_fuse.c)."""
    if not os.path.exists("/dev/fuse"):
        pytest.skip("/dev/fuse is missing: no user-space file system can be mounted here")
    point = tmp_path / "fuse"
    point.mkdir()
    server = subprocess.Popen([str(binary("helper-test-fuse")), str(binary("helper-test-child")), str(point),
                               "-f", "-s"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: os.path.ismount(point) or server.poll() is not None, 30)
        assert server.poll() is None, "the FUSE server did not mount"
        yield point, server
    finally:
        if server.poll() is None:
            server.kill()
        server.wait()
        subprocess.run(["umount", "-l", str(point)], stderr=subprocess.DEVNULL)


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def waiting_on_fuse(pid):
    """Whether `pid` waits in the kernel for the FUSE server's answer."""
    try:
        with open(f"/proc/{pid}/wchan") as f:
            return f.read() == "request_wait_answer"
    except OSError:
        return False


def kill_pending(pid):
    """Whether SIGKILL was sent to `pid` and has not ended it yet."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return False
    return any(int(fields.get(name, "0").strip(), 16) & SIGKILL_BIT for name in ("SigPnd", "ShdPnd"))


def records_with_arg(service, arg):
    return [r for r in service.records().values() if r["argv"][1:] == [arg]]


def hold_the_slot(service, test_child, mount):
    """Starts a child stuck on the mount, then a start that replaces it and so
    holds the slot, stuck in killing it. Returns that start's thread and the
    list its answer goes into."""
    stuck = child_actions(("await", str(mount / "trap").encode()), "sleep")
    assert service.start(test_child, stuck)[2] == b""
    (record,) = service.wait_for_record(timeout=30).values()
    assert wait_until(lambda: waiting_on_fuse(record["pid"]), 30), "the child did not get stuck on the mount"

    answer = []

    def start():
        try:
            answer.append(service.start(test_child, "under way"))
        except (OSError, http.client.HTTPException) as error:  # the service ended first
            answer.append(error)

    under_way = threading.Thread(target=start)
    under_way.start()
    assert wait_until(lambda: kill_pending(record["pid"]), 30), "the start did not reach the slot"
    return under_way, answer


def send_starts(client, test_child, args):
    streams = []
    for arg in args:
        stream_id = client.send_headers("POST", "/start", [("content-type", "application/json")], end_stream=False)
        client.send_body(stream_id, json.dumps({"path": str(test_child), "arg": arg}))
        streams.append(stream_id)
    return streams


def running_with_arg(arg):
    """Processes anywhere whose only argument is `arg`: children that got
    past the service's exec, recorded or not."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if len(argv) == 2 and argv[1] == arg.encode() and state(entry) not in (None, "Z"):
            found.append(int(entry))
    return found


def test_a_stop_during_a_held_launch_ends_it_and_the_waiting_starts_go_on_after(service, test_child,
                                                                              unanswering_mount):
    mount, server = unanswering_mount
    under_way, under_way_answer = hold_the_slot(service, test_child, mount)
    with H2Client() as client:
        starts = send_starts(client, test_child, RECEIVED_BEFORE)
        stop = client.send_headers("POST", "/stop")
        client.ping()  # every start, then the stop, has been received

        server.kill()  # the stuck child can end now, and the launch under way goes on
        under_way.join(30)
        assert not under_way.is_alive()
        assert under_way_answer[0][2] == b""
        assert client.wait(stop).body == b""
        answers = [client.wait(stream).body for stream in starts]

    # Every start is served as if it came after the stop: each launched in
    # its turn and replaced the one before, so one child runs at the end, and
    # nothing the stop ended or a start replaced is left.
    assert answers == [b""] * len(RECEIVED_BEFORE)
    assert wait_until(lambda: len(processes_with_parent(service.proc.pid)) == 1, 30)
    assert running_with_arg("under way") == []
    assert sum(len(running_with_arg(arg)) for arg in RECEIVED_BEFORE) == 1
    assert service.request("POST", "/stop")[::2] == (200, b"")
    assert processes_with_parent(service.proc.pid) == {}
    # The slot is free for the next start.
    assert service.start(test_child, "after")[2] == b""
    assert wait_until(lambda: len(records_with_arg(service, "after")) == 1, 30)


def control_wait(pid):
    """The system call the service's control thread (its main thread) is in,
    or "running"."""
    with open(f"/proc/{pid}/task/{pid}/syscall") as f:
        return f.read().split()[0]


def test_the_stop_control_ends_the_launch_under_way_and_launches_nothing_after(service, test_child,
                                                                            unanswering_mount):
    mount, server = unanswering_mount
    under_way, _ = hold_the_slot(service, test_child, mount)
    idle = control_wait(service.proc.pid)  # waiting for a control signal
    with H2Client() as client:
        send_starts(client, test_child, RECEIVED_BEFORE)
        client.ping()
        service.proc.send_signal(signal.SIGTERM)
        # The control thread has taken the signal and waits for the slot.
        assert wait_until(lambda: control_wait(service.proc.pid) not in (idle, "running"), 30)
        server.kill()
        assert service.proc.wait(30) == 0
    under_way.join(30)
    for arg in ["under way"] + RECEIVED_BEFORE:
        assert running_with_arg(arg) == [], arg
    assert all(records_with_arg(service, arg) == [] for arg in RECEIVED_BEFORE)
