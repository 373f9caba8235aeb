"""What a test sees of a service that is hashing a file, through /proc: how
far it has read, and the service held stopped part of the way through."""
import os
import signal
import time

from conftest import wait_until


def open_position(pid, target):
    """The file position of `pid`'s descriptor whose link reads `target`
    (a path, or a memfd's "/memfd:<name> (deleted)"), or None."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:
        return None
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != str(target):
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                return int(f.readline().split()[1])  # "pos:\t<n>"
        except (FileNotFoundError, ValueError, IndexError):
            continue
    return None


def hash_until_stopped_midway(pid, target, size, request):
    """Lets the stopped service run in slices of a few milliseconds, stopped
    in between, until it has hashed 16 MiB of `target` (of `size` bytes) and
    no more than part of it, however slow this machine; it is left stopped."""
    deadline = time.monotonic() + 120
    while (open_position(pid, target) or 0) < (16 << 20):
        assert time.monotonic() < deadline and request.is_alive(), open_position(pid, target)
        os.kill(pid, signal.SIGCONT)
        time.sleep(0.002)
        stop_all_threads(pid)
    position = open_position(pid, target)
    assert position < size, (position, size)
    return position


def stop_all_threads(pid):
    """SIGSTOP, and wait until every thread of `pid` has stopped."""
    os.kill(pid, signal.SIGSTOP)

    def all_stopped():
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] not in ("T", "t"):
                        return False
            except FileNotFoundError:
                pass
        return True

    assert wait_until(all_stopped, timeout=10, interval=0.0005)
