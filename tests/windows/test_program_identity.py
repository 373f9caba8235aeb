"""The program that runs is the file that was hashed, under Wine, with the
attacker another account (uid 65534) that can read the installed program.
Wine names an open file by realpath() of the path it was opened by, taken
apart from the open itself, and CreateProcessW starts a Linux program as
readily as a Windows one: a name that leads elsewhere than the held file
would run the other file as the service. The attacker's shell script leaves
a mark when it runs; the mark must never appear."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest

from conftest import ProcessWatch, Service, program, wait_until, windows_path
from test_program_pin import image_of, probe_records
from test_service import refusal, sha256_file

SERVICE = "helper-windows-test-service.exe"
CHILD = "helper-child-probe.exe"
NOBODY = 65534
SHELL = Path("/usr/bin/dash")
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
RACE_STARTS = 500
RACE_CLIENTS = 2
RACE_DEPTH = 300
# Renames a new link over "link" in the folder argv[1], pointing at argv[2]
# fifteen times and then once at argv[3], without end: the link leads to the
# program for moments only, each one ending in a flip to the shell, so that
# fewer starts run the program (a launch is slow under Wine) and more of
# those that open it meet a flip.
FLIPPER = """
import os, sys
os.chdir(sys.argv[1])
while True:
    for target in [sys.argv[2]] * 15 + [sys.argv[3]]:
        os.symlink(target, "next")
        os.replace("next", "link")
"""


@pytest.fixture(scope="module")
def service(wine):
    running = Service(wine, program(SERVICE))
    running.install_and_start()
    yield running
    running.stop_and_remove()


@pytest.fixture(scope="module")
def installed():
    """The pinned program installed as an administrator would: root's, in
    folders only root can change, readable by every account."""
    folder = Path(tempfile.mkdtemp(prefix="helper-installed.", dir="/run"))
    try:
        folder.chmod(0o755)
        shutil.copy(program(CHILD), folder / "prog.exe")
        (folder / "prog.exe").chmod(0o755)
        yield folder / "prog.exe"
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def attacker():
    """A folder of uid 65534's own, with its script: run by the shell, it
    writes the mark."""
    folder = Path(tempfile.mkdtemp(prefix="helper-attacker."))
    try:
        folder.chmod(0o755)
        script = folder / "evil.sh"
        script.write_text(f"#!/bin/sh\necho ran > {folder}/mark\n")
        os.chown(folder, NOBODY, NOBODY)
        os.chown(script, NOBODY, NOBODY)
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def refused():
    return refusal("", sha256_file(program(CHILD)))


def running_child(wine, service, installed):
    """A child started from the installed program, and a watch on it."""
    assert service.start(installed, "running") == ""
    assert wait_until(lambda: probe_records(service), timeout=60), service.logs()
    record, _ = probe_records(service)[-1]
    return record.pid, ProcessWatch(wine, record.pid)


def can_unshare():
    done = subprocess.run([*AS_NOBODY, "unshare", "-Urm", "true"], capture_output=True)
    return done.returncode == 0


def test_program_bind_mounted_over_a_shell_in_another_mount_namespace_is_refused(
        wine, service, installed, attacker):
    if not can_unshare():
        pytest.skip("user namespaces are not open to unprivileged accounts here")
    # uid 65534 mounts the installed program over the shell, in a mount
    # namespace of its own, and names the shell through /proc/<pid>/root:
    # the open finds the program, realpath() the host's shell.
    holder = subprocess.Popen(
        [*AS_NOBODY, "unshare", "-Urm", "sh", "-c",
         f'mount --bind "{installed}" {SHELL} && echo "$$" && exec sleep 600'],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        pid = int(holder.stdout.readline())
        through = Path(f"/proc/{pid}/root") / SHELL.relative_to("/")
        assert sha256_file(through) == sha256_file(program(CHILD))

        child, watch = running_child(wine, service, installed)
        try:
            assert service.start(windows_path(through), str(attacker / "evil.sh")) == refused()
            assert watch.running()
            service.stop()
            assert watch.results()[child][0] == 1
        finally:
            watch.kill()
    finally:
        holder.kill()
        holder.wait()
    assert not (attacker / "mark").exists()


def test_link_flipped_between_the_program_and_a_shell_never_runs_the_shell(wine, service, installed, attacker):
    # uid 65534 flips its own link, as fast as it can, between the installed
    # program and the shell, each time by renaming a new link over it. The
    # link lies deep in folders of its own: Wine's realpath() of the name,
    # after the open, walks each of them first, which widens the moment in
    # which a flip gives the name of another file than the one opened.
    deep = attacker.joinpath(*["d"] * RACE_DEPTH)
    deep.mkdir(parents=True)
    subprocess.run(["chown", "-R", f"{NOBODY}:{NOBODY}", str(attacker / "d")], check=True)
    link = deep / "link"
    # At a raised priority (set while still root), so the flips go on
    # while the service and the clients are busy.
    flipper = subprocess.Popen(
        ["nice", "-n", "-10", *AS_NOBODY, sys.executable, "-c", FLIPPER, str(deep), str(SHELL),
         str(installed)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    answers = {"": 0, refused(): 0}
    counted = threading.Lock()

    def client(starts):
        for _ in range(starts):
            answer = service.start("\\\\?\\" + windows_path(link), str(attacker / "evil.sh"))
            with counted:
                answers[answer] = answers.get(answer, 0) + 1

    # A few clients at once: refusals are hashed side by side, launches
    # one at a time.
    clients = [threading.Thread(target=client, args=(RACE_STARTS // RACE_CLIENTS,)) for _ in range(RACE_CLIENTS)]
    try:
        assert wait_until(link.exists, timeout=30)
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join()
    finally:
        flipper.kill()
        flipper.wait()
    assert set(answers) == {"", refused()} and sum(answers.values()) == RACE_STARTS, answers
    service.stop()
    assert not (attacker / "mark").exists(), answers
    print(f"link flips: {answers['']} starts ran the program, {answers[refused()]} were refused")


def test_start_through_an_unchanging_link_to_the_program_runs_it(service, installed):
    link = installed.parent / "current.exe"
    link.symlink_to(installed)
    try:
        assert service.start(windows_path(link), "x") == ""

        def started():
            return [lines for record, lines in probe_records(service) if record.argv == [windows_path(link), "x"]]

        assert wait_until(started, timeout=60), service.logs()
        path, _ = image_of(started()[-1])
        assert path.lower() == windows_path(installed).lower()
        service.stop()
    finally:
        link.unlink()
