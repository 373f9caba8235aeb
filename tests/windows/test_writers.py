"""Writers that never open the program file for writing while the service
holds it, under Wine: a writable view mapped before the service's open, and
another hard link to the same file."""
import os
import shutil
import subprocess

from conftest import program, wait_until, windows_path
from test_program_pin import WAITING_SCRIPT, WAITING_SCRIPT_SERVICE, share_probe
from test_service import CHILD, SERVICE, refusal, sha256_file


def test_a_file_with_a_writable_view_is_not_opened_until_the_view_is_gone(wine, service_factory, workdir):
    target = workdir / "mapped.exe"
    shutil.copy(program(CHILD), target)
    go = workdir / "go-unmap"
    writer = wine.popen(program("helper-mapped-view.exe"), windows_path(target), windows_path(go),
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    service = service_factory(program(SERVICE))
    try:
        assert writer.stdout.readline().strip() == b"mapped"
        # The view counts as write access: the open that shares only reading
        # fails, so no bytes are hashed that the view could change later.
        assert service.start(target, "x") == refusal("", sha256_file(program(CHILD)))
        go.touch()
        writer.communicate(timeout=120)
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.wait()
    assert service.start(target, "x") == ""
    service.stop()


def test_another_hard_link_of_a_held_script_is_held_too(wine, service_factory, workdir):
    script = workdir / "wait.bat"
    shutil.copy(WAITING_SCRIPT, script)
    link = workdir / "link.bat"
    os.link(script, link)
    service = service_factory(program(WAITING_SCRIPT_SERVICE))
    assert service.start(script, "x") == ""
    assert wait_until(lambda: [line.rstrip(" ") for line in service.log_lines()] == ["waiting"],
                      timeout=60), service.logs()
    # 32: a sharing violation, by the other name as by the first.
    assert share_probe(wine, link, workdir, "link") == {"write": "32", "delete": "32", "read": "0"}
    (workdir / "stop-waiting").touch()
    service.stop()
