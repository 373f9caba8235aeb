"""Whatever path a client names, the start never waits on anything the client
controls: the path is walked one component at a time, and no mount but a
local disk, memory or overlay file system of the service's own namespace is
entered, so a pseudo-file is never opened and a user-space file system never
asked. A valid start right after each attack is answered.

The attacker is the unprivileged account nobody; the service runs as root."""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from api import refusal
from conftest import binary, wait_until
from test_program_copy import NOBODY, inotify_watch, nobody_dir, pending_events  # noqa: F401  (a fixture)
from test_program_pin import mounted, need_root, sha256_file  # noqa: F401  (a fixture)
from test_program_size import curl_start_as_nobody

# How long a client waits for the refusal: far more than the walk takes, far
# less than an attacker can hold a start.
ANSWER_SECONDS = 15


def answered_right_after(service, test_child):
    """A valid start, answered and run."""
    assert service.start(test_child, "after")[2] == b""
    record = next(iter(service.wait_for_record(timeout=60).values()))
    assert record["argv"] == [str(test_child), "after"]


# --- the kernel log ---------------------------------------------------------------------

def drain_kernel_log():
    fd = os.open("/proc/kmsg", os.O_RDONLY | os.O_NONBLOCK)
    try:
        while True:
            try:
                if not os.read(fd, 1 << 16):
                    return
            except BlockingIOError:
                return
    finally:
        os.close(fd)


def test_the_kernel_log_is_refused_and_holds_no_start(service, test_child):
    need_root("reading the kernel log")
    if not os.path.exists("/proc/kmsg"):
        pytest.skip("/proc/kmsg is missing here")
    allowed = sha256_file(test_child)
    try:
        # Empty: a read of it would wait for the next kernel message.
        drain_kernel_log()
        assert curl_start_as_nobody("/proc/kmsg", ANSWER_SECONDS) == (0, refusal("", allowed))
        answered_right_after(service, test_child)
    finally:
        # Whatever waits on the kernel log is let go.
        with open("/dev/kmsg", "w") as kmsg:
            kmsg.write("helper end-to-end test: the kernel log is released\n")


# --- pseudo-files --------------------------------------------------------------------------

def sysfs_attribute():
    for path in ("/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/uevent_seqnum", "/sys/power/state"):
        if os.path.exists(path):
            return path
    return None


def tracefs_file():
    for point in ("/sys/kernel/tracing", "/sys/kernel/debug/tracing"):
        if os.path.ismount(point) and os.path.exists(f"{point}/trace"):
            return f"{point}/trace"
    return None


def test_pseudo_files_are_refused_unopened(service, test_child):
    need_root("acting as nobody")
    allowed = sha256_file(test_child)
    pid = service.proc.pid
    # (the path the client names, the same file as the test reaches it)
    files = [("/proc/self/status", f"/proc/{pid}/status"), (f"/proc/{pid}/environ", f"/proc/{pid}/environ")]
    for found in (sysfs_attribute(), tracefs_file()):
        if found:
            files.append((found, found))
    watch = inotify_watch(*(watched for _, watched in files))
    try:
        for path, _ in files:
            assert curl_start_as_nobody(path, ANSWER_SECONDS) == (0, refusal("", allowed)), path
        assert pending_events(watch) == b""
    finally:
        os.close(watch)
    answered_right_after(service, test_child)


# --- user-space file systems ----------------------------------------------------------------

def requests_after_init(log):
    """How many requests the FUSE server has been sent, its INIT aside."""
    text = Path(log).read_text(errors="replace")
    return text.count("opcode: ") - text.count("opcode: INIT ")


def test_a_user_space_file_system_in_the_services_namespace_is_never_asked(mounted, service, test_child):
    allowed = sha256_file(test_child)
    fuse = mounted("fuse", test_child)
    asked = requests_after_init(fuse.server_log)
    try:
        for name in ("trap", "program"):  # "trap" is never answered
            assert curl_start_as_nobody(fuse.point / name, ANSWER_SECONDS) == (0, refusal("", allowed)), name
        assert requests_after_init(fuse.server_log) == asked
        answered_right_after(service, test_child)
    finally:
        # A start caught in the trap is let go before the service is stopped.
        fuse.server.kill()


# nobody, in a user and mount namespace of its own, mounts the test's FUSE
# server and a read-only overlay over it (the overlay asks its layers with
# nobody's credentials, which the FUSE mount admits), then names the trap
# through /proc/<its pid>/root.
FUSE_ATTACKER = r"""
import os, subprocess, sys, time
base, server, source = sys.argv[1:4]
for name in ("fuse", "empty", "mnt"):
    os.mkdir(os.path.join(base, name))
fuse = os.path.join(base, "fuse")
subprocess.Popen([server, source, fuse, "-f", "-s", "-o", "debug"], stderr=sys.stderr, stdout=sys.stderr)
deadline = time.monotonic() + 30
while not os.path.ismount(fuse):
    assert time.monotonic() < deadline, "the FUSE server did not mount"
    time.sleep(0.05)
subprocess.run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir=%s:%s/empty" % (fuse, base),
                os.path.join(base, "mnt")], check=True)
print("/proc/%d/root%s/mnt/trap" % (os.getpid(), base), flush=True)
sys.stdin.read()
"""


@pytest.fixture
def fuse_for_everyone():
    """/dev/fuse usable by every account, as Debian ships it; the mode it had
    is put back afterwards."""
    need_root("changing the mode of /dev/fuse")
    if not os.path.exists("/dev/fuse"):
        pytest.skip("/dev/fuse is missing: no user-space file system can be mounted here")
    mode = os.stat("/dev/fuse").st_mode & 0o7777
    os.chmod("/dev/fuse", 0o666)
    try:
        yield
    finally:
        os.chmod("/dev/fuse", mode)


def test_a_user_space_file_system_behind_another_namespace_is_never_asked(fuse_for_everyone, service, test_child,
                                                                          nobody_dir, tmp_path):
    allowed = sha256_file(test_child)
    source = nobody_dir / "source"
    source.write_bytes(test_child.read_bytes())
    log_path = tmp_path / "fuse.log"
    with open(log_path, "wb") as log:
        attacker = subprocess.Popen(NOBODY + ["unshare", "-Urm", sys.executable, "-c", FUSE_ATTACKER, str(nobody_dir),
                                              str(binary("helper-test-fuse")), str(source)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True,
                                    start_new_session=True)
    try:
        path = attacker.stdout.readline().strip()
        if not path.startswith("/proc/"):
            pytest.skip(f"nobody cannot mount FUSE and an overlay in a namespace of its own here: "
                        f"{log_path.read_text(errors='replace')[-500:]}")
        asked = requests_after_init(log_path)
        assert curl_start_as_nobody(path, ANSWER_SECONDS) == (0, refusal("", allowed))
        time.sleep(0.5)  # a request the start sent would be logged by now
        assert requests_after_init(log_path) == asked
        answered_right_after(service, test_child)
    finally:
        os.killpg(attacker.pid, signal.SIGKILL)
        attacker.wait(timeout=30)
