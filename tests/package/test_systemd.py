"""The Debian package under a real systemd: the commands an administrator
uses, run in a container booted from this machine's own root.

systemd-nspawn boots the root file system as a container, with a volatile
overlay (nothing it writes reaches the machine) and a network of its own (only
`lo`, so port 47890 is private to it and the machine cannot reach it). The
tests run in order on the one container, as an administrator would: install,
start, the limits, an upgrade of the running service, stop, restart, a killed
service, an upgrade of a stopped one, the journal, purge.

The second package allows another program: it is built here, in a build
directory of its own, with CMake's default generator (the scripts otherwise
always use Ninja, which creates output directories that other generators
leave to the build's own commands).

Where systemd cannot boot here, the suite says why and skips; with CI=true a
skip is a failure.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUILD_DIR, PACKAGING_TIMEOUT, SOURCE_DIR

UNIT = "quorvantix-helper.service"
EXECUTABLE = "/usr/libexec/quorvantix-helper/helper"
UNIT_FILE = f"/usr/lib/systemd/system/{UNIT}"
DOC_DIR = "/usr/share/doc/quorvantix-helper"
PING_URL = "http://127.0.0.1:47890/ping"
START_URL = "http://127.0.0.1:47890/start"

# The upgrade's allowed program: it runs until stopped and writes nothing.
SILENT_PROGRAM = Path("/usr/bin/sleep")
SILENT_PROGRAM_ARGUMENT = "600"
UPGRADE_BUILD_DIR = BUILD_DIR / "package-upgrade"

CGROUP_ROOT = Path("/sys/fs/cgroup")
# Generous deadlines, against hangs only.
BOOT_TIMEOUT = 120
SERVICE_TIMEOUT = 30
POWEROFF_TIMEOUT = 60
COMMAND_TIMEOUT = 120


def run(*args, check=True, timeout=COMMAND_TIMEOUT, **kwargs):
    return subprocess.run(args, check=check, capture_output=True, text=True, timeout=timeout, **kwargs)


def wait_until(predicate, timeout=SERVICE_TIMEOUT, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def sha256_of(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def unavailable(reason):
    """systemd cannot boot here: a skip, which in CI is a failure."""
    if os.environ.get("CI") == "true":
        pytest.fail(f"systemd cannot boot a container here, and CI requires it: {reason}")
    pytest.skip(f"systemd cannot boot a container here: {reason}")


def allowed_program_options(program):
    """The configure options that make `program` the one a build allows: its
    digest, and its size, which a build that pins the size as well needs
    beside the digest (and one that does not leaves unused)."""
    return [f"-DHELPER_ALLOWED_PROGRAM_DIGEST={sha256_of(program)}",
            f"-DHELPER_ALLOWED_PROGRAM_SIZE={Path(program).stat().st_size}"]


# --- the container --------------------------------------------------------

def cgroup_hierarchies():
    """Where the container's cgroup of its own goes: the unified hierarchy
    alone, or the unified one and systemd's named one of a hybrid layout."""
    if (CGROUP_ROOT / "cgroup.controllers").exists():
        return [CGROUP_ROOT]
    return [h for h in (CGROUP_ROOT / "unified", CGROUP_ROOT / "systemd") if (h / "cgroup.procs").exists()]


def remove_cgroup(top):
    """Removes a cgroup and those systemd made below it, deepest first."""
    if not top.exists():
        return
    directories = sorted((d for d in top.rglob("*") if d.is_dir()), key=lambda d: len(d.parts), reverse=True)
    for directory in directories + [top]:
        wait_until(lambda: _rmdir(directory), timeout=10)


def _rmdir(directory):
    try:
        directory.rmdir()
        return True
    except FileNotFoundError:
        return True
    except OSError:
        return False


def cgroup_pids(top):
    pids = set()
    for procs in top.rglob("cgroup.procs"):
        try:
            pids.update(int(p) for p in procs.read_text().split())
        except OSError:
            pass
    return pids


def container_init(top):
    """The container's PID 1, seen from here: the process of the container's
    cgroup whose pid in its own namespace is 1."""
    for pid in cgroup_pids(top):
        try:
            status = Path(f"/proc/{pid}/status").read_text()
        except OSError:
            continue
        nspids = re.search(r"^NSpid:\s*(.*)$", status, re.M).group(1).split()
        if len(nspids) > 1 and nspids[-1] == "1":
            return pid
    return None


class Container:
    def __init__(self, init_pid):
        self.init_pid = init_pid

    def run(self, *args, check=True, timeout=COMMAND_TIMEOUT, input=None):
        """A command in all of the container's namespaces."""
        return run("nsenter", "-t", str(self.init_pid), "-a", *args, check=check, timeout=timeout, input=input)

    def systemctl(self, *args, check=True):
        return self.run("systemctl", *args, check=check)

    def show(self, *properties):
        shown = self.systemctl("show", UNIT, *(f"-p{p}" for p in properties)).stdout
        return dict(line.split("=", 1) for line in shown.splitlines())

    def main_pid(self):
        return int(self.show("MainPID")["MainPID"])

    def unit_pids(self):
        """Every process of the unit's cgroup, as the container numbers them."""
        found = self.run("sh", "-c", f"grep -ls '/{UNIT}$' /proc/[0-9]*/cgroup", check=False).stdout
        return {int(line.split("/")[2]) for line in found.split()}

    def process_exists(self, pid):
        return self.run("test", "-d", f"/proc/{pid}", check=False).returncode == 0

    def curl(self, *args):
        return self.run("curl", "-sS", "--max-time", "10", *args, check=False)

    def ping(self):
        """The body of GET /ping, or None while nothing answers."""
        answer = self.curl(PING_URL)
        return answer.stdout if answer.returncode == 0 else None

    def wait_for_ping(self):
        """The service reports ready before it opens the port: the first
        answer may come a moment after systemctl has returned."""
        deadline = time.monotonic() + SERVICE_TIMEOUT
        answer = self.ping()
        while answer is None and time.monotonic() < deadline:
            time.sleep(0.1)
            answer = self.ping()
        return answer

    def start_child(self, program, argument):
        answer = self.curl("-X", "POST", "-H", "Content-Type: application/json",
                           "--data", json.dumps({"path": str(program), "arg": argument}), START_URL)
        assert answer.returncode == 0, answer.stderr
        return answer.stdout


@pytest.fixture(scope="module")
def container(machine_lock):
    """A systemd container booted from this machine's root, for this module."""
    for tool in ("systemd-nspawn", "nsenter", "unshare"):
        if shutil.which(tool) is None:
            unavailable(f"{tool} is not installed (scripts/setup.sh installs it)")
    if not Path("/lib/systemd/systemd").exists():
        unavailable("systemd is not installed")
    hierarchies = cgroup_hierarchies()
    if not hierarchies:
        unavailable(f"no cgroup hierarchy under {CGROUP_ROOT}")

    # A cgroup of its own under every hierarchy: nspawn, run outside systemd,
    # makes its payload and supervisor cgroups beside itself, and two runs
    # from the same cgroup would collide there.
    name = f"quorvantix-helper-test-{os.getpid()}"
    tops = []
    try:
        for hierarchy in hierarchies:
            tops.append(hierarchy / name)
            tops[-1].mkdir()
    except OSError as error:
        for top in tops:
            remove_cgroup(top)
        unavailable(f"no cgroup of its own can be made: {error}")
    # In a mount namespace of its own: a tmpfs on /run (nspawn leaves its lock
    # files there), and the root bound to another path, since nspawn refuses
    # to boot / itself. There is no systemd here to register with. The
    # container's systemd gets the descriptor limit a booted one has (the
    # kernel's soft limit, the hard limit at fs.nr_open) rather than this
    # process's, where this process may raise it.
    nr_open = int(Path("/proc/sys/fs/nr_open").read_text())
    script = ('for procs in "$@"; do echo $$ > "$procs"; done; '
              'mount -t tmpfs -o mode=755 tmpfs /run && mkdir /run/root && mount --bind / /run/root && '
              'exec systemd-nspawn --quiet --directory=/run/root --volatile=overlay '
              '--register=no --keep-unit --private-network --console=passive '
              f'--rlimit=RLIMIT_NOFILE=1024:{nr_open} --boot '
              # The machine's own services (databases, web servers) are not
              # what is tested, and may fail or hang in a container.
              'systemd.unit=basic.target')
    log_path = BUILD_DIR / "systemd-container.log"
    with open(log_path, "w") as log:
        nspawn = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                   *(str(top / "cgroup.procs") for top in tops)],
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        box = boot(nspawn, tops[0], log_path)
        yield box
    finally:
        if nspawn.poll() is None:
            nspawn.terminate()  # nspawn asks the container's systemd to power off
            try:
                nspawn.wait(timeout=POWEROFF_TIMEOUT)
            except subprocess.TimeoutExpired:
                nspawn.kill()
                nspawn.wait()
        for pid in cgroup_pids(tops[0]):  # whatever a failed power-off left
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        for top in tops:
            remove_cgroup(top)


def boot(nspawn, top, log_path):
    def booted():
        if nspawn.poll() is not None:
            return True
        init = container_init(top)
        if init is None:
            return False
        state = run("nsenter", "-t", str(init), "-a", "systemctl", "is-system-running", "--wait",
                    check=False, timeout=BOOT_TIMEOUT).stdout.strip()
        return state in ("running", "degraded")

    wait_until(booted, timeout=BOOT_TIMEOUT, interval=0.2)
    if nspawn.poll() is not None:
        unavailable(f"systemd-nspawn ended with status {nspawn.returncode}: {log_path.read_text()[-2000:]}")
    init = container_init(top)
    assert init is not None, f"the container did not boot: {log_path.read_text()[-2000:]}"
    box = Container(init)
    state = box.systemctl("is-system-running", check=False).stdout.strip()
    assert state in ("running", "degraded"), f"the container's systemd is {state}"
    return box


# --- the packages ------------------------------------------------------------

@pytest.fixture(scope="module")
def packages(deb, machine_lock):
    """The run's package, and a second one allowing the silent program, built
    with the service target only and CMake's default generator."""
    first_digest = (BUILD_DIR / "helper_allowed_digest.txt").read_text().strip()
    second_digest = sha256_of(SILENT_PROGRAM)
    assert first_digest != second_digest, f"the run's build allows {SILENT_PROGRAM} already"

    launcher = re.search(r"^CMAKE_CXX_COMPILER_LAUNCHER:\w+=(.*)$",
                         (BUILD_DIR / "CMakeCache.txt").read_text(), re.M)
    options = [f"-DCMAKE_CXX_COMPILER_LAUNCHER={launcher.group(1)}",
               f"-DCMAKE_C_COMPILER_LAUNCHER={launcher.group(1)}"] if launcher else []
    run("cmake", "-S", str(SOURCE_DIR), "-B", str(UPGRADE_BUILD_DIR), "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
        "-DBUILD_TESTING=OFF", *options, *allowed_program_options(SILENT_PROGRAM), timeout=PACKAGING_TIMEOUT)
    run("cmake", "--build", str(UPGRADE_BUILD_DIR), "-j2", "--target", "helper", "helper-man-page",
        timeout=PACKAGING_TIMEOUT)
    out = UPGRADE_BUILD_DIR / "packages"
    shutil.rmtree(out, ignore_errors=True)
    run("cpack", "--config", str(UPGRADE_BUILD_DIR / "CPackConfig.cmake"), "-B", str(out),
        timeout=PACKAGING_TIMEOUT)
    (second,) = out.glob("*.deb")
    return {"first": (deb, first_digest), "second": (second, second_digest)}


def install(box, package):
    """dpkg -i in the container, of a copy of the package handed over on
    standard input (the build may be where the container does not look)."""
    # man-db's trigger rebuilds its whole index after each dpkg run, which
    # takes longer than everything else here, and the overlay is thrown away.
    box.run("rm", "-f", "/var/lib/man-db/auto-update")
    # The maintainer scripts start and stop the service through
    # deb-systemd-invoke, which asks policy-rc.d first. Container images
    # ship one that forbids everything, and this machine's may be one; an
    # administrator's has none, unless a test below puts one there.
    box.run("rm", "-f", "/usr/sbin/policy-rc.d")
    copy = f"/var/tmp/{package.name}"
    subprocess.run(["nsenter", "-t", str(box.init_pid), "-a", "sh", "-c", f'cat > "{copy}"'],
                   input=package.read_bytes(), check=True, timeout=COMMAND_TIMEOUT)
    box.run("dpkg", "-i", copy, timeout=PACKAGING_TIMEOUT)


# --- the tests, in the order an administrator meets them ---------------------

def test_install_leaves_the_unit_disabled_and_inactive(packages, container):
    package, _ = packages["first"]
    install(container, package)
    assert container.systemctl("is-enabled", UNIT, check=False).stdout.strip() == "disabled"
    assert container.systemctl("is-active", UNIT, check=False).stdout.strip() == "inactive"
    assert container.unit_pids() == set()
    assert container.ping() is None


def test_enable_now_returns_once_ready_and_the_service_answers(container, packages):
    _, digest = packages["first"]
    container.systemctl("enable", "--now", UNIT)
    # Type=notify: enable --now returns only after READY=1.
    shown = container.show("ActiveState", "SubState", "UnitFileState")
    assert shown == {"ActiveState": "active", "SubState": "running", "UnitFileState": "enabled"}
    assert container.wait_for_ping() == digest


def open_files_limits(box, pid):
    """(soft, hard) of a process's descriptor limit, from /proc/<pid>/limits."""
    limits = box.run("cat", f"/proc/{pid}/limits").stdout
    soft, hard = re.search(r"^Max open files\s+(\d+)\s+(\d+)", limits, re.M).groups()
    return int(soft), int(hard)


def test_descriptor_limit_is_the_units(container):
    unit_limit = None
    for line in container.run("cat", UNIT_FILE).stdout.splitlines():
        if line.startswith("LimitNOFILE="):
            unit_limit = int(line.split("=", 1)[1])
    assert unit_limit is not None and unit_limit >= 65536
    # systemd gives a unit no more than its own hard limit where it may not
    # raise one (without CAP_SYS_RESOURCE, as in some sandboxes); its default
    # for a unit that names no limit is a soft limit of 1024.
    _, systemd_hard = open_files_limits(container, 1)
    expected = min(unit_limit, systemd_hard)
    assert expected > 1024
    assert open_files_limits(container, container.main_pid()) == (expected, expected)


def test_upgrade_restarts_a_running_service(container, packages):
    package, digest = packages["second"]
    before = container.main_pid()
    install(container, package)
    assert container.systemctl("is-active", UNIT, check=False).stdout.strip() == "active"
    assert container.main_pid() not in (0, before)
    assert container.wait_for_ping() == digest


def test_policy_rc_d_that_forbids_keeps_the_running_service_through_an_upgrade(container, packages):
    # An administrator's policy-rc.d (exit status 101: action forbidden)
    # holds the maintainer scripts back from restarting the service.
    package, digest = packages["second"]
    before = container.main_pid()
    copy = f"/var/tmp/{package.name}"  # left there by install() of the upgrade
    container.run("sh", "-c", "printf '#!/bin/sh\\nexit 101\\n' > /usr/sbin/policy-rc.d && "
                              "chmod 755 /usr/sbin/policy-rc.d")
    try:
        container.run("dpkg", "-i", copy, timeout=PACKAGING_TIMEOUT)  # configure, as an upgrade does
        assert container.main_pid() == before
        assert container.wait_for_ping() == digest
    finally:
        container.run("rm", "-f", "/usr/sbin/policy-rc.d")


def test_stop_ends_the_child_and_exits_with_success(container):
    assert container.start_child(SILENT_PROGRAM, SILENT_PROGRAM_ARGUMENT) == ""
    main = container.main_pid()
    (child,) = container.unit_pids() - {main}

    container.systemctl("stop", UNIT)
    assert container.show("Result", "ExecMainStatus", "ActiveState") == {
        "Result": "success", "ExecMainStatus": "0", "ActiveState": "inactive"}
    assert not container.process_exists(child)
    assert container.unit_pids() == set()


def test_restart_gives_a_new_main_process_that_answers(container, packages):
    _, digest = packages["second"]
    container.systemctl("start", UNIT)
    before = container.main_pid()
    container.systemctl("restart", UNIT)
    assert container.main_pid() not in (0, before)
    assert container.wait_for_ping() == digest


def test_killed_service_is_restarted_and_its_child_is_gone(container, packages):
    _, digest = packages["second"]
    assert container.wait_for_ping() == digest
    assert container.start_child(SILENT_PROGRAM, SILENT_PROGRAM_ARGUMENT) == ""
    killed = container.main_pid()
    (child,) = container.unit_pids() - {killed}
    restarts = int(container.show("NRestarts")["NRestarts"])

    container.run("kill", "-KILL", str(killed))
    # Restart=on-abnormal: a new service, after the unit's stop has taken
    # the old one's child.
    assert wait_until(lambda: int(container.show("NRestarts")["NRestarts"]) == restarts + 1 and
                      container.show("ActiveState")["ActiveState"] == "active")
    assert container.main_pid() not in (0, killed)
    assert not container.process_exists(child)
    assert container.unit_pids() == {container.main_pid()}
    assert container.wait_for_ping() == digest


def test_upgrade_leaves_a_stopped_service_stopped(container, packages):
    package, digest = packages["first"]
    container.systemctl("stop", UNIT)
    install(container, package)
    assert container.systemctl("is-active", UNIT, check=False).stdout.strip() == "inactive"
    assert container.unit_pids() == set()
    container.systemctl("start", UNIT)
    assert container.wait_for_ping() == digest


def test_the_service_wrote_nothing_to_the_journal(container):
    container.run("journalctl", "--sync")
    # systemd's own lines about the unit are there, so the journal was kept...
    about = container.run("journalctl", "-o", "json", f"UNIT={UNIT}", "_PID=1").stdout
    assert about.strip(), "the journal holds nothing of systemd's about the unit"
    # ...and none written by the service or a child, which inherits its output.
    written = container.run("journalctl", "-o", "json", f"_SYSTEMD_UNIT={UNIT}", "_TRANSPORT=stdout").stdout
    assert written.strip() == ""


def test_purge_leaves_nothing(container):
    container.run("dpkg", "--purge", "quorvantix-helper", timeout=PACKAGING_TIMEOUT)
    assert container.unit_pids() == set()
    left = container.run("sh", "-c", f"ls -d {EXECUTABLE} {UNIT_FILE} {DOC_DIR} /usr/libexec/quorvantix-helper "
                                      f"/etc/systemd/system/*/{UNIT} 2>/dev/null", check=False).stdout
    assert left.split() == []
    assert container.show("LoadState")["LoadState"] == "not-found"
