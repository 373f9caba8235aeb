"""A start waits on nothing another client holds, and holds little itself.

Any user can hold a directory's lock for as long as it likes (a FUSE file
whose reads are never answered, mapped as the buffer of getdents64, and a
mkdir queued behind it): from then on every lookup of a name the kernel has
not cached waits. The service looks such a name up in a process of its own
and gives up after its deadline; the start that named it is refused, the
others go on, and the service still stops at once. A walk holds a few
descriptors whatever the depth of the path, and a path that leaves by ".."
a directory others may not search is refused before anything in it is
looked at.

The attacker is the unprivileged account nobody; the service runs as root."""
import contextlib
import os
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import uuid
from pathlib import Path

import pytest

from api import refusal
from conftest import PortHolder, binary, processes_with_parent, wait_until
from test_program_copy import NOBODY, nobody_dir  # noqa: F401  (a fixture)
from test_program_pin import need_root, sha256_file
from test_program_size import curl_start_as_nobody
from test_program_walk import fuse_for_everyone  # noqa: F401  (a fixture)

# How long a client waits for an answer: far more than the walk's deadline,
# far less than an attacker holds a lock.
ANSWER_SECONDS = 15
# What src/platform/posix/lookup_process.h allows to be stuck for one
# account key: a start is charged to its client's account.
STUCK_PER_ACCOUNT = 4
# The descriptors a walk may add to the service's, with the connections of
# the clients that flood it.
WALK_DESCRIPTORS = 32
WAYS = ["fusermount3", "user namespace"]


class Holder:
    """helper-test-lock-holder run as nobody, holding `directories`."""

    def __init__(self, way, point, directories, log_path):
        prefix = NOBODY + ([] if way == "fusermount3" else ["unshare", "-Urm"])
        with open(log_path, "wb") as log:
            self.proc = subprocess.Popen(prefix + [str(binary("helper-test-lock-holder")), str(point),
                                                   *map(str, directories)],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                         start_new_session=True)
        self.point = point
        ready, _, _ = select.select([self.proc.stdout], [], [], 60)
        self.held = bool(ready) and self.proc.stdout.readline() == b"held\n"
        self.connection = self.fuse_connection()

    def fuse_connection(self):
        """The FUSE connection of the holder's mount, as its namespace shows it."""
        try:
            with open(f"/proc/{self.proc.pid}/mountinfo") as table:
                for line in table:
                    fields = line.split()
                    if fields[4] == str(self.point):
                        return fields[2].split(":")[1]
        except OSError:
            pass
        return None

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()  # the holder ends; the stalled read fails
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        # Whatever still waits on the file system is let go.
        if self.connection:
            if not os.path.exists("/sys/fs/fuse/connections/" + self.connection):
                subprocess.run(["mount", "-t", "fusectl", "fusectl", "/sys/fs/fuse/connections"],
                               stderr=subprocess.DEVNULL)
            try:
                with open(f"/sys/fs/fuse/connections/{self.connection}/abort", "w") as abort:
                    abort.write("1")
            except OSError:
                pass
        subprocess.run(["umount", "-l", str(self.point)], stderr=subprocess.DEVNULL)


@pytest.fixture
def hold(fuse_for_everyone, nobody_dir, tmp_path):
    """hold(way, *directories) -> Holder, let go at the end of the test
    (named last, so that it is let go before anything else ends)."""
    holders = []

    def start(way, *directories):
        if way == "fusermount3" and not shutil.which("fusermount3"):
            pytest.skip("fusermount3 is missing here")
        if not os.path.exists("/dev/fuse"):
            pytest.skip("/dev/fuse is missing: no user-space file system can be mounted here")
        point = nobody_dir / f"mount{len(holders)}"
        point.mkdir()
        os.chown(point, 65534, 65534)
        log = tmp_path / f"holder{len(holders)}.log"
        holder = Holder(way, point, directories, log)
        holders.append(holder)
        if not holder.held:
            pytest.skip(f"nobody cannot hold a directory through {way} here: "
                        f"{log.read_text(errors='replace')[-500:]}")
        return holder

    yield start
    for holder in holders:
        holder.release()


@pytest.fixture
def program_dir(test_child):
    """A directory of root's holding a copy of the allowed program."""
    need_root("acting as nobody")
    path = Path(tempfile.mkdtemp(prefix="helper-program-"))
    path.chmod(0o755)
    shutil.copy2(test_child, path / "program")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def stuck_lookups(service):
    """The service's own processes asleep in the kernel: its lookups."""
    return [pid for pid, state in processes_with_parent(service.proc.pid).items() if state == "D"]


def waiting_in_the_kernel(service):
    """Whether a thread of the service, or a process of its own, sleeps
    uninterruptibly: its start has reached the held directory."""
    pid = service.proc.pid
    states = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except OSError:
            pass
    return "D" in states or bool(stuck_lookups(service))


def started(service, program, arg):
    """A start of `program` answered and run."""
    assert service.start(program, arg)[2] == b""
    assert wait_until(lambda: any(r["argv"][1:] == [arg] for r in service.records().values()), 60)


def absent_name(directory):
    """A name the kernel has never looked up in `directory`."""
    return Path(directory) / f"absent-{uuid.uuid4().hex}"


@pytest.mark.parametrize("way", WAYS)
def test_a_held_directory_holds_only_the_start_that_names_it(way, service, program_dir, nobody_dir, hold):
    allowed = sha256_file(program_dir / "program")
    started(service, program_dir / "program", "before")
    own = nobody_dir / "own"
    own.mkdir()
    os.chown(own, 65534, 65534)
    hold(way, program_dir, own)
    for directory in (program_dir, own):
        assert curl_start_as_nobody(absent_name(directory), ANSWER_SECONDS) == (0, refusal("", allowed))
    # Meanwhile: a start of the cached path, and a ping.
    started(service, program_dir / "program", "during")
    assert service.request("GET", "/ping")[0] == 200
    assert len(stuck_lookups(service)) <= STUCK_PER_ACCOUNT


def starts_held_by_nobody(hold, nobody_dir, count, allowed):
    """`count` directories of nobody's held by nobody, and a start of nobody's
    naming an uncached name in each: each is refused with the empty digest."""
    held = []
    for n in range(count):
        held.append(nobody_dir / f"held{n}")
        held[-1].mkdir()
        os.chown(held[-1], 65534, 65534)
    hold("fusermount3", *held)
    for directory in held:
        assert curl_start_as_nobody(absent_name(directory), ANSWER_SECONDS) == (0, refusal("", allowed))


def test_stuck_lookups_are_capped_and_refused_at_once(service, program_dir, nobody_dir, hold):
    allowed = sha256_file(program_dir / "program")
    started(service, program_dir / "program", "before")
    starts_held_by_nobody(hold, nobody_dir, STUCK_PER_ACCOUNT + 2, allowed)
    assert 0 < len(stuck_lookups(service)) <= STUCK_PER_ACCOUNT
    started(service, program_dir / "program", "during")


@contextlib.contextmanager
def cold_program(test_child, tmp_path):
    """A copy of the allowed program on an ext4 file system mounted afresh:
    not one name on its path below the mount point is in the kernel's cache."""
    need_root("mounting a file system")
    image = tmp_path / "disk.img"
    point = tmp_path / "disk"
    point.mkdir()
    with open(image, "wb") as f:
        f.truncate(32 << 20)
    subprocess.run(["mkfs.ext4", "-q", str(image)], check=True)
    subprocess.run(["mount", "-o", "loop", str(image), str(point)], check=True)
    try:
        (point / "deep" / "er").mkdir(parents=True)
        shutil.copy2(test_child, point / "deep" / "er" / "program")
        subprocess.run(["umount", str(point)], check=True)
        subprocess.run(["mount", "-o", "loop", str(image), str(point)], check=True)
        yield point / "deep" / "er" / "program"
    finally:
        subprocess.run(["umount", "-l", str(point)], stderr=subprocess.DEVNULL)


def test_a_path_the_kernel_has_not_cached_still_runs(service, test_child, tmp_path):
    with cold_program(test_child, tmp_path) as program:
        try:
            started(service, program, "cold")
        finally:
            service.stop_service()


def test_an_account_that_fills_its_stuck_lookups_leaves_others_theirs(service, test_child, tmp_path,
                                                                    program_dir, nobody_dir, hold):
    """Stuck lookups are charged to the account of the client that asked:
    nobody's held lookups refuse nobody's next slow lookups at once, while a
    start of root's whose path is not cached still looks it up, and runs."""
    allowed = sha256_file(program_dir / "program")
    starts_held_by_nobody(hold, nobody_dir, STUCK_PER_ACCOUNT + 1, allowed)
    assert wait_until(lambda: len(stuck_lookups(service)) == STUCK_PER_ACCOUNT, 10)
    with cold_program(test_child, tmp_path) as program:
        try:
            started(service, program, "cold beside a full account")
        finally:
            service.stop_service()


def test_the_service_stops_at_once_during_a_hold(start_service, program_dir, hold):
    service = start_service()
    hold("fusermount3", program_dir)
    attacker = threading.Thread(target=curl_start_as_nobody, args=(absent_name(program_dir), ANSWER_SECONDS))
    attacker.start()
    try:
        assert wait_until(lambda: waiting_in_the_kernel(service), 10), "the start did not reach the held directory"
        service.proc.send_signal(signal.SIGTERM)
        # Within a second in practice (bench/BENCHMARKS.md); generous here.
        service.proc.wait(timeout=10)
        with PortHolder():
            pass
    finally:
        attacker.join()


DEEP_TREE = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_DIRECTORY)
for _ in range(int(sys.argv[2])):
    os.mkdir("a", dir_fd=fd)
    below = os.open("a", os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = below
"""


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_a_deep_path_takes_a_few_descriptors(request, service, program_dir, nobody_dir):
    allowed = sha256_file(program_dir / "program")
    depth = (4000 - len(str(nobody_dir))) // 2
    subprocess.run(NOBODY + ["/usr/bin/python3", "-c", DEEP_TREE, str(nobody_dir), str(depth)], check=True)
    request.addfinalizer(lambda: subprocess.run(["rm", "-rf", str(nobody_dir / "a")]))
    deep = str(nobody_dir) + "/a" * depth + "/program"
    pid = service.proc.pid
    quiet = descriptors(pid)
    most = quiet
    stop = threading.Event()

    def flood():
        while not stop.is_set():
            assert curl_start_as_nobody(deep, ANSWER_SECONDS) == (0, refusal("", allowed))

    floods = [threading.Thread(target=flood) for _ in range(4)]
    for thread in floods:
        thread.start()
    try:
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            most = max(most, descriptors(pid))
    finally:
        stop.set()
        for thread in floods:
            thread.join()
    assert most <= quiet + WALK_DESCRIPTORS, (quiet, most)
    started(service, program_dir / "program", "after")


def test_what_a_closed_directory_holds_decides_nothing(service, program_dir, nobody_dir):
    allowed = sha256_file(program_dir / "program")
    private = Path(tempfile.mkdtemp(prefix="helper-private-"))
    try:
        private.chmod(0o700)
        (private / "guess").mkdir()
        shutil.copy2(program_dir / "program", nobody_dir / "program")
        os.chown(nobody_dir / "program", 65534, 65534)
        back = "/".join([".."] * len(private.parts)) + str(nobody_dir) + "/program"
        for name in ("guess", "absent"):
            assert curl_start_as_nobody(f"{private}/{name}/{back}", ANSWER_SECONDS) == \
                (0, refusal("", allowed)), name
        # The program itself, named plainly, runs.
        started(service, nobody_dir / "program", "plain")
    finally:
        shutil.rmtree(private, ignore_errors=True)
