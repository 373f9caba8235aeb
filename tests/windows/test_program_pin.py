"""The file that runs is the file that was hashed, under Wine: the launch runs
the file that the held handle names, whatever a link in the client's path
points to by then, and a command script stays held while its interpreter
runs it."""
import os
import shutil
import subprocess
import threading

from conftest import SOURCE_DIR, program, wait_until, windows_path
from test_service import ChildRecord, refusal, service_unix_pid, bytes_read, sha256_file, unhex

LARGE_SERVICE = "helper-windows-large-service.exe"
WAITING_SCRIPT_SERVICE = "helper-windows-waiting-script-service.exe"
WAITING_SCRIPT = SOURCE_DIR / "tests" / "windows" / "scripts" / "wait_for_file.bat"


def probe_records(service):
    """Every complete child probe record in the logs."""
    lines = service.log_lines()
    records = []
    begin = None
    for i, line in enumerate(lines):
        if line.startswith("pid "):
            begin = i
        elif line == "ready" and begin is not None:
            records.append((ChildRecord(lines[begin:i]), lines[begin:i]))
            begin = None
    return records


def image_of(lines):
    """(path, size) from a probe's "image" line."""
    (line,) = [line for line in lines if line.startswith("image ")]
    _, path, size = line.split(" ")
    return unhex(path), int(size)


def test_link_repointed_while_the_service_hashes_never_runs_the_other_program(wine, service_factory, workdir):
    large = program("helper-child-probe-large.exe")
    hashed_dir, other_dir = workdir / "hashed", workdir / "other"
    hashed_dir.mkdir()
    other_dir.mkdir()
    subprocess.run(["cp", "--sparse=always", str(large), str(hashed_dir / "prog.exe")], check=True)
    shutil.copy(program("helper-child-probe.exe"), other_dir / "prog.exe")  # another digest
    link = workdir / "link"
    os.symlink(hashed_dir, link)

    service = service_factory(program(LARGE_SERVICE))
    pid = service_unix_pid(wine, LARGE_SERVICE)
    read_before = bytes_read(pid)
    answer = {}
    request = threading.Thread(
        target=lambda: answer.update(text=service.start(windows_path(link) + "\\prog.exe", "x")))
    request.start()
    try:
        # Once the service is seen hashing, the link is re-pointed (atomically,
        # as a rename over it) at the directory of the other program.
        assert wait_until(lambda: bytes_read(pid) - read_before > (32 << 20) or not request.is_alive(),
                          timeout=120)
        assert request.is_alive(), "the start ended before the link could be re-pointed"
        replacement = workdir / "link.new"
        os.symlink(other_dir, replacement)
        os.replace(replacement, link)
    finally:
        request.join(timeout=300)

    allowed = sha256_file(large)
    assert answer["text"] in ("", refusal("", allowed))
    if answer["text"] == "":
        # The hashed program runs: the large one, started from the file the
        # held handle named, not through the link.
        assert wait_until(lambda: probe_records(service), timeout=60), service.logs()
        (record, lines), = probe_records(service)
        path, size = image_of(lines)
        assert path.lower() == windows_path(hashed_dir / "prog.exe").lower()
        assert size == large.stat().st_size
        # The command line still names the path the client gave.
        assert record.argv == [windows_path(link) + "\\prog.exe", "x"]
    else:
        assert probe_records(service) == []
    service.stop()


def share_probe(wine, path, workdir, name):
    """What another process may do with `path` now: {"write": code, "delete": code, "read": code}."""
    go = workdir / f"go-{name}"
    probe = wine.popen(program("helper-share-probe.exe"), windows_path(path), windows_path(go),
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert probe.stdout.readline().strip() == b"waiting"
        go.touch()
        out, _ = probe.communicate(timeout=120)
    finally:
        if probe.poll() is None:
            probe.kill()
            probe.wait()
    return dict(line.split() for line in out.decode().splitlines())


def test_command_script_cannot_be_written_while_it_runs_and_can_once_stopped(wine, service_factory, workdir):
    script = workdir / "wait.bat"
    shutil.copy(WAITING_SCRIPT, script)
    service = service_factory(program(WAITING_SCRIPT_SERVICE))

    def said():  # without the space that echo leaves before a redirection
        return [line.rstrip(" ") for line in service.log_lines()]

    assert service.start(script, "x") == ""
    assert wait_until(lambda: said() == ["waiting"], timeout=60), service.logs()

    # 32: a sharing violation. Reading is shared, as during the digest check.
    assert share_probe(wine, script, workdir, "running") == {"write": "32", "delete": "32", "read": "0"}
    assert said() == ["waiting"]  # cmd.exe was still running it

    # Ended on its own, the script is still held: its child has not been
    # stopped yet.
    (workdir / "stop-waiting").touch()
    assert wait_until(lambda: said() == ["waiting", "done"], timeout=60), service.logs()
    assert share_probe(wine, script, workdir, "ended") == {"write": "32", "delete": "32", "read": "0"}

    # Stopped, the script is free: written, then deleted (2: gone).
    service.stop()
    assert share_probe(wine, script, workdir, "stopped") == {"write": "0", "delete": "0", "read": "2"}


def test_program_file_is_shared_for_reading_only_while_a_start_holds_it(wine, service_factory, workdir):
    # A file of the allowed size (no other is read) that hashing takes a
    # while over, with its last byte changed; the probe acts only once the
    # service is seen reading it, so the check never races the open.
    large = program("helper-child-probe-large.exe")
    big = workdir / "big.exe"
    subprocess.run(["cp", "--sparse=always", str(large), str(big)], check=True)
    with open(big, "r+b") as f:
        f.seek(-1, os.SEEK_END)
        f.write(b"\x01")  # in place of one of the zeros
    go = workdir / "go"
    probe = wine.popen(program("helper-share-probe.exe"), windows_path(big), windows_path(go),
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert probe.stdout.readline().strip() == b"waiting"
    service = service_factory(program(LARGE_SERVICE))
    pid = service_unix_pid(wine, LARGE_SERVICE)
    read_before = bytes_read(pid)
    answer = {}
    request = threading.Thread(target=lambda: answer.update(text=service.start(big, "x")))
    request.start()
    try:
        assert wait_until(lambda: bytes_read(pid) - read_before > (32 << 20) or not request.is_alive(),
                          timeout=120)
        assert request.is_alive(), "the start ended before the probe could look"
        go.touch()
        out, _ = probe.communicate(timeout=120)
    finally:
        request.join(timeout=300)
    results = dict(line.split() for line in out.decode().splitlines())
    assert results == {"write": "32", "delete": "32", "read": "0"}  # 32: sharing violation
    assert answer["text"] == refusal(sha256_file(big), sha256_file(large))
