"""Only the hashed bytes ever run, whoever owns the program file and whatever
descriptors, mappings or mounts the owner holds: a file that nobody but root
can change below the service runs in place, any other from a sealed private
copy, and nothing but a regular file is ever opened.

The attacker is the unprivileged account nobody; the service runs as root."""
import ctypes
import errno
import fcntl
import os
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from api import refusal
from conftest import Service, binary, port_open, processes_with_parent, wait_until
from test_program_pin import mounted, need_root, root_only_dir, sha256_file  # noqa: F401  (fixtures)

NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
# The text the text writer was built with, and what an attacker puts in its
# place: the same length, so nothing else in the file moves.
HASHED_TEXT = b"the hashed program ran\n"
REWRITTEN_TEXT = b"the rewritten text ran\n"
ALL_SEALS = fcntl.F_SEAL_WRITE | fcntl.F_SEAL_GROW | fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_SEAL
IN_OPEN = 0x00000020
LOCAL_FILE_SYSTEMS = ("ext2/ext3", "xfs", "btrfs", "tmpfs")

libc = ctypes.CDLL(None, use_errno=True)


def inotify_watch(*paths):
    """A non-blocking inotify descriptor that reports opens of `paths`."""
    watch = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    assert watch >= 0, os.strerror(ctypes.get_errno())
    for path in paths:
        assert libc.inotify_add_watch(watch, str(path).encode(), IN_OPEN) >= 0, (path, os.strerror(ctypes.get_errno()))
    return watch


def pending_events(watch):
    try:
        return os.read(watch, 65536)
    except BlockingIOError:
        return b""


def file_system_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", str(path)], capture_output=True, text=True,
                          check=True).stdout.strip()


@pytest.fixture
def nobody_dir():
    """A directory of nobody's own, which nobody can reach (tmp_path cannot)."""
    need_root("handing a directory to nobody")
    path = Path(tempfile.mkdtemp(prefix="helper-nobody-"))
    path.chmod(0o755)
    os.chown(path, 65534, 65534)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def place_program(source, directory, owner="root", mode=0o755):
    """A copy of `source` in `directory`, with that owner and mode."""
    program = Path(directory) / Path(source).name
    shutil.copyfile(source, program)
    uid = {"root": 0, "nobody": 65534}[owner]
    os.chown(program, uid, uid)
    program.chmod(mode)
    return program


def child_of(service):
    """The one child the service is running."""
    assert wait_until(lambda: len(processes_with_parent(service.proc.pid)) == 1)
    (pid,) = processes_with_parent(service.proc.pid)
    return pid


def assert_runs_from_a_sealed_copy(pid, hashed):
    """`pid` runs a sealed memfd holding exactly the bytes `hashed`."""
    assert os.readlink(f"/proc/{pid}/exe").startswith("/memfd:")
    copy = os.open(f"/proc/{pid}/exe", os.O_RDONLY)
    try:
        assert fcntl.fcntl(copy, fcntl.F_GET_SEALS) == ALL_SEALS
        assert os.pread(copy, len(hashed) + 1, 0) == hashed
    finally:
        os.close(copy)
    # Not even root can write it.
    with pytest.raises(OSError) as refused:
        writer = os.open(f"/proc/{pid}/exe", os.O_WRONLY)
        try:
            os.pwrite(writer, b"x", 0)
        finally:
            os.close(writer)
    assert refused.value.errno in (errno.EPERM, errno.ETXTBSY)


# --- the attacks -------------------------------------------------------------------------

# nobody puts the allowed program in a memfd of its own, hands the service
# /proc/<its pid>/fd/<n>, and keeps its writable descriptor. It watches the
# memfd for opens: the service's open is the first, an exec of the memfd the
# second, and at that moment it rewrites the program's text with pwrite. No
# lease breaks and no ETXTBSY stops a write through a descriptor already
# open. If no second open comes it writes when told that the start answered.
MEMFD_ATTACKER = r"""
import ctypes, os, select, sys
libc = ctypes.CDLL(None, use_errno=True)
data = open(sys.argv[1], "rb").read()
old, new = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
memfd = os.memfd_create("program", 0)
os.write(memfd, data)
watch = libc.inotify_init1(0)
assert libc.inotify_add_watch(watch, b"/proc/self/fd/%d" % memfd, 0x20) >= 0
print("/proc/%d/fd/%d" % (os.getpid(), memfd), flush=True)
opens = 0
while opens < 2:
    ready = select.select([watch, sys.stdin], [], [])[0]
    if watch in ready:
        opens += len(os.read(watch, 4096)) // 16
    if sys.stdin in ready:
        sys.stdin.readline()
        break
os.pwrite(memfd, new, data.index(old))
print("written", flush=True)
sys.stdin.read()
"""

# nobody mounts, in a user and mount namespace of its own, an overlay whose
# upper directory it owns, with the allowed program in it, and hands the
# service the path through /proc/<its pid>/root. Once the start answered
# (the exec has opened the file) it writes the upper file directly, not
# through the overlay: no lease of the overlay's inode sees that.
OVERLAY_ATTACKER = r"""
import os, shutil, subprocess, sys
base = sys.argv[1]
old, new = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
for name in ("lower", "upper", "work", "mnt"):
    os.mkdir(os.path.join(base, name))
upper = os.path.join(base, "upper", "program")
shutil.copy2(os.path.join(base, "program"), upper)
subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                "lowerdir=%s/lower,upperdir=%s/upper,workdir=%s/work" % (base, base, base),
                os.path.join(base, "mnt")], check=True)
print("/proc/%d/root%s/mnt/program" % (os.getpid(), base), flush=True)
sys.stdin.readline()
at = open(upper, "rb").read().index(old)
fd = os.open(upper, os.O_WRONLY)
os.pwrite(fd, new, at)
os.close(fd)
print("written", flush=True)
sys.stdin.read()
"""


def overlay_in_a_user_namespace_works():
    probe = tempfile.mkdtemp(prefix="helper-overlay-probe-")
    try:
        os.chown(probe, 65534, 65534)
        script = ("mkdir l u w m && mount -t overlay overlay -o lowerdir=l,upperdir=u,workdir=w m")
        return subprocess.run(NOBODY + ["unshare", "-Urm", "sh", "-c", f"cd {probe} && {script}"],
                              capture_output=True).returncode == 0
    finally:
        shutil.rmtree(probe, ignore_errors=True)


@pytest.mark.parametrize("attack", ["memfd", "overlay"])
def test_bytes_rewritten_after_the_hash_never_run(start_service, tmp_path, nobody_dir, attack):
    writer = binary("helper-test-text-writer")
    source = place_program(writer, nobody_dir, owner="nobody")
    source.rename(nobody_dir / "program")
    if attack == "overlay":
        if not overlay_in_a_user_namespace_works():
            pytest.skip("nobody cannot mount an overlay in a user namespace here")
        command = NOBODY + ["unshare", "-Urm", sys.executable, "-c", OVERLAY_ATTACKER, str(nobody_dir)]
    else:
        command = NOBODY + [sys.executable, "-c", MEMFD_ATTACKER, str(nobody_dir / "program")]
    attacker = subprocess.Popen(command + [HASHED_TEXT.hex(), REWRITTEN_TEXT.hex()],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    service = start_service("helper-text-writer-test-service")
    try:
        path = attacker.stdout.readline().strip()
        assert path.startswith("/proc/"), attacker.wait()
        ran = tmp_path / "ran"
        # Refused: the walk follows no magic link (/proc/<pid>/fd/<n>) and
        # enters no mount of another namespace (/proc/<pid>/root).
        assert service.start(path, str(ran))[2] == refusal("", sha256_file(writer))

        # And the rewrite that follows reaches nothing of the service's.
        attacker.stdin.write("now\n")
        attacker.stdin.flush()
        assert attacker.stdout.readline() == "written\n"
        Path(f"{ran}.go").touch()
        assert not ran.exists()
        assert service.records() == {}
    finally:
        service.request("POST", "/stop")
        attacker.stdin.close()
        attacker.wait(timeout=30)


# --- where a program runs from -------------------------------------------------------------

@pytest.mark.parametrize("where, owner, mode, in_place", [
    ("disk", "root", 0o755, True),
    ("tmpfs", "root", 0o755, True),
    ("disk", "nobody", 0o755, False),   # its owner could change it below the lease
    ("disk", "root", 0o775, False),     # so could its group
    ("disk", "root", 0o757, False),     # or anybody
    ("overlay", "root", 0o755, False),  # the layers below can change
    ("tmp", "root", 0o755, False),      # others can put files beside it for $ORIGIN
    ("nobody's directory", "root", 0o755, False),
], ids=["root-owned", "on-tmpfs", "owned-by-nobody", "group-writable", "world-writable", "on-an-overlay",
        "in-tmp", "in-a-directory-of-nobody"])
def test_only_a_file_that_only_root_can_change_runs_in_place(start_service, tmp_path, mounted, root_only_dir,
                                                             test_child, where, owner, mode, in_place):
    need_root("placing programs of other owners")
    if where == "disk":
        directory = root_only_dir("disk")
        if file_system_type(directory) not in LOCAL_FILE_SYSTEMS:
            pytest.skip(f"{directory} is on {file_system_type(directory)}, not a local disk file system")
        program = place_program(test_child, directory, owner, mode)
    elif where == "tmp":
        handle, name = tempfile.mkstemp(prefix="helper-in-tmp-", dir="/tmp")  # in /tmp itself
        os.close(handle)
        program = Path(name)
        shutil.copyfile(test_child, program)
        os.chown(program, 0, 0)
        program.chmod(mode)
    elif where == "nobody's directory":
        directory = root_only_dir("tmpfs") / "nobody"
        directory.mkdir(mode=0o755)
        os.chown(directory, 65534, 65534)
        program = place_program(test_child, directory, owner, mode)
    elif where == "tmpfs":
        program = place_program(test_child, root_only_dir("tmpfs"), owner, mode)
    else:
        program = mounted(where, test_child).program
        os.chown(program, 0, 0)
        program.chmod(mode)
    service = start_service()
    try:
        assert service.start(program, "placed")[2] == b""
        ((pid, record),) = service.wait_for_record(timeout=60).items()
        assert record["argv"] == [str(program), "placed"]
        if in_place:
            assert os.readlink(f"/proc/{pid}/exe") == str(program)
        else:
            assert_runs_from_a_sealed_copy(pid, test_child.read_bytes())
            # The copy's descriptor does not cross the exec.
            assert not [t for t in record["fds"].values() if "memfd" in str(t)], record["fds"]
    finally:
        service.request("POST", "/stop")
        if where == "tmp":
            program.unlink()


# How each file system is made on an image; the image is sparse, and large
# enough for the smallest XFS.
MAKE_FILE_SYSTEM = {
    "ext4": ["mkfs.ext4", "-q", "-F"],
    "xfs": ["mkfs.xfs", "-q", "-f"],
    "btrfs": ["mkfs.btrfs", "-q", "-f"],
}
IMAGE_BYTES = 320 << 20


@pytest.fixture
def loop_mount(tmp_path, root_only_dir):
    """A file system image on a loop device, mounted: mount(kind) -> mount point."""
    need_root("attaching a loop device")
    attached = []

    def mount(kind):
        command = MAKE_FILE_SYSTEM[kind]
        for tool in ("losetup", command[0]):
            if shutil.which(tool) is None:
                pytest.skip(f"{tool} is missing (scripts/setup.sh installs it)")
        image = tmp_path / "image"
        with open(image, "wb") as f:
            f.truncate(IMAGE_BYTES)
        subprocess.run(command + [str(image)], check=True, stdout=subprocess.DEVNULL)
        found = subprocess.run(["losetup", "--find", "--show", str(image)], capture_output=True, text=True)
        if found.returncode != 0:
            pytest.skip(f"no loop device can be attached here: {found.stderr.strip()}")
        attached.append(found.stdout.strip())
        # Under root's own directories: only the device decides.
        point = root_only_dir("tmpfs") / "loop"
        point.mkdir()
        mounted = subprocess.run(["mount", attached[0], str(point)], capture_output=True, text=True)
        if mounted.returncode != 0:
            pytest.skip(f"{kind} cannot be mounted here: {mounted.stderr.strip()}")
        attached.append(point)
        return point

    yield mount
    if len(attached) == 2 and subprocess.run(["umount", str(attached[1])]).returncode != 0:
        subprocess.run(["umount", "-l", str(attached[1])])
    if attached:
        subprocess.run(["losetup", "-d", attached[0]])


@pytest.mark.parametrize("kind", sorted(MAKE_FILE_SYSTEM))
def test_a_root_owned_program_on_a_loop_device_runs_from_a_copy(start_service, loop_mount, test_child, kind):
    # Whoever can write the image writes below the file system.
    program = place_program(test_child, loop_mount(kind))
    service = start_service()
    try:
        assert service.start(program, "looped")[2] == b""
        ((pid, record),) = service.wait_for_record(timeout=60).items()
        assert record["argv"] == [str(program), "looped"]
        assert_runs_from_a_sealed_copy(pid, test_child.read_bytes())
    finally:
        service.request("POST", "/stop")
    assert wait_until(lambda: not processes_with_parent(service.proc.pid), timeout=30)


@pytest.mark.parametrize("owner, in_place", [("root", True), ("nobody", False)])
def test_a_program_run_in_place_finds_its_libraries_through_origin(start_service, root_only_dir, owner,
                                                                  in_place):
    need_root("placing programs of other owners")
    directory = root_only_dir("tmpfs") / "origin"
    directory.mkdir()
    program = place_program(binary("helper-test-origin-child"), directory, owner)
    place_program(binary("libhelper-test-origin.so"), directory)
    service = start_service("helper-origin-test-service")
    try:
        assert service.start(program, "")[2] == b""
        if in_place:
            assert wait_until(lambda: service.logs() == b"library found through $ORIGIN\n", timeout=30)
            assert os.readlink(f"/proc/{child_of(service)}/exe") == str(program)
        else:
            # A copy has no directory of its own: the loader cannot find the
            # library, as the service's documentation says.
            assert wait_until(lambda: b"libhelper-test-origin.so" in service.logs(), timeout=30)
    finally:
        service.request("POST", "/stop")


# --- a copy runs only where the file could ------------------------------------------------

@pytest.fixture
def memfd_noexec_service(tmp_path):
    """The test service in a PID namespace of its own whose vm.memfd_noexec
    is 2: there the kernel refuses to make a memfd executable."""
    need_root("a PID namespace of the service's own")
    record_dir = tmp_path / "noexec-records"
    record_dir.mkdir()
    environment = dict(os.environ, HELPER_TEST_RECORD_DIR=str(record_dir))
    environment.pop("NOTIFY_SOCKET", None)
    # The setting belongs to the PID namespace and is only ever raised in
    # it; --kill-child ends the service with unshare.
    proc = subprocess.Popen(["unshare", "--pid", "--fork", "--kill-child", "sh", "-c",
                             'echo 2 > /proc/sys/vm/memfd_noexec && exec "$0"', str(binary("helper-test-service"))],
                            env=environment, stderr=subprocess.DEVNULL)
    service = Service(proc, record_dir)
    try:
        assert wait_until(lambda: port_open() or proc.poll() is not None), "service did not listen"
        if proc.poll() is not None:
            pytest.skip("vm.memfd_noexec cannot be set in a PID namespace here")
        yield service
    finally:
        # unshare passes no signal on: the service itself takes the Stop,
        # and unshare ends with it.
        for pid in Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split():
            os.kill(int(pid), signal.SIGTERM)
        service.stop_service()
        assert service.hang is None, f"the service did not end: {service.hang}"
        assert wait_until(lambda: not port_open(), 5), "port 47890 still open after the test"


def test_a_copy_without_an_execute_bit_fails_its_launch(service, tmp_path, test_child):
    program = place_program(test_child, tmp_path, owner="nobody", mode=0o644)
    assert service.start(program, "x")[2] == b"Permission denied (os error 13)"
    assert list(service.records()) == []


def test_where_the_kernel_refuses_an_executable_memfd_the_launch_fails(memfd_noexec_service, tmp_path, root_only_dir,
                                                                      test_child):
    (tmp_path / "copied").mkdir()
    program = place_program(test_child, tmp_path / "copied", owner="nobody")
    assert memfd_noexec_service.start(program, "x")[2] == b"Permission denied (os error 13)"
    assert list(memfd_noexec_service.records()) == []
    # A program that runs in place needs no memfd.
    in_place = place_program(test_child, root_only_dir("tmpfs"), owner="root")
    assert memfd_noexec_service.start(in_place, "y")[2] == b""
    memfd_noexec_service.wait_for_record(timeout=60)
    assert memfd_noexec_service.request("POST", "/stop")[2] == b""


# --- opening has no side effects ----------------------------------------------------------

def test_nothing_but_a_regular_file_is_ever_opened(service, tmp_path, test_child):
    allowed = sha256_file(test_child)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    device = tmp_path / "device"  # the null device, under a name no other process opens
    os.mknod(device, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    directory = tmp_path / "directory"
    directory.mkdir()
    listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listening.bind(str(tmp_path / "socket"))
    watch = inotify_watch(fifo, device, directory)

    # A writer blocked until a reader opens the FIFO.
    writer = subprocess.Popen([sys.executable, "-c", "import os, sys; os.open(sys.argv[1], os.O_WRONLY)", str(fifo)])
    try:
        assert wait_until(lambda: Path(f"/proc/{writer.pid}/wchan").read_text() == "wait_for_partner",
                          timeout=30), Path(f"/proc/{writer.pid}/wchan").read_text()
        for path in (fifo, device, directory, tmp_path / "socket"):
            assert service.start(path, "x")[2] == refusal("", allowed), path
        assert pending_events(watch) == b""
        assert writer.poll() is None
        assert Path(f"/proc/{writer.pid}/wchan").read_text() == "wait_for_partner"
        assert list(service.records()) == []
    finally:
        os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))  # lets the writer go
        writer.wait(timeout=30)
        os.close(watch)
        listening.close()
